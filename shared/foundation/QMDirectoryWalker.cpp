#include "shared/foundation/QMDirectoryWalker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "platform/root/UniqueHandle.h"

namespace qm {

namespace {

// A link in the place of a folder fails the open instead of being followed;
// so does anything that is not a folder, before it could block.
constexpr int kFolderBelow = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool sameFolder(int descriptor, bool identified, dev_t device, ino_t inode) {
    struct stat status {};
    return identified && ::fstat(descriptor, &status) == 0 && status.st_dev == device &&
           status.st_ino == inode;
}

}  // namespace

std::optional<QMDirectoryWalker> QMDirectoryWalker::open(std::string root) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root == "/") root.clear();
    // The root is the one place a link is followed: the caller named it.
    UniqueFd folder(::open(root.empty() ? "/" : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return std::nullopt;
    QMDirectoryWalker walker;
    walker.root_ = std::move(root);
    walker.path_ = walker.root_;
    walker.list(std::move(folder), walker.path_.size());
    return walker;
}

std::optional<std::string> QMDirectoryWalker::next() {
    if (pendingDescent_) {
        pendingDescent_ = false;
        enterPending();
    }
    while (!levels_.empty()) {
        Level& level = levels_.back();
        if (level.next == level.entries.size()) {
            popLevel();
            continue;
        }
        Entry& entry = level.entries[level.next++];
        path_.resize(level.pathLength);
        path_ += '/';
        path_ += entry.name;
        std::string().swap(entry.name);
        // Whether an entry of unknown type is a folder is left to the open.
        pendingDescent_ = !level.lost && (entry.type == DT_DIR || entry.type == DT_UNKNOWN);
        return path_;
    }
    return std::nullopt;
}

// Lists the folder and, when it has entries, makes it the deepest level.
void QMDirectoryWalker::list(UniqueFd folder, std::size_t pathLength) {
    UniqueHandle<DIR, ::closedir> directory(::fdopendir(folder.get()));
    if (!directory) return;
    folder.release();  // now the stream's
    Level level;
    level.pathLength = pathLength;
    while (const dirent* entry = ::readdir(directory.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        level.entries.push_back({std::string(name), entry->d_type});
    }
    UniqueFd kept;
    if (!level.entries.empty()) {
        // The stream's own descriptor goes with its buffer; a duplicate
        // keeps the folder at hand for its subfolders without the buffer.
        kept = UniqueFd(::fcntl(::dirfd(directory.get()), F_DUPFD_CLOEXEC, 0));
        if (!kept) {
            struct stat status {};
            level.identified = ::fstat(::dirfd(directory.get()), &status) == 0;
            level.device = status.st_dev;
            level.inode = status.st_ino;
        }
    }
    directory.reset();
    if (level.entries.empty()) return;
    levels_.push_back(std::move(level));
    if (kept) hold(levels_.size() - 1, std::move(kept));
}

void QMDirectoryWalker::enterPending() {
    const std::size_t parent = levels_.size() - 1;
    if (!levels_[parent].descriptor && !reacquire(parent)) return;
    const Level& level = levels_[parent];
    UniqueFd folder(::openat(level.descriptor.get(), path_.c_str() + level.pathLength + 1, kFolderBelow));
    if (folder) list(std::move(folder), path_.size());
}

void QMDirectoryWalker::popLevel() {
    Level& done = levels_.back();
    UniqueFd below = std::move(done.descriptor);
    if (below) --held_;
    levels_.pop_back();
    if (levels_.empty() || !below) return;
    Level& parent = levels_.back();
    if (parent.descriptor || parent.lost) return;
    // Cheaper than opening the path from the root again, and as safe: the
    // folder above is taken only when it is still the one that was listed.
    // Taken even when it has nothing left, so the folder above it can be
    // reached the same way in turn.
    UniqueFd up(::openat(below.get(), "..", kFolderBelow));
    if (up && sameFolder(up.get(), parent.identified, parent.device, parent.inode)) {
        hold(levels_.size() - 1, std::move(up));
    }
}

void QMDirectoryWalker::hold(std::size_t index, UniqueFd descriptor) {
    levels_[index].descriptor = std::move(descriptor);
    ++held_;
    oldestHeld_ = std::min(oldestHeld_, index);
    limitHeldDescriptors();
}

// The shallowest folders give theirs up first: the walk needs them last.
void QMDirectoryWalker::limitHeldDescriptors() {
    while (held_ > heldDescriptors) {
        while (!levels_[oldestHeld_].descriptor) ++oldestHeld_;
        Level& level = levels_[oldestHeld_];
        struct stat status {};
        level.identified = ::fstat(level.descriptor.get(), &status) == 0;
        level.device = status.st_dev;
        level.inode = status.st_ino;
        level.descriptor.reset();
        --held_;
    }
}

std::string QMDirectoryWalker::nameOf(std::size_t index) const {
    const std::size_t start = levels_[index - 1].pathLength + 1;
    return path_.substr(start, levels_[index].pathLength - start);
}

// Opens the folder of a level again from the nearest level above that holds
// a descriptor (or from the root's path), one name at a time without
// following links, and accepts each folder on the way only when it is the
// one that was listed there. A folder found elsewhere or replaced is lost.
bool QMDirectoryWalker::reacquire(std::size_t index) {
    if (levels_[index].lost) return false;
    std::size_t from = index;
    while (from > 0 && !levels_[from - 1].descriptor) --from;

    UniqueFd current;
    int at = -1;
    if (from == 0) {
        current = UniqueFd(::open(root_.empty() ? "/" : root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        from = 1;
        if (!current) return false;
        const Level& root = levels_[0];
        if (!sameFolder(current.get(), root.identified, root.device, root.inode)) {
            levels_[index].lost = true;
            return false;
        }
        at = current.get();
    } else {
        at = levels_[from - 1].descriptor.get();
    }
    for (std::size_t level = from; level <= index; ++level) {
        UniqueFd folder(::openat(at, nameOf(level).c_str(), kFolderBelow));
        if (!folder) return false;
        const Level& expected = levels_[level];
        if (!sameFolder(folder.get(), expected.identified, expected.device, expected.inode)) {
            levels_[index].lost = true;
            return false;
        }
        current = std::move(folder);
        at = current.get();
    }
    hold(index, std::move(current));
    return true;
}

}  // namespace qm
