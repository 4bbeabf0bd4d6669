/*
 * Copies log files and folders and searches folders for wanted names, reading as a given account
 * and writing as the collector. AccountItemReader opens what it copies through openSource(), which
 * holds an AccountFileAccess only while it looks and opens; the descriptor is used after the
 * identity was given back. Copies are paid from the CopyBudget before their bytes are written, and
 * searches are charged for the names they hold, so earlier calls leave less for later ones. The
 * remaining functions write the collector's own files and encode paths as URLs.
 */
#include "log-collector/CollectorFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "shared/foundation/QMFileError.h"
#include "shared/foundation/QMFolderEntries.h"

namespace qm::logcollector {
namespace {

// O_NONBLOCK keeps the open from waiting for a writer should a named pipe take the item's place;
// it changes nothing for regular files.
constexpr int kSourceFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

QMFileError itemError(int code, const std::string& path) {
    return QMFileError(code, std::string(std::strerror(code)) + ": " + path);
}

QMFileError linkError(const std::string& path) {
    return QMFileError(ELOOP, "Not collected, a symbolic link: " + path);
}

// The code matters: openFolderAt() takes EINVAL to mean that no folder is there, while the ELOOP
// of linkError() is passed on to the caller.
QMFileError typeError(const std::string& path) {
    return QMFileError(EINVAL, "Not collected, neither a file nor a folder: " + path);
}

QMFileError limitError(const std::string& path) {
    return QMFileError(EDQUOT, "Not collected, the collection reached its limit: " + path);
}

QMFileError depthError(const std::string& path) {
    return QMFileError(ELOOP, "Not collected, nested too deep: " + path);
}

// pwrite may take fewer bytes than asked, so the rest is written again from where it stopped. The
// explicit offset lets copyRange() leave gaps in the target.
void writeAllAt(int fd, const char* bytes, std::size_t count, off_t offset) {
    while (count > 0) {
        const ssize_t written = ::pwrite(fd, bytes, count, offset);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) throw QMFileError(errno);
        bytes += written;
        count -= static_cast<std::size_t>(written);
        offset += written;
    }
}

// Copies the `length` bytes of the source from `start` to the beginning of
// the target, reading only where the source holds data: its holes are
// neither read nor written, and stay holes in the copy. A source that
// shrinks meanwhile gives a copy that ends where it ended.
void copyRange(int source, off_t start, off_t length, int target) {
    std::vector<char> buffer(1 << 16);
    // `end` is an offset in the source, not in the target; it moves down when the source turns out
    // shorter.
    off_t end = start + length;
    for (off_t at = start; at < end;) {
        off_t data = ::lseek(source, at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // nothing but a hole up to the end of the file
            if (errno != EINVAL) throw QMFileError(errno);
            data = at;  // no hole information: all of it is data
        }
        if (data >= end) break;
        off_t hole = ::lseek(source, data, SEEK_HOLE);
        // Without a hole to be found, or with one past the range, the data is taken to run to
        // `end`.
        if (hole < 0 || hole > end) hole = end;
        for (off_t position = data; position < hole;) {
            const auto want = static_cast<std::size_t>(std::min<off_t>(hole - position, buffer.size()));
            const ssize_t got = ::pread(source, buffer.data(), want, position);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw QMFileError(errno);
            if (got == 0) {
                // The file ended early. Since `hole` is not below the new `end`, the outer loop
                // stops too.
                end = position;
                break;
            }
            // Source offsets are shifted by `start`: with a start of 1000, the byte at 1500 lands
            // at 500.
            writeAllAt(target, buffer.data(), static_cast<std::size_t>(got), position - start);
            position += got;
        }
        at = hole;
    }
    // Sets the length even when the range ends in a hole, for which nothing was written; without
    // it the copy would lose its tail of zeros.
    if (::ftruncate(target, end - start) != 0) throw QMFileError(errno);
}

}  // namespace

AccountFileAccess::AccountFileAccess(const std::optional<AccountIdentity>& identity) {
    // Without an identity, or when not running as root, nothing is changed and `switched_` stays
    // false, so the destructor has nothing to undo.
    if (!identity || ::geteuid() != 0) return;
    if (identity->uid == 0 && identity->gid == 0) return;
    // A count of zero asks only how many groups there are, so that the list can be sized before it
    // is filled.
    const int count = ::getgroups(0, nullptr);
    if (count < 0) throw QMFileError(errno);
    previousGroups_.resize(static_cast<size_t>(count));
    if (::getgroups(count, previousGroups_.data()) < 0) throw QMFileError(errno);
    // The groups first: with the file-system user changed, the collector's own
    // supplementary groups (root's) would still open the group's files.
    if (::setgroups(1, &identity->gid) != 0) throw QMFileError(errno);
    // Set as soon as the first change is made, so that restore() undoes the steps below even if
    // they take effect only in part.
    switched_ = true;
    previousGid_ = static_cast<gid_t>(::setfsgid(identity->gid));
    // Moving the file-system user from 0 to another id also drops root's right to pass over file
    // permissions, which makes the account's own permissions count.
    previousUid_ = static_cast<uid_t>(::setfsuid(identity->uid));
    // Neither call reports a failure; asking again (with an id that changes
    // nothing) gives the one in force.
    const auto uidNow = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
    const auto gidNow = static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
    if (uidNow != identity->uid || gidNow != identity->gid) {
        // The destructor does not run for an object whose constructor throws, so the old identity
        // is put back here.
        restore();
        throw QMFileError(EPERM, "Cannot read as user id " + std::to_string(identity->uid));
    }
}

AccountFileAccess::~AccountFileAccess() {
    restore();
}

// Clearing the flag first makes a second call do nothing.
void AccountFileAccess::restore() {
    if (!switched_) return;
    switched_ = false;
    ::setfsuid(previousUid_);
    ::setfsgid(previousGid_);
    ::setgroups(previousGroups_.size(), previousGroups_.data());
}

// The item is checked by name, opened, then checked again through the descriptor. The first look
// gives links their own error and keeps devices and pipes from being opened at all in the usual
// case; only the last one speaks for what was really opened. The account's identity ends with the
// return, but the descriptor stays readable, as permission is checked at the open.
UniqueFd AccountItemReader::openSource(int parent, const std::string& name, const std::string& path,
                                       bool folder) const {
    const AccountFileAccess access(identity_);
    struct stat info {};
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) throw itemError(errno, path);
    if (S_ISLNK(info.st_mode)) throw linkError(path);
    if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) throw typeError(path);
    UniqueFd fd(::openat(parent, name.c_str(), kSourceFlags | (folder ? O_DIRECTORY : 0)));
    if (!fd) throw errno == ELOOP ? linkError(path) : itemError(errno, path);
    // What was looked at may have been replaced before the open.
    if (::fstat(fd.get(), &info) != 0) throw itemError(errno, path);
    if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) throw typeError(path);
    return fd;
}

std::optional<UniqueFd> AccountItemReader::openFolderAt(int parent, const std::string& name,
                                                        const std::string& path) const {
    try {
        return openSource(parent, name, path, true);
    } catch (const QMFileError& error) {
        // Absent and not a folder both become "none"; a link (ELOOP) or refused access (EACCES)
        // still throws.
        if (error.code() == ENOENT || error.code() == ENOTDIR || error.code() == EINVAL) return std::nullopt;
        throw;
    }
}

// Splits the path at its last "/", opens the parent and leaves the final name to openFolderAt(),
// which refuses a link there. "/var/log" gives "/var" and "log"; "/var" gives an empty parent,
// which becomes "/". A path without any "/" is refused.
std::optional<UniqueFd> AccountItemReader::openFolder(const std::string& path) const {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) throw itemError(EINVAL, path);
    std::string parentPath = path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    if (name.empty()) {
        // A path ending in "/" names the folder itself ("/" for the system).
        const AccountFileAccess access(identity_);
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) {
            if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
            throw itemError(errno, path);
        }
        return fd;
    }
    if (parentPath.empty()) parentPath = "/";
    UniqueFd parent;
    {
        const AccountFileAccess access(identity_);
        // O_PATH asks for no read permission on the parent, so a folder the account may pass
        // through but not list still works. The identity is given up at the end of this block,
        // since openFolderAt() takes it anew.
        parent.reset(::open(parentPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!parent) {
            if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
            throw itemError(errno, parentPath);
        }
    }
    return openFolderAt(parent.get(), name, path);
}

UniqueFd AccountItemReader::makeCopyFolder(int parent, const std::string& name, const std::string& sourcePath,
                                           mode_t mode) const {
    if (!budget_.take(budget_.limits().entryBytes)) throw limitError(sourcePath);
    // The owner bits are added so that the collector can fill the copy: a source of mode 0555
    // becomes 0755, less the umask. Set-id and sticky bits fall away.
    return makeFolderAt(parent, name, (mode & 0777) | 0700);
}

// Pays for the entry and as many of the newest bytes as the limits allow, then copies that tail.
// What was paid is not given back when the copy fails.
void AccountItemReader::copyOpenFile(int source, const std::string& sourcePath, int targetFolder,
                                     const std::string& name) const {
    struct stat info {};
    if (::fstat(source, &info) != 0) throw itemError(errno, sourcePath);
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    const auto& limits = budget_.limits();
    const std::uint64_t wanted = std::min(size, limits.fileBytes);
    // An empty file needs only its entry cost; any other must have room for at least one byte, so
    // that no file with content is copied as an empty one.
    if (budget_.left() < limits.entryBytes + (wanted > 0 ? 1 : 0)) throw limitError(sourcePath);
    // The check above keeps this subtraction from wrapping. With 10000 bytes left and an entry
    // cost of 4096, a longer file is cut to its last 5904 bytes.
    const std::uint64_t length = std::min(wanted, budget_.left() - limits.entryBytes);
    budget_.take(limits.entryBytes + length);
    // O_EXCL fails on anything already there, so the removal below can only concern a file this
    // call made.
    const UniqueFd target(::openat(targetFolder, name.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                   info.st_mode & 0777));
    if (!target) throw QMFileError(errno);
    try {
        // A log grows at its end: the newest lines are the ones kept.
        copyRange(source, static_cast<off_t>(size - length), static_cast<off_t>(length), target.get());
    } catch (...) {
        ::unlinkat(targetFolder, name.c_str(), 0);
        throw;
    }
    if (length < size && noted_)
        noted_("Collected only the last " + std::to_string(length) + " of the " + std::to_string(size) +
               " bytes of " + sourcePath);
}

// Handles the entries one by one and reports each failure through `failed`, so that one bad item
// does not stop its neighbours. `depth` is 0 for the contents of the folder first asked for and
// grows by one with each level.
void AccountItemReader::copyFolderContents(int source, const std::string& sourcePath, int target,
                                           std::size_t depth,
                                           const std::function<void(const std::string&)>& failed) const {
    std::vector<std::string> names;
    try {
        names = folderEntryNames(source, budget_.itemsLeft());
    } catch (const QMFileError& error) {
        failed(itemError(error.code(), sourcePath).what());
        return;
    }
    for (const auto& name : names) {
        const std::string path = sourcePath + "/" + name;
        try {
            struct stat info {};
            {
                // Looking up an entry is checked against the folder's permissions each time, even
                // with the folder open, so the identity is needed again. It must end before
                // makeCopyFolder(), which writes as the collector.
                const AccountFileAccess access(identity_);
                if (::fstatat(source, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                    throw itemError(errno, path);
            }
            if (S_ISDIR(info.st_mode)) {
                // With a limit of 32, folders up to 32 levels below the copied one are made, and
                // one at the 33rd is reported.
                if (depth >= budget_.limits().depth) throw depthError(path);
                const UniqueFd folder = openSource(source, name, path, true);
                const UniqueFd copy = makeCopyFolder(target, name, path, info.st_mode);
                copyFolderContents(folder.get(), path, copy.get(), depth + 1, failed);
            } else {
                // Links and special files come this way too; openSource() refuses them and the
                // catch below reports them.
                const UniqueFd file = openSource(source, name, path, false);
                copyOpenFile(file.get(), path, target, name);
            }
        } catch (const QMFileError& error) {
            failed(error.what());
        }
    }
}

// The source is opened before the target is made, so a folder that cannot be opened leaves no
// empty copy behind.
void AccountItemReader::copyFolder(int sourceParent, const std::string& name, const std::string& sourcePath,
                                   int targetParent,
                                   const std::function<void(const std::string& description)>& failed) const {
    const UniqueFd source = openSource(sourceParent, name, sourcePath, true);
    struct stat info {};
    if (::fstat(source.get(), &info) != 0) throw itemError(errno, sourcePath);
    const UniqueFd target = makeCopyFolder(targetParent, name, sourcePath, info.st_mode);
    copyFolderContents(source.get(), sourcePath, target.get(), 0, failed);
}

// Opens one component after another, so that a link in the middle is refused like one at the end.
// For "a/b.log" it opens the folder "a", then the file "b.log" inside it.
void AccountItemReader::copyFile(int sourceFolder, const std::string& relative, const std::string& sourcePath,
                                 int targetFolder) const {
    UniqueFd folder;
    int current = sourceFolder;
    std::string::size_type start = 0;
    for (;;) {
        const auto slash = relative.find('/', start);
        const std::string component = relative.substr(start, slash - start);
        if (slash == std::string::npos) {
            const UniqueFd file = openSource(current, component, sourcePath, false);
            copyOpenFile(file.get(), sourcePath, targetFolder, component);
            return;
        }
        // The new folder is opened from `current` before the assignment closes the old one;
        // `current` must then be taken from `folder` again.
        folder = openSource(current, component, sourcePath, true);
        current = folder.get();
        start = slash + 1;
    }
}

// Climbs from the folder to the top, then joins the names in reverse. If folder 0 is "a" at the
// top and folder 1 is "b" in 0, folderPath(1) is "a/b/"; kTop gives an empty string.
std::string FoundItems::folderPath(std::size_t folder) const {
    std::vector<const std::string*> names;
    for (; folder != kTop; folder = folders_.at(folder).folder) names.push_back(&folders_.at(folder).name);
    std::string path;
    for (auto name = names.rbegin(); name != names.rend(); ++name) path += **name + "/";
    return path;
}

std::string FoundItems::relativePath(std::size_t index) const {
    const Entry& item = items_.at(index);
    return folderPath(item.folder) + item.name;
}

// The state shared by all levels of one search. The references point to the arguments of walk(),
// so it must not outlive that call.
struct AccountItemReader::Walk {
    const std::string& folderPath;
    const std::function<bool(std::string_view)>& wanted;
    const std::function<void(const std::string&)>& unentered;
    std::size_t entriesLeft;
    std::size_t bytesBound;
    std::size_t held = 0;
    // No more is listed once a bound was reached.
    bool full = false;
    FoundItems found;

    // `held` never exceeds `bytesBound`, which keeps the subtraction from wrapping. Each
    // successful hold is either released by walkInto() at the same cost or stays with what was
    // found.
    bool hold(std::size_t bytes) {
        if (bytes > bytesBound - held) return false;
        held += bytes;
        found.mostHeldBytes_ = std::max(found.mostHeldBytes_, held);
        return true;
    }
    void release(std::size_t bytes) { held -= bytes; }
};

// Lists the folder first, then looks at the held names in order and enters the folders among them.
// Once `full` is set, names already held are still looked at, but folders entered from then on
// list nothing.
void AccountItemReader::walkInto(int folder, std::size_t folderIndex, std::size_t depth, Walk& walk) const {
    std::vector<std::string> names;
    try {
        if (!walk.full) {
            forEachFolderEntry(folder, [&](const char* name, unsigned char type) {
                // Every listed entry counts, also those whose names are not held, so a huge folder
                // of unwanted files still ends the search.
                if (walk.entriesLeft == 0) {
                    walk.full = true;
                    return false;
                }
                --walk.entriesLeft;
                // Other items' names are never held: only a folder, or an
                // item the listing cannot tell from one, may lead to more.
                if (type != DT_DIR && type != DT_UNKNOWN && !walk.wanted(name)) return true;
                if (!walk.hold(FoundItems::cost(std::strlen(name)))) {
                    walk.full = true;
                    return false;
                }
                names.emplace_back(name);
                return true;
            });
        }
    } catch (const QMFileError&) {
    }
    std::sort(names.begin(), names.end());
    FoundItems& found = walk.found;
    for (auto& name : names) {
        // A name found, or a folder that leads to something found, keeps what
        // it costs; every other one gives it back.
        const std::size_t cost = FoundItems::cost(name.size());
        // The cost is taken above because the name is moved away further down, and its size could
        // no longer be relied on.
        struct stat info {};
        {
            const AccountFileAccess access(identity_);
            if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                walk.release(cost);
                continue;
            }
        }
        if (!S_ISDIR(info.st_mode)) {
            // Asked again, because an entry of unknown type was held without asking.
            if (walk.wanted(name))
                found.items_.push_back({folderIndex, std::move(name)});
            else
                walk.release(cost);
            continue;
        }
        // These sizes mark the state before this folder; comparing with them afterwards shows
        // whether it was entered and whether anything was found below it.
        const std::size_t foldersBefore = found.folders_.size();
        const std::size_t itemsBefore = found.items_.size();
        try {
            const std::string path = walk.folderPath + "/" + found.folderPath(folderIndex) + name;
            if (depth >= budget_.limits().depth) throw depthError(path);
            const UniqueFd inner = openSource(folder, name, path, true);
            // Added before the descent, since items found inside refer to it by its index, which
            // is `foldersBefore`. The path above had to be built before this move.
            found.folders_.push_back({folderIndex, std::move(name)});
            walkInto(inner.get(), foldersBefore, depth + 1, walk);
        } catch (const QMFileError& error) {
            if (walk.unentered) walk.unentered(error.what());
        }
        if (found.folders_.size() == foldersBefore) {
            walk.release(cost);
        } else if (found.items_.size() == itemsBefore) {
            // Nothing was found below, so no item refers to these folders and they can be dropped
            // from the end without changing any other index.
            for (std::size_t index = foldersBefore; index < found.folders_.size(); ++index)
                walk.release(FoundItems::cost(found.folders_[index].name.size()));
            found.folders_.resize(foldersBefore);
        }
    }
}

FoundItems AccountItemReader::walk(
    int folder, const std::string& folderPath, const std::function<bool(std::string_view name)>& wanted,
    const std::function<void(const std::string& description)>& unentered) const {
    Walk walk{folderPath, wanted, unentered, budget_.itemsLeft(), budget_.walkBytesLeft(), 0, false, {}};
    walkInto(folder, FoundItems::kTop, 0, walk);
    // What lies past the bound is left out: the log says the search was cut,
    // as it says for every copy cut at its limit.
    if (walk.full && noted_) noted_(limitError(folderPath).what());
    // By now only found items and the folders leading to them are still counted. That amount is
    // taken from what later searches may hold.
    walk.found.heldBytes_ = walk.held;
    budget_.keepFound(walk.held);
    return std::move(walk.found);
}

std::size_t CopyBudget::itemsLeft() const {
    // By default 1 GiB over 4096 gives 262144, plus one. The extra one means the answer is never
    // zero, and the divisor is kept at 1 or more in case entries cost nothing.
    return static_cast<std::size_t>(left_ / std::max<std::uint64_t>(limits_.entryBytes, 1)) + 1;
}

// Comparing before subtracting keeps `left_` from wrapping below zero.
bool CopyBudget::take(std::uint64_t bytes) {
    if (bytes > left_) return false;
    left_ -= bytes;
    return true;
}

// Goes on after a short write or an interrupted call until the view is empty; empty input writes
// nothing.
void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) throw QMFileError(errno);
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

UniqueFd makeFolderAt(int parent, const std::string& name, mode_t mode) {
    // Only a single name is accepted, so the new folder cannot land outside `parent`.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        throw QMFileError(EINVAL, "Not a folder name: " + name);
    if (::mkdirat(parent, name.c_str(), mode) != 0) throw QMFileError(errno);
    // O_NOFOLLOW makes the open fail if a link has taken the new folder's place.
    UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) throw QMFileError(errno);
    return folder;
}

void writeFileAt(int folder, const std::string& name, const std::string& bytes) {
    // The mode counts only when the file is made; a file already there keeps its own. A link under
    // that name makes the open fail.
    const UniqueFd file(::openat(folder, name.c_str(),
                                 O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644));
    if (!file) throw QMFileError(errno);
    writeAll(file.get(), bytes);
}

std::string fileURLText(const std::string& absolutePath, bool isFolder) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text = "file://";
    for (const char c : absolutePath) {
        const auto byte = static_cast<unsigned char>(c);
        const bool alphanumeric =
            (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
        // strchr also matches the string's closing zero, so a zero byte is ruled out first. "%" is
        // not in the list and becomes "%25".
        if (alphanumeric || (byte != 0 && std::strchr("!$&'()*+,-./:;=@_~", c) != nullptr)) {
            text.push_back(c);
        } else {
            text.push_back('%');
            text.push_back(kHex[byte >> 4]);
            text.push_back(kHex[byte & 0xF]);
        }
    }
    // The root folder already ends in "/" and gets no second one.
    if (isFolder && (text.empty() || text.back() != '/')) text.push_back('/');
    return text;
}

}  // namespace qm::logcollector
