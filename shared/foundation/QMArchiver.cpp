#include "shared/foundation/QMArchiver.h"

#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <vector>

#include "platform/root/UniqueFd.h"
#include "platform/root/UniqueHandle.h"
#include "shared/foundation/QMFileError.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr uLong versionMadeByUnix = (3u << 8) | 45u;  // made on Unix, needs ZIP 4.5 (zip64)
constexpr uLong utf8NamesFlag = 0x800;
constexpr uLong dosDirectoryAttribute = 0x10;

// The archive under its temporary name, removed unless it was moved away.
class TemporaryArchive {
  public:
    explicit TemporaryArchive(const std::string& folder) : path_(folder + "/.archive-XXXXXX") {
        const UniqueFd file(::mkostemp(path_.data(), O_CLOEXEC));
        if (!file) throw QMFileError(errno);
        struct stat info {};
        if (::fstat(file.get(), &info) != 0) {
            const int code = errno;
            ::unlink(path_.c_str());
            throw QMFileError(code);
        }
        device_ = info.st_dev;
        inode_ = info.st_ino;
        owned_ = true;
    }
    ~TemporaryArchive() {
        if (owned_) ::unlink(path_.c_str());
    }
    TemporaryArchive(const TemporaryArchive&) = delete;
    TemporaryArchive& operator=(const TemporaryArchive&) = delete;

    const std::string& path() const { return path_; }
    bool isSelf(const struct stat& info) const { return info.st_dev == device_ && info.st_ino == inode_; }

    // Moves the archive to its destination, failing when anything is there.
    void moveTo(const std::string& destination) {
        if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
            owned_ = false;
            return;
        }
        if (errno != EINVAL && errno != ENOSYS) throw QMFileError(errno);
        // A file system without the no-replace rename: a hard link never
        // replaces an existing item either.
        if (::link(path_.c_str(), destination.c_str()) != 0) throw QMFileError(errno);
    }

  private:
    std::string path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool owned_ = false;
};

// Only for an archive abandoned on a failure; a finished one is closed where
// the result of its last write can still be reported.
void abandon(zipFile zip) {
    zipClose(zip, nullptr);
}

zip_fileinfo entryInfo(const struct stat& info) {
    zip_fileinfo entry{};
    std::tm local{};
    const time_t modified = info.st_mtime;
    ::localtime_r(&modified, &local);
    entry.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
    entry.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
    entry.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
    entry.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
    entry.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
    entry.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
    entry.external_fa = static_cast<uLong>(info.st_mode & 0xFFFF) << 16;
    if (S_ISDIR(info.st_mode)) entry.external_fa |= dosDirectoryAttribute;
    return entry;
}

void checked(int zipResult) {
    if (zipResult != ZIP_OK) throw QMFileError(EIO, "The archive could not be written");
}

void openEntry(zipFile zip, const std::string& name, const struct stat& info, bool compressed) {
    const zip_fileinfo entry = entryInfo(info);
    const bool large = S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) >= 0xFFFFFFFFull;
    checked(zipOpenNewFileInZip4_64(zip, name.c_str(), &entry, nullptr, 0, nullptr, 0, nullptr,
                                    compressed ? Z_DEFLATED : 0, compressed ? Z_DEFAULT_COMPRESSION : 0, 0,
                                    -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                    versionMadeByUnix, utf8NamesFlag, large ? 1 : 0));
}

void writeBytes(zipFile zip, const char* bytes, size_t count) {
    while (count > 0) {
        const unsigned piece = static_cast<unsigned>(std::min<size_t>(count, 1u << 30));
        checked(zipWriteInFileInZip(zip, bytes, piece));
        bytes += piece;
        count -= piece;
    }
}

void addFile(zipFile zip, const std::string& path, const std::string& name, const struct stat& info) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    if (!file) throw QMFileError(errno);
    openEntry(zip, name, info, true);
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw QMFileError(errno);
        if (got == 0) break;
        writeBytes(zip, buffer.data(), static_cast<size_t>(got));
    }
    checked(zipCloseFileInZip(zip));
}

void addLink(zipFile zip, const std::string& path, const std::string& name, const struct stat& info) {
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) throw QMFileError(errno);
    target.resize(static_cast<size_t>(length));
    // A link is stored as itself (its target as the entry's data), never
    // followed: what it points to may lie outside the folder.
    openEntry(zip, name, info, false);
    writeBytes(zip, target.data(), target.size());
    checked(zipCloseFileInZip(zip));
}

void addDirectory(zipFile zip, const std::string& name, const struct stat& info) {
    openEntry(zip, name + "/", info, false);
    checked(zipCloseFileInZip(zip));
}

void addContents(zipFile zip, const fs::path& root, const TemporaryArchive& temporary) {
    std::error_code error;
    fs::recursive_directory_iterator walk(root, error);
    if (error) throw QMFileError(error.value());
    for (const fs::recursive_directory_iterator end; walk != end; walk.increment(error)) {
        if (error) throw QMFileError(error.value());
        const std::string path = walk->path().string();
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) throw QMFileError(errno);
        if (temporary.isSelf(info)) continue;  // the archive being written, when it lies inside the folder
        const std::string name = walk->path().lexically_relative(root).generic_string();
        if (S_ISDIR(info.st_mode)) {
            addDirectory(zip, name, info);
        } else if (S_ISREG(info.st_mode)) {
            addFile(zip, path, name, info);
        } else if (S_ISLNK(info.st_mode)) {
            addLink(zip, path, name, info);
        }
        // Pipes, sockets and devices hold no file contents to archive.
    }
    if (error) throw QMFileError(error.value());
}

}  // namespace

void QMArchiver::createArchive(const std::string& from, const std::string& in,
                               const std::string& archiveName) {
    struct stat source {};
    if (::stat(from.c_str(), &source) != 0) throw QMFileError(errno);
    if (!S_ISDIR(source.st_mode)) throw QMFileError(ENOTDIR, "The item to archive is not a folder: " + from);

    TemporaryArchive temporary(in);
    {
        UniqueHandle<void, abandon> zip(zipOpen64(temporary.path().c_str(), APPEND_STATUS_CREATE));
        if (!zip) throw QMFileError(EIO, "The archive could not be created");
        fs::path root = fs::path(from).lexically_normal();
        if (!root.has_filename() && root.has_parent_path() && root != root.root_path())
            root = root.parent_path();
        addContents(zip.get(), root, temporary);
        if (zipClose(zip.release(), nullptr) != ZIP_OK)
            throw QMFileError(EIO, "The archive could not be written");
    }
    temporary.moveTo(in + "/" + archiveName + ".zip");
}

}  // namespace qm
