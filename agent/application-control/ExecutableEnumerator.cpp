/*
 * Walks a directory tree and hands out the executables in it one at a time as ExecutableFile
 * records. ExecutableEnumerator only holds the settings; an iterator made from it owns a
 * DirectoryWalker and pulls paths until one passes the exclusion check and is classified as
 * executable. The walker puts off entering a folder until the next path is asked for, and in that
 * gap next() can still call skipDescendants. Chromium extension files are folded into one record
 * for their extension folder, which the iterator remembers for the rest of its walk.
 */
#include "agent/application-control/ExecutableEnumerator.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "agent/application-control/HashError.h"
#include "agent/application-control/HashUtils.h"
#include "shared/foundation/QMBrowserUtils.h"
#include "shared/foundation/QMChromiumExtensionUtils.h"
#include "shared/foundation/QMFileHelper.h"
#include "shared/foundation/QMFileTypeUtils.h"
#include "shared/foundation/QMSystemLog.h"

namespace qm {

namespace {

// unique_ptr does not call its deleter on null, so a failed opendir needs no check here.
struct DirectoryClose {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

}  // namespace

// Depth-first, each folder listed when it is entered and closed at once; an
// entry is announced before its contents, so the caller can still skip them.
class ExecutableEnumeratorIterator::DirectoryWalker {
  public:
    // Trailing slashes go so that joined paths get a single separator: "/opt/" becomes "/opt" and
    // yields "/opt/x". The root "/" becomes an empty string, so its children read "/bin", not
    // "//bin". Returns null when the root cannot be opened; the root itself is not announced.
    static std::unique_ptr<DirectoryWalker> open(std::string root) {
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        auto walker = std::unique_ptr<DirectoryWalker>(new DirectoryWalker);
        if (!walker->enter(root == "/" ? std::string() : root)) return nullptr;
        return walker;
    }

    // A folder returned by the previous call is entered here, unless skipDescendants dropped it
    // meanwhile. Its level goes on top of the stack, so its contents come before its remaining
    // siblings.
    std::optional<std::string> nextObject() {
        if (pendingDescent_) {
            enter(*pendingDescent_);
            pendingDescent_.reset();
        }
        while (!levels_.empty()) {
            // enter() may reallocate levels_, so it must not run while this reference is in use.
            Level& level = levels_.back();
            if (level.next == level.entries.size()) {
                levels_.pop_back();
                continue;
            }
            Entry& entry = level.entries[level.next++];
            std::string path = level.path + "/" + entry.name;
            std::string().swap(entry.name);
            if (isDirectory(path, entry.type)) pendingDescent_ = path;
            return path;
        }
        return std::nullopt;
    }

    void skipDescendants() { pendingDescent_.reset(); }

  private:
    struct Entry {
        std::string name;
        unsigned char type;
    };
    struct Level {
        std::string path;
        std::vector<Entry> entries;
        std::size_t next = 0;
    };

    DirectoryWalker() = default;

    static bool isDirectory(const std::string& path, unsigned char type) {
        // Some file systems report DT_UNKNOWN, and only such entries cost an lstat. Neither branch
        // follows symbolic links, so a link to a folder is announced but not entered and cannot
        // send the walk in circles.
        if (type != DT_UNKNOWN) return type == DT_DIR;
        struct stat status {};
        return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    }

    // An unreadable folder is simply not entered.
    bool enter(const std::string& path) {
        const std::unique_ptr<DIR, DirectoryClose> directory(::opendir(path.empty() ? "/" : path.c_str()));
        if (!directory) return false;
        Level level{path, {}, 0};
        while (const dirent* entry = ::readdir(directory.get())) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            level.entries.push_back({std::string(name), entry->d_type});
        }
        // An empty folder adds no level but still counts as opened, so open() returns a walker for
        // an empty root.
        if (!level.entries.empty()) levels_.push_back(std::move(level));
        return true;
    }

    std::vector<Level> levels_;
    std::optional<std::string> pendingDescent_;
};

ExecutableEnumerator::ExecutableEnumerator(std::string initialDir, ExcludedPathCheck excludedPathCheck,
                                           StopEnumerationCheck stopEnumerationCheck, ErrorLog errorLog)
    : initialDir_(std::move(initialDir)),
      excludedPathCheck_(std::move(excludedPathCheck)),
      stopEnumerationCheck_(std::move(stopEnumerationCheck)),
      errorLog_(errorLog ? std::move(errorLog) : ErrorLog(systemLogError)) {}

ExecutableEnumeratorIterator ExecutableEnumerator::makeIterator() const {
    return ExecutableEnumeratorIterator(initialDir_, excludedPathCheck_, stopEnumerationCheck_, errorLog_);
}

ExecutableEnumerator::Iterator ExecutableEnumerator::begin() const {
    return Iterator(makeIterator());
}

ExecutableEnumeratorIterator::ExecutableEnumeratorIterator(
    const std::string& initialDir, ExecutableEnumerator::ExcludedPathCheck excludedPathCheck,
    ExecutableEnumerator::StopEnumerationCheck stopEnumerationCheck, ExecutableEnumerator::ErrorLog errorLog)
    : enumerator_(DirectoryWalker::open(initialDir)),
      excludedPathCheck_(std::move(excludedPathCheck)),
      stopEnumerationCheck_(std::move(stopEnumerationCheck)),
      errorLog_(errorLog ? std::move(errorLog) : ExecutableEnumerator::ErrorLog(systemLogError)) {}

// Defaulted here rather than in the class, because destroying the owned DirectoryWalker needs its
// complete type.
ExecutableEnumeratorIterator::~ExecutableEnumeratorIterator() = default;
ExecutableEnumeratorIterator::ExecutableEnumeratorIterator(ExecutableEnumeratorIterator&&) noexcept = default;
ExecutableEnumeratorIterator& ExecutableEnumeratorIterator::operator=(
    ExecutableEnumeratorIterator&&) noexcept = default;

// The stop check is asked before each entry, skipped ones included, so a long stretch without
// executables can still be interrupted. Stopping is final: the walker is destroyed, and later
// calls return nullopt whatever the check then says.
std::optional<ExecutableFile> ExecutableEnumeratorIterator::next() {
    for (;;) {
        if (stopEnumerationCheck_ && stopEnumerationCheck_()) {
            enumerator_.reset();
            return std::nullopt;
        }
        if (!enumerator_) return std::nullopt;
        std::optional<std::string> path = enumerator_->nextObject();
        if (!path) {
            enumerator_.reset();
            return std::nullopt;
        }
        // An entry without a QMStat is not reported, but a pending descent stays in place, so a
        // folder's contents are still tried.
        const std::optional<QMStat> stat = QMStat::make(*path);
        if (!stat) continue;
        if (excludedPathCheck_ && excludedPathCheck_(*path, *stat)) {
            enumerator_->skipDescendants();
            continue;
        }
        switch (QMFileTypeUtils::isExecutableFile(*path, *stat)) {
            case QMExecutableFileType::none:
                continue;
            case QMExecutableFileType::binary:
            case QMExecutableFileType::firefoxExtension: {
                // Computed before the return because the braces evaluate left to right, and the
                // first member moves the path away.
                auto bundlePath = QMFileHelper::substringToLastBundle(*path);
                return ExecutableFile{std::move(*path), std::move(bundlePath), *stat, std::nullopt};
            }
            case QMExecutableFileType::script:
                return ExecutableFile{std::move(*path), std::nullopt, *stat, std::nullopt};
            case QMExecutableFileType::chromiumExtension:
                // No file here means that the extension folder was already reported, so the walk
                // goes on.
                if (auto file = chromiumExtension(*path, *stat)) return file;
                continue;
        }
    }
}

// An extension's identity is a digest over all its scripts, so the first
// script found stands for the whole folder and the rest of it is not
// reported again in this walk.
std::optional<ExecutableFile> ExecutableEnumeratorIterator::chromiumExtension(const std::string& path,
                                                                              const QMStat& stat) {
    auto bundlePath = QMChromiumExtensionUtils::getBundlePath(path);
    const auto extensionFolder = QMChromiumExtensionUtils::getExtensionPath(path);
    if (!extensionFolder) return ExecutableFile{path, std::move(bundlePath), stat, std::nullopt};

    // This drops only a descent pending for the path itself. Siblings already listed still arrive,
    // and the search below turns them away.
    enumerator_->skipDescendants();
    if (std::find(skipScannedDirectories_.begin(), skipScannedDirectories_.end(), *extensionFolder) !=
        skipScannedDirectories_.end()) {
        return std::nullopt;
    }
    // Recorded before hashing, so a folder whose hashes fail is not tried again for its next
    // script.
    skipScannedDirectories_.push_back(*extensionFolder);

    const std::vector<std::string> scripts = QMBrowserUtils::getChromiumExtensionFiles(*extensionFolder);
    std::vector<std::pair<std::string, int64_t>> sized;
    sized.reserve(scripts.size());
    for (const auto& script : scripts) {
        try {
            sized.emplace_back(script, QMFileHelper::sizeForFile(script));
        } catch (const std::exception&) {
            // A file without a readable size only leaves the MD5 list.
        }
    }

    // The hashes are filled independently, and one that cannot be made leaves the others usable.
    // The MD5 covers only scripts with a readable size, while SHA-256 is asked for over the full
    // list; its HashError is logged and the record is still returned.
    QMExecutableHashInfo hashInfo;
    if (auto md5 = HashUtils::md5(std::move(sized)))
        hashInfo.md5Hash = MD5Hash::fromHexStrWithoutSizeCheck(*md5);
    try {
        if (auto sha256 = HashUtils::sha256(scripts)) {
            hashInfo.sha256Hash = SHA256Hash::fromHexStrWithoutSizeCheck(*sha256);
        }
    } catch (const HashError& error) {
        errorLog_("Executable Enumerator: " + error.description());
    }
    if (auto identifier = QMChromiumExtensionUtils::getExtensionID(path)) {
        hashInfo.qmHash = QMStringHash::fromHexStrWithoutSizeCheck(std::move(*identifier));
    }
    // The path is the extension folder, but the stat is that of the entry that led to it.
    return ExecutableFile{*extensionFolder, std::move(bundlePath), stat, std::move(hashInfo)};
}

}  // namespace qm
