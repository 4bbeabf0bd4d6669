/*
 * Wraps Linux file calls (`statx`, `listxattr`, `open`) in functions that return plain values and
 * report failure as an empty result, none or zero instead of an exception of their own.
 * `attributes` is the core of the status part: it makes one `statx` call and converts its fields
 * with `typeOf` and `timePoint`, and `fileSize` is built on it. The mode tests at the end do the
 * bit work for `typeOf`. Finding the desktop folder is separate: it joins the console user, the
 * account directory and the system root. No state is kept between calls.
 */
#include "shared/foundation/QMFileSystemHelpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>

#include "platform/identity/AccountDirectory.h"
#include "platform/identity/ConsoleUserProvider.h"
#include "platform/root/SystemPath.h"
#include "platform/root/UniqueFd.h"
#include "platform/root/UniqueHandle.h"
#include "shared/foundation/QMLineReading.h"
#include "shared/foundation/QMPathComponents.h"
#include "shared/foundation/QMTimeHelpers.h"
#include "shared/foundation/QMUTF8.h"

namespace qm {
namespace {

std::chrono::system_clock::time_point timePoint(const struct statx_timestamp& stamp) {
    return systemTimeFromSeconds(stamp.tv_sec, stamp.tv_nsec);
}

QMFileAttributes::Type typeOf(uint16_t mode) {
    using Type = QMFileAttributes::Type;
    if (isFile(mode)) return Type::regular;
    if (isDir(mode)) return Type::directory;
    if (isLink(mode)) return Type::symbolicLink;
    if (isSocket(mode)) return Type::socket;
    if (isBlock(mode)) return Type::blockSpecial;
    if (isCharacter(mode)) return Type::characterSpecial;
    if (isFifo(mode)) return Type::fifo;
    return Type::unknown;
}

}  // namespace

std::optional<std::string> getConsoleUserDesktopPath() {
    const auto user = consoleUserProvider()->consoleUser();
    if (!user) return std::nullopt;
    // Homes lie wherever the accounts say ("/home/<name>" on most systems),
    // and two accounts of one name leave it unclear whose desktop it is.
    std::vector<UserRecord> accounts;
    // The directory reports failure by throwing, which is turned into the same "none" as an
    // unknown user.
    try {
        accounts = accountDirectory()->usersNamed(*user);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (accounts.size() != 1) return std::nullopt;
    const std::string& home = accounts.front().attributes.homeDirectory;
    if (home.empty() || home.front() != '/') return std::nullopt;
    // The join is done on text alone, before the system root is applied: "/Users/mac/" gives
    // "/Users/mac/Desktop". Nothing checks that the folder exists.
    return systemPath((std::filesystem::path(home) / "Desktop").lexically_normal().string());
}

bool isFileInTrash(const std::string& filePath) {
    // "/Users/ann/.Trash/report.pdf" splits into "Users", "ann", ".Trash" and "report.pdf". The
    // size test must come first, since the other two index into the list.
    const auto parts = pathcomponents::components(filePath);
    return parts.size() >= 3 && parts[0] == "Users" && parts[2] == ".Trash";
}

std::vector<std::string> getXattrList(const std::string& path) {
    // A call with no buffer only asks for the size needed. If the list outgrows that size before
    // the second call, that call fails and the result is empty.
    const ssize_t size = ::listxattr(path.c_str(), nullptr, 0);
    if (size <= 0) return {};
    std::string buffer(static_cast<size_t>(size), '\0');
    const ssize_t read = ::listxattr(path.c_str(), buffer.data(), buffer.size());
    if (read <= 0) return {};
    // The list may have shrunk between the calls, so the unused tail is cut off before splitting.
    buffer.resize(static_cast<size_t>(read));

    std::vector<std::string> names;
    size_t start = 0;
    // Names come one after another, each closed by a NUL. For "user.a\0user.b\0" (14 bytes) the
    // passes cover 0 to 6 and 7 to 13, then start is 14 and the loop ends.
    while (start < buffer.size()) {
        size_t end = buffer.find('\0', start);
        if (end == std::string::npos) end = buffer.size();
        if (end > start) names.push_back(utf8Repaired(std::string_view(buffer).substr(start, end - start)));
        start = end + 1;
    }
    return names;
}

std::optional<QMFileAttributes> attributes(const std::string& path) {
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &info) != 0) {
        return std::nullopt;
    }
    QMFileAttributes result;
    result.type = typeOf(info.stx_mode);
    result.size = info.stx_size;
    // Keeps the permission bits together with set-user-ID, set-group-ID and sticky, and drops the
    // file kind: 0100744 becomes 0744.
    result.posixPermissions = info.stx_mode & 07777;
    result.ownerAccountID = info.stx_uid;
    result.groupOwnerAccountID = info.stx_gid;
    result.systemFileNumber = info.stx_ino;
    result.systemNumber = makedev(info.stx_dev_major, info.stx_dev_minor);
    result.referenceCount = info.stx_nlink;
    result.modificationDate = timePoint(info.stx_mtime);
    // The mask tells which fields were really filled in; without this test a missing birth time
    // would show up as a zero date.
    if ((info.stx_mask & STATX_BTIME) != 0) result.creationDate = timePoint(info.stx_btime);
    return result;
}

uint64_t fileSize(const std::string& path) {
    const auto found = attributes(path);
    return found ? found->size : 0;
}

std::optional<std::vector<std::string>> readLines(const std::string& path, long linesCount) {
    // `O_NONBLOCK` lets the open of a pipe without a writer return at once, and `O_NOCTTY` keeps a
    // terminal from becoming the controlling one.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::nullopt;
    const UniqueHandle<FILE, std::fclose> file(::fdopen(fd.get(), "r"));
    if (!file) return std::nullopt;
    // Must follow a successful `fdopen`: until then the descriptor's owner has to close it,
    // afterwards `fclose` does, and two owners would close it twice.
    fd.release();  // now the stream's

    std::vector<std::string> lines;
    char* raw = nullptr;
    size_t capacity = 0;
    const long wanted = linesCount > 0 ? linesCount : 1;
    while (static_cast<long>(lines.size()) < wanted) {
        // `getline` grows the buffer as needed and reuses it for later lines, so it is freed once
        // after the loop. The length counts the line feed, so an empty line gives 1 and only the
        // end of the file or an error stops the loop.
        const ssize_t length = ::getline(&raw, &capacity, file.get());
        if (length <= 0) break;
        lines.push_back(linereading::finishLine(std::string_view(raw, static_cast<size_t>(length))));
    }
    std::free(raw);
    return lines;
}

bool isDir(uint16_t mode) {
    // The kind is a number within the `S_IFMT` field, not one bit per kind: `S_IFBLK` (0060000)
    // contains the bit of `S_IFDIR` (0040000), so the whole field has to be compared.
    return (mode & S_IFMT) == S_IFDIR;
}
bool isFile(uint16_t mode) {
    return (mode & S_IFMT) == S_IFREG;
}
bool isLink(uint16_t mode) {
    return (mode & S_IFMT) == S_IFLNK;
}
bool isSocket(uint16_t mode) {
    return (mode & S_IFMT) == S_IFSOCK;
}
bool isBlock(uint16_t mode) {
    return (mode & S_IFMT) == S_IFBLK;
}
bool isCharacter(uint16_t mode) {
    return (mode & S_IFMT) == S_IFCHR;
}
bool isFifo(uint16_t mode) {
    return (mode & S_IFMT) == S_IFIFO;
}
bool isExecutable(uint16_t mode) {
    return (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace qm
