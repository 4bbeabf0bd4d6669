#include "platform/root/BoundedLogFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/root/MissingFolders.h"

namespace qm {

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;
// What a turn-over removes, at most, of a tree left at the lock's name; the
// rest goes at later turn-overs.
constexpr int kMostEntriesRemoved = 4096;
constexpr int kDeepestRemoved = 16;

// A folder only the process's user (or root, who may write anything
// anyway) can change: no other user may add, remove or replace its entries.
bool closedToOthers(const struct stat& status) {
    return S_ISDIR(status.st_mode) && (status.st_uid == ::geteuid() || status.st_uid == 0) &&
           (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<UniqueFd> checkedFolder(UniqueFd folder, bool setRight = false) {
    struct stat status {};
    if (::fstat(folder.get(), &status) != 0) return std::nullopt;
    // Once its own user has closed it, nobody else can add an entry; what
    // is already there is judged as any entry is, name by name.
    if (setRight && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ::fchmod(folder.get(), kFolderMode) == 0 &&
        ::fstat(folder.get(), &status) != 0)
        return std::nullopt;
    if (!closedToOthers(status)) {
        errno = EPERM;
        return std::nullopt;
    }
    return folder;
}

// Removes `name` in `folder`, a folder with everything in it, without
// following a link: what was left there may be a user's, who can still
// change it meanwhile. At most `budget` entries go, and `depth` folders
// down; a folder deeper still is moved up by `moveUp` (to the log's folder,
// for a later step), so that no depth of tree outlasts its removal. False
// when something is left, for a later attempt.
bool removeEntry(int folder, const char* name, int depth, int& budget,
                 const std::function<bool(int folder, const char* name)>& moveUp) {
    if (--budget < 0) return false;
    if (::unlinkat(folder, name, 0) == 0 || errno == ENOENT) return true;
    if (errno != EISDIR && errno != EPERM) return false;
    if (::unlinkat(folder, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    if (errno != ENOTEMPTY && errno != EEXIST) return false;
    if (depth == 0) return moveUp(folder, name);
    {
        UniqueFd inside(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!inside) return false;
        const int listed = ::dup(inside.get());
        DIR* entries = listed >= 0 ? ::fdopendir(listed) : nullptr;
        if (!entries) {
            if (listed >= 0) ::close(listed);
            return false;
        }
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(entries)) {
            const std::string_view each = entry->d_name;
            if (each != "." && each != "..") names.emplace_back(each);
            if (names.size() > static_cast<std::size_t>(std::max(budget, 0))) break;
        }
        ::closedir(entries);
        for (const std::string& each : names)
            if (!removeEntry(inside.get(), each.c_str(), depth - 1, budget, moveUp)) return false;
    }
    return ::unlinkat(folder, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// A name no entry has yet: random, so that writers in several processes
// never pick the same one.
std::string uniqueSuffix() {
    std::uint64_t word = 0;
    if (::getrandom(&word, sizeof word, GRND_NONBLOCK) != sizeof word)
        word = static_cast<std::uint64_t>(BoundedLogFile::monotonicNow().count());
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(word));
    return text;
}

// What a writer may take as the log: its own regular file, by this name alone.
bool isOwnSoleFile(const struct stat& status) {
    return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && status.st_nlink == 1;
}

bool writeWhole(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

std::chrono::nanoseconds BoundedLogFile::monotonicNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

int BoundedLogFile::systemOpenAt(int folder, const char* name, int flags, mode_t mode) {
    return ::openat(folder, name, flags, mode);
}

std::optional<UniqueFd> BoundedLogFile::openFolder(const std::string& base,
                                                   const std::vector<std::string>& below, bool setRight,
                                                   const std::string& within) {
    // The base (the system root, a home) is where the system put it, links
    // and all; what is below it is the log's own.
    UniqueFd folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder && errno == ENOENT) {
        makeMissingFolders(base, within, kFolderMode);
        folder.reset(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!folder) return std::nullopt;
    if (below.empty()) return checkedFolder(std::move(folder));
    for (const std::string& name : below) {
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
            errno = EINVAL;
            return std::nullopt;
        }
        const bool made = ::mkdirat(folder.get(), name.c_str(), kFolderMode) == 0;
        if (!made && errno != EEXIST) return std::nullopt;
        UniqueFd next(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return std::nullopt;
        // mkdir takes the umask off the mode; the folder gets its own.
        if (made && ::fchmod(next.get(), kFolderMode) != 0) return std::nullopt;
        auto checked = checkedFolder(std::move(next), setRight);
        if (!checked) return std::nullopt;
        folder = std::move(*checked);
    }
    return folder;
}

BoundedLogFile::BoundedLogFile(FolderOpener openFolder, std::string name, Options options)
    : openFolder_(std::move(openFolder)),
      name_(std::move(name)),
      olderName_(name_ + ".1"),
      lockName_(name_ + ".lock"),
      leftoverPrefix_(name_ + ".left-over-"),
      options_(std::move(options)) {}

bool BoundedLogFile::haveFolder() {
    if (folder_) return true;
    auto folder = openFolder_();
    if (!folder) return false;
    folder_ = std::move(*folder);
    return true;
}

std::optional<UniqueFd> BoundedLogFile::openNamed() {
    // O_NONBLOCK: a FIFO at the name must be refused, not wait for a reader
    // (it means nothing to a regular file).
    constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // Made here, the file gets its mode whatever the umask; found, it is
    // taken only as a regular file of the process's own user. A file
    // removed between the two opens (a log started afresh) is made again.
    bool replaced = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = options_.openAt(folder_.get(), name_.c_str(), kFlags | O_CREAT | O_EXCL, kFileMode);
        const bool made = fd >= 0;
        if (fd < 0 && errno == EEXIST) fd = options_.openAt(folder_.get(), name_.c_str(), kFlags, 0);
        if (fd < 0 && errno == ENOENT) continue;
        // A link, a folder, a FIFO or a socket at the name: no writer could
        // ever open it, so it goes and a fresh file takes its place.
        if (fd < 0 && (errno == ELOOP || errno == EISDIR || errno == ENXIO) && !replaced) {
            if (!replaceNamed(nullptr)) return std::nullopt;
            replaced = true;
            continue;
        }
        if (fd < 0) return std::nullopt;
        UniqueFd file(fd);
        struct stat status {};
        if (::fstat(file.get(), &status) != 0) return std::nullopt;
        if (status.st_nlink == 0) continue;
        // A second name may have been made while the folder was open to
        // others, or by a user who may link any file he sees: root's lines
        // would be appended to whatever it names. Another user's file, or
        // anything but a regular file, is no log of ours. Refusing it would
        // stop the log for good: the entry is moved aside instead.
        if (!isOwnSoleFile(status)) {
            file.reset();
            if (replaced || !replaceNamed(&status)) {
                if (replaced) errno = EPERM;
                return std::nullopt;
            }
            replaced = true;
            continue;
        }
        if (made && ::fchmod(file.get(), kFileMode) != 0) return std::nullopt;
        return file;
    }
    return std::nullopt;
}

bool BoundedLogFile::replaceNamed(const struct stat* judged) {
    // Under the turn-over's lock, so that two writers who judged one entry
    // never move aside the fresh file the first of them made. A turn-over
    // holds it already: a second lock of this writer's would wait for the
    // first for good.
    std::optional<UniqueFd> lock;
    if (!turningOver_ && !(lock = lockedForTurnOver())) return false;
    struct stat named {};
    if (::fstatat(folder_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (judged ? named.st_dev != judged->st_dev || named.st_ino != judged->st_ino : isOwnSoleFile(named))
        return true;  // replaced by another writer meanwhile
    // The writer's own file with another name besides holds the log's
    // lines: it becomes the older file, as at a turn-over. Anything else
    // goes, now or in later steps.
    if (S_ISREG(named.st_mode) && named.st_uid == ::geteuid() &&
        ::renameat(folder_.get(), name_.c_str(), folder_.get(), olderName_.c_str()) == 0)
        return true;
    return removeOrMoveAside(name_);
}

bool BoundedLogFile::open() {
    std::optional<UniqueFd> file;
    if (haveFolder()) file = openNamed();
    if (!file) {
        const int error = errno;
        retryLater();
        if (options_.openFailed) options_.openFailed();
        errno = error;
        return false;
    }
    file_ = std::move(*file);
    detached_ = false;
    retryAt_.reset();
    sumUpWithheld();
    return true;
}

void BoundedLogFile::sumUpWithheld() {
    if (withheldLines_ == 0) return;
    const std::string summary = options_.withheld ? options_.withheld(withheldLines_)
                                                  : std::to_string(withheldLines_) + " lines left out\n";
    if (writeWhole(file_.get(), summary)) withheldLines_ = 0;
}

bool BoundedLogFile::make() {
    return haveFolder() && openNamed().has_value();
}

bool BoundedLogFile::startAfresh() {
    if (!haveFolder()) return false;
    file_.reset();
    detached_ = true;
    ::unlinkat(folder_.get(), olderName_.c_str(), 0);
    ::unlinkat(folder_.get(), name_.c_str(), 0);
    return make();
}

std::optional<std::uint64_t> BoundedLogFile::heldLength() {
    struct stat held {};
    if (!file_ || ::fstat(file_.get(), &held) != 0) return std::nullopt;
    if (held.st_nlink == 0) {
        // Removed by another writer (a second turn-over, a log started
        // afresh) or with its folder, which then holds no name any more:
        // a line written into it would go where nobody reads it.
        file_.reset();
        folder_.reset();
        detached_ = true;
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(held.st_size);
}

BoundedLogFile::Written BoundedLogFile::write(std::string_view text) {
    // The held file's length before the line, when known: with the line's
    // own, it is the length the line leaves, so that a line costs one
    // system call besides its write. Lines other writers add at the same
    // moment are seen at the next line, by the check before it.
    std::optional<std::uint64_t> before = heldLength();
    // Another writer passed the bound (and moved the file aside, or is
    // about to): a line written into it would go past the older file's bound.
    if (!detached_ && before && *before > options_.maximumBytes && due()) {
        turnOver();
        before = heldLength();
    }
    if (detached_ && due() && open()) before = heldLength();
    if (!file_) return Written::noFile;
    // Past its bound still, the file could not be turned over (a retry is
    // pending): a shortage that lasts must not let it grow without end.
    if (retryAt_ && before && *before > options_.maximumBytes &&
        *before + text.size() > 2 * options_.maximumBytes) {
        withheldLines_ += std::max<std::uint64_t>(1, std::count(text.begin(), text.end(), '\n'));
        return Written::withheld;
    }
    // Lines go in again, whatever kept them out: the count of those left
    // out comes first, even when no file had to open for it.
    sumUpWithheld();
    const bool whole = writeWhole(file_.get(), text);
    if (!detached_ && due()) {
        std::uint64_t length = 0;
        if (before && whole) {
            length = *before + text.size();
        } else {
            // Appending, the offset is the file's length after the text,
            // whatever else wrote to the file meanwhile.
            const off_t offset = ::lseek(file_.get(), 0, SEEK_CUR);
            length = offset >= 0 ? static_cast<std::uint64_t>(offset) : 0;
        }
        if (length > options_.maximumBytes) turnOver();
    }
    return whole ? Written::yes : Written::failed;
}

void BoundedLogFile::turnOver() {
    // A lock that cannot be had leaves the turn-over to a later write; the
    // file grows past its bound meanwhile rather than losing lines.
    const std::optional<UniqueFd> lock = lockedForTurnOver();
    if (!lock) return;
    turningOver_ = true;
    const struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{turningOver_};
    removeLeftovers();
    struct stat held {};
    struct stat named {};
    const bool stillNamed = ::fstat(file_.get(), &held) == 0 &&
                            ::fstatat(folder_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                            held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    const auto setAside = [&] {
        return ::renameat(folder_.get(), name_.c_str(), folder_.get(), olderName_.c_str()) == 0;
    };
    // A folder left at the older file's name (from a time the folder was
    // open to users) takes no file in its place: it goes first, or every
    // turn-over would empty the log.
    if (stillNamed && !setAside() &&
        !((errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) && removeOrMoveAside(olderName_) &&
          setAside())) {
        // A file that cannot be set aside is emptied rather than left to grow.
        (void)!::ftruncate(file_.get(), 0);
        return;
    }
    // Moved aside, by this writer or another: the next lines go to the fresh
    // file, made now while the lock keeps any other writer from moving it.
    detached_ = true;
    (void)open();
}

std::optional<UniqueFd> BoundedLogFile::lockedForTurnOver() {
    std::optional<UniqueFd> lock = openLock();
    if (lock) {
        while (::flock(lock->get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                lock.reset();
                break;
            }
        }
    }
    if (!lock) {
        const int error = errno;
        retryLater();
        if (options_.turnOverFailed) options_.turnOverFailed();
        errno = error;
    }
    return lock;
}

std::optional<UniqueFd> BoundedLogFile::openLock() {
    constexpr int kFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    for (int attempt = 0; attempt < 2; ++attempt) {
        UniqueFd lock(options_.openAt(folder_.get(), lockName_.c_str(), kFlags, 0600));
        if (lock) {
            struct stat status {};
            if (::fstat(lock.get(), &status) != 0) return std::nullopt;
            if (isOwnSoleFile(status)) return lock;
        } else if (errno != ELOOP && errno != EISDIR && errno != ENXIO) {
            return std::nullopt;  // a shortage, for a later turn-over
        }
        // Left from a time the folder was open to users: a link or a folder
        // (with whatever is in it) would stop every turn-over, and a user's
        // file, or a second name of any file he may read, is his to hold
        // locked through his own name, and the writer with it. The lock is
        // made in its place.
        if (!removeOrMoveAside(lockName_)) return std::nullopt;
    }
    return std::nullopt;
}

bool BoundedLogFile::removeOrMoveAside(const std::string& name) {
    int budget = kMostEntriesRemoved;
    const auto moveUp = [this](int folder, const char* entry) { return moveAside(folder, entry); };
    return removeEntry(folder_.get(), name.c_str(), kDeepestRemoved, budget, moveUp) ||
           moveAside(folder_.get(), name.c_str());
}

bool BoundedLogFile::moveAside(int folder, const char* name) {
    // The name says what it is: the writers remove it, a step at each
    // turn-over, and nobody takes it for a log.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::string aside = leftoverPrefix_ + uniqueSuffix();
        if (::renameat2(folder, name, folder_.get(), aside.c_str(), RENAME_NOREPLACE) == 0 || errno == ENOENT)
            return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

void BoundedLogFile::removeLeftovers() {
    UniqueFd listed(::openat(folder_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* entries = listed ? ::fdopendir(listed.get()) : nullptr;
    if (!entries) return;
    (void)listed.release();
    // Both bounded: the folder holds the product's logs, and what is left
    // of a tree at most a step's worth at a time.
    std::vector<std::string> leftovers;
    int seen = 0;
    while (const dirent* entry = ::readdir(entries)) {
        if (++seen > kMostEntriesRemoved) break;
        if (std::string_view(entry->d_name).starts_with(leftoverPrefix_))
            leftovers.emplace_back(entry->d_name);
    }
    ::closedir(entries);
    int budget = kMostEntriesRemoved;
    const auto moveUp = [this](int folder, const char* entry) { return moveAside(folder, entry); };
    for (const std::string& name : leftovers)
        if (!removeEntry(folder_.get(), name.c_str(), kDeepestRemoved, budget, moveUp) && budget <= 0) return;
}

bool BoundedLogFile::due() const {
    return !retryAt_ || options_.now() >= *retryAt_;
}

void BoundedLogFile::retryLater() {
    retryAt_ = options_.now() + kRetryInterval;
}

}  // namespace qm
