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

#include "shared/foundation/QMFileError.h"

namespace qm::logcollector {
namespace {

constexpr int kSourceFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

QMFileError itemError(int code, const std::string& path) {
    return QMFileError(code, std::string(std::strerror(code)) + ": " + path);
}

QMFileError linkError(const std::string& path) {
    return QMFileError(ELOOP, "Not collected, a symbolic link: " + path);
}

QMFileError typeError(const std::string& path) {
    return QMFileError(EINVAL, "Not collected, neither a file nor a folder: " + path);
}

std::vector<std::string> entryNames(int folder) {
    std::vector<std::string> names;
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw QMFileError(errno);
    DIR* listing = ::fdopendir(copy);
    if (listing == nullptr) {
        const int code = errno;
        ::close(copy);
        throw QMFileError(code);
    }
    ::rewinddir(listing);
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
}

// Copies an open regular file into a new file of the folder; a partial copy
// is removed.
void copyOpenFile(int source, int targetFolder, const std::string& name, mode_t mode) {
    const UniqueFd target(::openat(targetFolder, name.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
    if (!target) throw QMFileError(errno);
    try {
        std::vector<char> buffer(1 << 16);
        for (;;) {
            const ssize_t got = ::read(source, buffer.data(), buffer.size());
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got < 0) throw QMFileError(errno);
            if (got == 0) break;
            writeAll(target.get(), std::string_view(buffer.data(), static_cast<size_t>(got)));
        }
    } catch (...) {
        ::unlinkat(targetFolder, name.c_str(), 0);
        throw;
    }
}

}  // namespace

AccountFileAccess::AccountFileAccess(const std::optional<AccountIdentity>& identity) {
    if (!identity || ::geteuid() != 0) return;
    if (identity->uid == 0 && identity->gid == 0) return;
    const int count = ::getgroups(0, nullptr);
    if (count < 0) throw QMFileError(errno);
    previousGroups_.resize(static_cast<size_t>(count));
    if (::getgroups(count, previousGroups_.data()) < 0) throw QMFileError(errno);
    // The groups first: with the file-system user changed, the collector's own
    // supplementary groups (root's) would still open the group's files.
    if (::setgroups(1, &identity->gid) != 0) throw QMFileError(errno);
    switched_ = true;
    previousGid_ = static_cast<gid_t>(::setfsgid(identity->gid));
    previousUid_ = static_cast<uid_t>(::setfsuid(identity->uid));
    // Neither call reports a failure; asking again (with an id that changes
    // nothing) gives the one in force.
    const auto uidNow = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
    const auto gidNow = static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
    if (uidNow != identity->uid || gidNow != identity->gid) {
        restore();
        throw QMFileError(EPERM, "Cannot read as user id " + std::to_string(identity->uid));
    }
}

AccountFileAccess::~AccountFileAccess() {
    restore();
}

void AccountFileAccess::restore() {
    if (!switched_) return;
    switched_ = false;
    ::setfsuid(previousUid_);
    ::setfsgid(previousGid_);
    ::setgroups(previousGroups_.size(), previousGroups_.data());
}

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
        if (error.code() == ENOENT || error.code() == ENOTDIR || error.code() == EINVAL) return std::nullopt;
        throw;
    }
}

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
        parent.reset(::open(parentPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!parent) {
            if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
            throw itemError(errno, parentPath);
        }
    }
    return openFolderAt(parent.get(), name, path);
}

void AccountItemReader::copyFolderContents(int source, const std::string& sourcePath, int target,
                                           const std::function<void(const std::string&)>& failed) const {
    std::vector<std::string> names;
    try {
        names = entryNames(source);
    } catch (const QMFileError& error) {
        failed(itemError(error.code(), sourcePath).what());
        return;
    }
    for (const auto& name : names) {
        const std::string path = sourcePath + "/" + name;
        try {
            struct stat info {};
            {
                const AccountFileAccess access(identity_);
                if (::fstatat(source, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                    throw itemError(errno, path);
            }
            if (S_ISDIR(info.st_mode)) {
                const UniqueFd folder = openSource(source, name, path, true);
                const UniqueFd copy = makeFolderAt(target, name, (info.st_mode & 0777) | 0700);
                copyFolderContents(folder.get(), path, copy.get(), failed);
            } else {
                const UniqueFd file = openSource(source, name, path, false);
                copyOpenFile(file.get(), target, name, info.st_mode);
            }
        } catch (const QMFileError& error) {
            failed(error.what());
        }
    }
}

void AccountItemReader::copyFolder(int sourceParent, const std::string& name, const std::string& sourcePath,
                                   int targetParent,
                                   const std::function<void(const std::string& description)>& failed) const {
    const UniqueFd source = openSource(sourceParent, name, sourcePath, true);
    struct stat info {};
    if (::fstat(source.get(), &info) != 0) throw itemError(errno, sourcePath);
    const UniqueFd target = makeFolderAt(targetParent, name, (info.st_mode & 0777) | 0700);
    copyFolderContents(source.get(), sourcePath, target.get(), failed);
}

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
            struct stat info {};
            if (::fstat(file.get(), &info) != 0) throw itemError(errno, sourcePath);
            copyOpenFile(file.get(), targetFolder, component, info.st_mode);
            return;
        }
        folder = openSource(current, component, sourcePath, true);
        current = folder.get();
        start = slash + 1;
    }
}

void AccountItemReader::walkInto(int folder, const std::string& prefix,
                                 std::vector<std::string>& items) const {
    std::vector<std::string> names;
    try {
        names = entryNames(folder);
    } catch (const QMFileError&) {
        return;
    }
    for (const auto& name : names) {
        struct stat info {};
        {
            const AccountFileAccess access(identity_);
            if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        }
        if (!S_ISDIR(info.st_mode)) {
            items.push_back(prefix + name);
            continue;
        }
        try {
            const UniqueFd inner = openSource(folder, name, prefix + name, true);
            walkInto(inner.get(), prefix + name + "/", items);
        } catch (const QMFileError&) {
        }
    }
}

std::vector<std::string> AccountItemReader::walk(int folder) const {
    std::vector<std::string> items;
    walkInto(folder, "", items);
    return items;
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) throw QMFileError(errno);
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

UniqueFd makeFolderAt(int parent, const std::string& name, mode_t mode) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        throw QMFileError(EINVAL, "Not a folder name: " + name);
    if (::mkdirat(parent, name.c_str(), mode) != 0) throw QMFileError(errno);
    UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) throw QMFileError(errno);
    return folder;
}

void writeFileAt(int folder, const std::string& name, const std::string& bytes) {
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
        if (alphanumeric || (byte != 0 && std::strchr("!$&'()*+,-./:;=@_~", c) != nullptr)) {
            text.push_back(c);
        } else {
            text.push_back('%');
            text.push_back(kHex[byte >> 4]);
            text.push_back(kHex[byte & 0xF]);
        }
    }
    if (isFolder && (text.empty() || text.back() != '/')) text.push_back('/');
    return text;
}

}  // namespace qm::logcollector
