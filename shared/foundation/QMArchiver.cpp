/*
 * Packs a folder into a ZIP file that shows up under its final name only once it is complete. A
 * temporary file is created in the destination, minizip writes to it through callbacks that share
 * one ArchiveStream, and ArchiveWriter walks the source folder by descriptors and adds an entry
 * per item. After minizip has closed the archive, the file is synced, given its mode and owner,
 * and then named. A failure at any step is thrown as QMFileError, and unwinding closes the zip
 * handle before the temporary file is removed.
 */
#include "shared/foundation/QMArchiver.h"

#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <random>
#include <string_view>
#include <vector>

#include "platform/root/UniqueFd.h"
#include "platform/root/UniqueHandle.h"
#include "shared/foundation/QMFileError.h"
#include "shared/foundation/QMFolderEntries.h"

namespace qm {
namespace {

// The upper byte names the system that made the entry, which tells an unpacker to read Unix mode
// bits from the external attributes; the lower byte is the format version times ten. Together they
// give 3 * 256 + 45 = 813.
constexpr uLong versionMadeByUnix = (3u << 8) | 45u;  // made on Unix, needs ZIP 4.5 (zip64)
constexpr uLong utf8NamesFlag = 0x800;
constexpr uLong dosDirectoryAttribute = 0x10;
constexpr mode_t archiveMode = 0600;
constexpr std::string_view temporaryArchivePrefix = ".archive-";
constexpr char temporaryArchiveLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// isTemporaryArchiveName relies on this count and on the letters above, so names left by an
// earlier run stop being recognised when either is changed.
constexpr std::size_t temporaryArchiveRandomLetters = 6;

// The archive's file, written by minizip through its descriptor rather than
// reopened by name. The first failure is kept for the error reported.
struct ArchiveStream {
    int fd = -1;
    // Zero as long as nothing has failed. Later failures don't overwrite it, because they are
    // often mere consequences of the first.
    int error = 0;
};

// Opens nothing: the opaque pointer set in createArchiveAt is the ArchiveStream, and returning it
// makes it the stream argument of the other callbacks. The file name is ignored.
voidpf ZCALLBACK openArchiveStream(voidpf opaque, const void*, int) {
    return opaque;
}

uLong ZCALLBACK readArchiveStream(voidpf, voidpf stream, void* buffer, uLong size) {
    auto* archive = static_cast<ArchiveStream*>(stream);
    ssize_t got;
    do {
        got = ::read(archive->fd, buffer, size);
    } while (got < 0 && errno == EINTR);
    if (got >= 0) return static_cast<uLong>(got);
    // The return value 0 looks the same as the end of the file, so the kept error is what tells
    // the two apart.
    if (archive->error == 0) archive->error = errno;
    return 0;
}

uLong ZCALLBACK writeArchiveStream(voidpf, voidpf stream, const void* buffer, uLong size) {
    auto* archive = static_cast<ArchiveStream*>(stream);
    const auto* bytes = static_cast<const char*>(buffer);
    uLong done = 0;
    // A write may take just part of the bytes, so the loop goes on from where it stopped. An
    // interrupted call is repeated and does not count as a failure.
    while (done < size) {
        const ssize_t written = ::write(archive->fd, bytes + done, size - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // A write that takes nothing sets no errno, so it is reported as a full disk instead
            // of looping for ever.
            if (archive->error == 0) archive->error = written < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<uLong>(written);
    }
    // A count below the requested size is how minizip learns of the failure.
    return done;
}

ZPOS64_T ZCALLBACK tellArchiveStream(voidpf, voidpf stream) {
    auto* archive = static_cast<ArchiveStream*>(stream);
    const off_t position = ::lseek(archive->fd, 0, SEEK_CUR);
    if (position >= 0) return static_cast<ZPOS64_T>(position);
    if (archive->error == 0) archive->error = errno;
    return static_cast<ZPOS64_T>(-1);
}

// Needed even for a new archive: after an entry's data minizip goes back to fill in the checksum
// and sizes in its header. The result is 0 for success, not the new position.
long ZCALLBACK seekArchiveStream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* archive = static_cast<ArchiveStream*>(stream);
    int whence = SEEK_SET;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) whence = SEEK_CUR;
    if (origin == ZLIB_FILEFUNC_SEEK_END) whence = SEEK_END;
    if (::lseek(archive->fd, static_cast<off_t>(offset), whence) >= 0) return 0;
    if (archive->error == 0) archive->error = errno;
    return -1;
}

int ZCALLBACK closeArchiveStream(voidpf, voidpf) {
    return 0;  // the descriptor belongs to the writer, which still syncs it
}

int ZCALLBACK testArchiveStream(voidpf, voidpf stream) {
    // Stays nonzero after the first failure, since the kept error is never cleared.
    return static_cast<ArchiveStream*>(stream)->error;
}

// The archive under a temporary name in the destination folder, removed
// unless it was given its name.
class TemporaryArchive {
  public:
    explicit TemporaryArchive(int folder) : folder_(folder) {
        std::random_device random;
        // The distribution includes its upper bound. The array holds 62 letters and a closing
        // zero, so its size is 63 and the last usable index is 61.
        std::uniform_int_distribution<std::size_t> letter(0, sizeof temporaryArchiveLetters - 2);
        for (int attempt = 0; attempt < 100; ++attempt) {
            name_ = temporaryArchivePrefix;
            for (std::size_t i = 0; i < temporaryArchiveRandomLetters; ++i)
                name_ += temporaryArchiveLetters[letter(random)];
            // O_EXCL makes the call fail when the name is taken, even by a dangling link, so the
            // file is always a new one. Reading is allowed as well because minizip gets a read
            // callback on the same descriptor.
            file_.reset(::openat(folder_, name_.c_str(),
                                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, archiveMode));
            // A taken name is worth another try with new letters; any other error would come back
            // on each attempt. After 100 taken names the error thrown below is EEXIST.
            if (file_ || errno != EEXIST) break;
        }
        if (!file_) throw QMFileError(errno);
        if (::fstat(file_.get(), &self_) != 0) {
            const int code = errno;
            discard();
            throw QMFileError(code);
        }
    }
    ~TemporaryArchive() { discard(); }
    TemporaryArchive(const TemporaryArchive&) = delete;
    TemporaryArchive& operator=(const TemporaryArchive&) = delete;

    int fd() const { return file_.get(); }
    // Device and inode together identify a file whatever its name. The descriptor stays open for
    // as long as this object lives, so the inode number cannot pass to another file in the
    // meantime.
    bool isSelf(const struct stat& info) const {
        return info.st_dev == self_.st_dev && info.st_ino == self_.st_ino;
    }

    // Gives the written archive its name in the same folder, failing when
    // anything is there.
    void placeAs(const std::string& name) {
        // The no-replace flag makes the check and the move a single step, so nothing can take the
        // name in between.
        if (::renameat2(folder_, name_.c_str(), folder_, name.c_str(), RENAME_NOREPLACE) == 0) {
            placed_ = true;
            return;
        }
        // These two codes say that the flag or the call is not supported, and only they lead to
        // the link below. EEXIST, for one, is thrown at once. After a successful link placed_
        // stays false, so the destructor removes the temporary name and the final one remains.
        if (errno != EINVAL && errno != ENOSYS) throw QMFileError(errno);
        // A file system without the no-replace rename: a hard link never
        // replaces an existing item either.
        if (::linkat(folder_, name_.c_str(), folder_, name.c_str(), 0) != 0) throw QMFileError(errno);
    }

  private:
    // The temporary name goes only while it still names this very file: in
    // a folder others write to, it may have been moved and something else
    // put there.
    void discard() {
        if (placed_ || !file_) return;
        struct stat info {};
        if (::fstatat(folder_, name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && isSelf(info))
            ::unlinkat(folder_, name_.c_str(), 0);
        // Makes a second call do nothing.
        placed_ = true;
    }

    // Borrowed from the caller, who must keep the folder open until this object is gone.
    int folder_;
    std::string name_;
    UniqueFd file_;
    struct stat self_ {};
    // True when there is no temporary name left to remove, either because it was moved or because
    // discard has run.
    bool placed_ = false;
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
    // tm counts years from 1900, so 124 becomes 2024, the full year that minizip also accepts.
    entry.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
    // The Unix mode goes in the upper 16 bits: a regular file with mode 0640 is 0x81A0 and gives
    // 0x81A00000. A folder also gets the DOS bit, so 0755 gives 0x41ED0010.
    entry.external_fa = static_cast<uLong>(info.st_mode & 0xFFFF) << 16;
    if (S_ISDIR(info.st_mode)) entry.external_fa |= dosDirectoryAttribute;
    return entry;
}

// Adds entries to an open archive one after another; each is opened, filled and closed before the
// next begins. It owns neither the zip handle nor the stream, and both have to outlive it.
class ArchiveWriter {
  public:
    ArchiveWriter(zipFile zip, const ArchiveStream& stream) : zip_(zip), stream_(stream) {}

    void checked(int zipResult) const {
        if (zipResult == ZIP_OK) return;
        // minizip's result says little about the cause, so the system error kept by the callbacks
        // goes first. EIO is left for failures that did not come from the file.
        if (stream_.error != 0) throw QMFileError(stream_.error);
        throw QMFileError(EIO, "The archive could not be written");
    }

    void openEntry(const std::string& name, const struct stat& info, bool compressed) const {
        const zip_fileinfo entry = entryInfo(info);
        // The header reserves 64-bit size fields only when told so before the data is written.
        // From 4,294,967,295 bytes on, a size no longer fits the 32-bit field, whose highest value
        // marks the zip64 form.
        const bool large = S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) >= 0xFFFFFFFFull;
        // The negative window size asks for raw deflate data without a zlib header, as the ZIP
        // format requires. Folders and links use method 0, which stores the bytes as they are.
        checked(zipOpenNewFileInZip4_64(zip_, name.c_str(), &entry, nullptr, 0, nullptr, 0, nullptr,
                                        compressed ? Z_DEFLATED : 0, compressed ? Z_DEFAULT_COMPRESSION : 0,
                                        0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                        versionMadeByUnix, utf8NamesFlag, large ? 1 : 0));
    }

    void writeBytes(const char* bytes, size_t count) const {
        while (count > 0) {
            // minizip takes the length as an unsigned int, so a larger count is cut into pieces of
            // at most 1 GiB.
            const unsigned piece = static_cast<unsigned>(std::min<size_t>(count, 1u << 30));
            checked(zipWriteInFileInZip(zip_, bytes, piece));
            bytes += piece;
            count -= piece;
        }
    }

    void addFile(int file, const std::string& name, const struct stat& info) const {
        openEntry(name, info, true);
        std::vector<char> buffer(1 << 16);
        // Reads up to the actual end instead of trusting the size in info, since a log may grow or
        // shrink meanwhile.
        for (;;) {
            const ssize_t got = ::read(file, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw QMFileError(errno);
            if (got == 0) break;
            writeBytes(buffer.data(), static_cast<size_t>(got));
        }
        checked(zipCloseFileInZip(zip_));
    }

    // A link is stored as itself (its target as the entry's data), never
    // followed: what it points to may lie outside the folder.
    void addLink(int folder, const std::string& item, const std::string& name,
                 const struct stat& info) const {
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlinkat(folder, item.c_str(), target.data(), target.size());
        if (length < 0) throw QMFileError(errno);
        // readlinkat adds no closing zero, so the returned length alone marks where the target
        // ends.
        target.resize(static_cast<size_t>(length));
        openEntry(name, info, false);
        writeBytes(target.data(), target.size());
        checked(zipCloseFileInZip(zip_));
    }

    void addDirectory(const std::string& name, const struct stat& info) const {
        // The slash at the end is what marks a folder in a ZIP archive, and it lets an empty
        // folder survive without any file in it.
        openEntry(name + "/", info, false);
        checked(zipCloseFileInZip(zip_));
    }

    // The folder's items in name order, each folder entered through its
    // parent's descriptor, so a path's length never limits the depth.
    void addContents(int folder, const std::string& prefix, const TemporaryArchive& temporary) const {
        for (const auto& item : folderEntryNames(folder)) {
            const std::string name = prefix + item;
            struct stat info {};
            if (::fstatat(folder, item.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) throw QMFileError(errno);
            if (temporary.isSelf(info))
                continue;  // the archive being written, when it lies inside the folder
            if (S_ISDIR(info.st_mode)) {
                // Without following links, a folder swapped for a link since the check makes the
                // open fail instead of leading elsewhere. One descriptor stays open per level of
                // depth.
                const UniqueFd inner(
                    ::openat(folder, item.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!inner) throw QMFileError(errno);
                addDirectory(name, info);
                addContents(inner.get(), name + "/", temporary);
            } else if (S_ISREG(info.st_mode)) {
                // O_NONBLOCK matters if the item has become a pipe in the meantime: the open would
                // otherwise wait for a writer.
                const UniqueFd file(::openat(folder, item.c_str(),
                                             O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
                if (!file) throw QMFileError(errno);
                // Refreshes info from the opened file, so that the mode, time and size in the
                // entry belong to what is really read.
                if (::fstat(file.get(), &info) != 0) throw QMFileError(errno);
                if (!S_ISREG(info.st_mode)) continue;  // replaced since it was listed
                addFile(file.get(), name, info);
            } else if (S_ISLNK(info.st_mode)) {
                addLink(folder, item, name, info);
            }
            // Pipes, sockets and devices hold no file contents to archive.
        }
    }

  private:
    zipFile zip_;
    const ArchiveStream& stream_;
};

}  // namespace

void QMArchiver::createArchive(const std::string& from, const std::string& in,
                               const std::string& archiveName) {
    struct stat source {};
    // Follows links, so `from` may itself be a link to a folder; the rule against following links
    // starts with the items inside.
    if (::stat(from.c_str(), &source) != 0) throw QMFileError(errno);
    if (!S_ISDIR(source.st_mode)) throw QMFileError(ENOTDIR, "The item to archive is not a folder: " + from);
    const UniqueFd sourceFolder(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!sourceFolder) throw QMFileError(errno);
    const UniqueFd destinationFolder(::open(in.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!destinationFolder) throw QMFileError(errno);
    createArchiveAt(sourceFolder.get(), destinationFolder.get(), archiveName);
}

void QMArchiver::createArchiveAt(int sourceFolder, int destinationFolder, const std::string& archiveName,
                                 const std::optional<Owner>& owner) {
    // Declared before the stream and the zip handle, so it is destroyed after them. On a failure
    // the handle's closing still writes through this descriptor, which must be open then.
    TemporaryArchive temporary(destinationFolder);
    ArchiveStream stream{temporary.fd()};
    zlib_filefunc64_def functions{};
    functions.zopen64_file = openArchiveStream;
    functions.zread_file = readArchiveStream;
    functions.zwrite_file = writeArchiveStream;
    functions.ztell64_file = tellArchiveStream;
    functions.zseek64_file = seekArchiveStream;
    functions.zclose_file = closeArchiveStream;
    functions.zerror_file = testArchiveStream;
    functions.opaque = &stream;
    {
        UniqueHandle<void, abandon> zip(zipOpen2_64("", APPEND_STATUS_CREATE, nullptr, &functions));
        if (!zip)
            throw QMFileError(stream.error != 0 ? stream.error : EIO, "The archive could not be created");
        const ArchiveWriter writer(zip.get(), stream);
        writer.addContents(sourceFolder, "", temporary);
        // release comes first so that the handle is not closed a second time. Closing writes the
        // central directory, so its result has to be checked like any other write.
        writer.checked(zipClose(zip.release(), nullptr));
    }
    // Has to follow the close, or the central directory would not be covered by the sync.
    if (::fsync(temporary.fd()) != 0) throw QMFileError(errno);
    // The umask may have taken bits away when the file was created; this sets exactly 0600.
    if (::fchmod(temporary.fd(), archiveMode) != 0) throw QMFileError(errno);
    if (owner && ::fchown(temporary.fd(), owner->uid, owner->gid) != 0) throw QMFileError(errno);
    temporary.placeAs(archiveName + ".zip");
}

// The prefix must be followed by exactly six characters from the set: ".archive-aB3xY9" matches,
// while ".archive-abc" is too short and ".archive-ab_cde" holds a character outside it.
bool QMArchiver::isTemporaryArchiveName(std::string_view name) {
    if (!name.starts_with(temporaryArchivePrefix)) return false;
    const std::string_view letters = name.substr(temporaryArchivePrefix.size());
    return letters.size() == temporaryArchiveRandomLetters &&
           letters.find_first_not_of(temporaryArchiveLetters) == std::string_view::npos;
}

}  // namespace qm
