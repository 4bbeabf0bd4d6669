/*
 * Unpacks a ZIP archive through minizip in two passes over its entries: the first judges each
 * header and adds up the declared sizes, the second makes the folders, files and links. Both
 * passes get their entries from readEntry, so the header rules hold in each. Paths are walked one
 * part at a time from a descriptor of the destination, refusing links on the way, instead of being
 * handed to the system whole. The extraction remembers what it made in the order it was made, and
 * an exception from either pass has that list undone before it is rethrown.
 */
#include "shared/foundation/QMZipExtractor.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <vector>

#include "platform/root/UniqueFd.h"
#include "platform/root/UniqueHandle.h"
#include "shared/foundation/QMFileError.h"

namespace qm {
namespace {

constexpr std::size_t kMaximumNameSize = 4096;
constexpr unsigned kMadeOnUnix = 3;
constexpr uLong kDosDirectoryAttribute = 0x10;
// Masks away the set-user-id, set-group-id and sticky bits: 04755 becomes 0755.
constexpr mode_t kKeptModeBits = 0777;

void closeArchive(unzFile zip) {
    unzClose(zip);
}

[[noreturn]] void refuse(int code, const std::string& reason) {
    throw QMFileError(code, reason);
}

[[noreturn]] void refuseEntry(int code, const std::string& name, const std::string& reason) {
    refuse(code, "The archive entry \"" + name + "\" " + reason);
}

enum class Kind { folder, file, link };

// An entry whose header has passed readEntry. The name is kept as the archive spells it, for
// messages; paths are built from the parts, which hold no ".." and are empty only for a folder
// entry that means the destination itself, such as "./".
struct Entry {
    std::string name;
    std::vector<std::string> parts;  // without empty and "." parts
    Kind kind = Kind::file;
    mode_t mode = 0;
    std::uint64_t size = 0;
};

// Cuts at each "/" and drops what adds nothing, so "a//b/./c/" gives "a", "b", "c". A ".." is kept
// for the callers to judge. An empty name gives no parts.
std::vector<std::string> splitName(const std::string& name) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        std::string part = name.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

// The entry under the archive's cursor, judged on what its header declares.
Entry readEntry(unzFile zip) {
    unz_file_info64 info{};
    std::vector<char> name(kMaximumNameSize + 1, '\0');
    if (unzGetCurrentFileInfo64(zip, &info, name.data(), name.size(), nullptr, 0, nullptr, 0) != UNZ_OK)
        refuse(EIO, "The archive could not be read");
    // minizip reports the full length of the name even when the buffer took only part of it, so
    // this check has to come before the name is copied by that length.
    if (info.size_filename > kMaximumNameSize)
        refuse(ENAMETOOLONG, "The archive holds a name that is too long");
    Entry entry;
    entry.name.assign(name.data(), info.size_filename);
    // Text after a null character would be lost wherever the name is used as a C string, so the
    // name checked and the name used could differ. The message shows the name up to that
    // character.
    if (entry.name.find('\0') != std::string::npos)
        refuseEntry(EINVAL, entry.name.c_str(), "holds a null character in its name");
    if (entry.name.empty() || entry.name.front() == '/')
        refuseEntry(EPERM, entry.name, "has an absolute name");
    entry.parts = splitName(entry.name);
    if (std::find(entry.parts.begin(), entry.parts.end(), "..") != entry.parts.end())
        refuseEntry(EPERM, entry.name, "leaves the destination folder");
    if (info.flag & 1) refuseEntry(EPERM, entry.name, "is encrypted");

    const bool namedAsFolder = entry.name.back() == '/';
    const mode_t unixMode = static_cast<mode_t>(info.external_fa >> 16);
    // The high byte of the version tells which system made the entry; for Unix the upper 16 bits
    // of the attributes hold the file mode. A Unix entry without type bits is treated like a
    // foreign one: kind from the name or the DOS attribute, and a default mode.
    if ((info.version >> 8) == kMadeOnUnix && (unixMode & S_IFMT) != 0) {
        switch (unixMode & S_IFMT) {
            case S_IFDIR:
                entry.kind = Kind::folder;
                break;
            case S_IFREG:
                // A trailing slash wins over the regular-file type, so "docs/" becomes a folder
                // either way.
                entry.kind = namedAsFolder ? Kind::folder : Kind::file;
                break;
            case S_IFLNK:
                entry.kind = Kind::link;
                break;
            default:
                refuseEntry(EPERM, entry.name, "is not a file, folder or link");
        }
        entry.mode = unixMode & kKeptModeBits;
    } else {
        entry.kind = namedAsFolder || (info.external_fa & kDosDirectoryAttribute) ? Kind::folder : Kind::file;
        entry.mode = entry.kind == Kind::folder ? 0755 : 0644;
    }
    // A file or link named "." splits into no parts. With those refused here, the code that makes
    // files and links can rely on parts.back() and on parts.size() - 1 not wrapping round.
    if (entry.parts.empty() && entry.kind != Kind::folder)
        refuseEntry(EPERM, entry.name, "has no name inside the destination folder");
    entry.size = info.uncompressed_size;
    return entry;
}

// A link may only lead to a place inside the folder: its target is
// relative, and its ".." parts all come first (a ".." after a part that is
// itself a link would climb from wherever that link leads) and climb no
// higher than the folder.
void requireLinkStaysInside(const Entry& entry, const std::string& target) {
    if (target.empty() || target.find('\0') != std::string::npos)
        refuseEntry(EINVAL, entry.name, "is a link without a usable target");
    if (target.front() == '/') refuseEntry(EPERM, entry.name, "is a link to an absolute path");
    // Counts how many levels may still be climbed. A link "a/up" starts at 1: the first ".." of
    // "../../outside" brings it to 0 and the second is refused. The count is true because
    // openFolders reaches the folder holding the link without passing through links.
    std::size_t depth = entry.parts.size() - 1;  // the folder holding the link
    bool climbing = true;
    for (const auto& part : splitName(target)) {
        if (part != "..") {
            climbing = false;
            continue;
        }
        if (!climbing) refuseEntry(EPERM, entry.name, "is a link that climbs after descending");
        if (depth == 0) refuseEntry(EPERM, entry.name, "is a link that leaves the destination folder");
        --depth;
    }
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
    std::string path;
    for (std::size_t index = 0; index < count; ++index) {
        if (index) path += '/';
        path += parts[index];
    }
    return path;
}

// One run over an open archive. checkDeclarations comes first, then extractAll; when either
// throws, the caller runs removeWritten. The archive handle and the root descriptor are borrowed
// and must outlive the object.
class Extraction {
  public:
    Extraction(unzFile zip, int root, const QMZipExtractor::Limits& limits)
        : zip_(zip), root_(root), limits_(limits) {}

    // Entries are judged on their headers before a byte is written.
    void checkDeclarations() {
        unz_global_info64 global{};
        if (unzGetGlobalInfo64(zip_, &global) != UNZ_OK) refuse(EIO, "The archive could not be read");
        if (global.number_entry > limits_.maximumEntryCount)
            refuse(EFBIG, "The archive holds too many entries");
        std::uint64_t total = 0;
        std::uint64_t count = 0;
        for (int status = unzGoToFirstFile(zip_); status != UNZ_END_OF_LIST_OF_FILE;
             status = unzGoToNextFile(zip_)) {
            if (status != UNZ_OK) refuse(EIO, "The archive could not be read");
            // The count checked above is only what the archive says of itself, so the entries met
            // on the walk are counted as well.
            if (++count > limits_.maximumEntryCount) refuse(EFBIG, "The archive holds too many entries");
            const Entry entry = readEntry(zip_);
            if (entry.kind == Kind::link && entry.size > limits_.maximumLinkTargetSize)
                refuseEntry(EFBIG, entry.name, "is a link with a target that is too long");
            // Comparing with what is left avoids a sum that could overflow. The total never passes
            // the limit, so the subtraction cannot wrap: with a limit of 10 and two entries of 6,
            // the second is compared with 4 and refused.
            if (entry.size > limits_.maximumTotalSize - total)
                refuseEntry(EFBIG, entry.name, "makes the archive's contents larger than allowed");
            total += entry.size;
        }
    }

    void extractAll() {
        for (int status = unzGoToFirstFile(zip_); status != UNZ_END_OF_LIST_OF_FILE;
             status = unzGoToNextFile(zip_)) {
            if (status != UNZ_OK) refuse(EIO, "The archive could not be read");
            const Entry entry = readEntry(zip_);
            switch (entry.kind) {
                case Kind::folder: {
                    openFolders(entry, entry.parts.size());
                    // An entry for the destination itself has no parts, and the destination keeps
                    // its mode. For other folders the assignment replaces the default that
                    // openFolders noted, and a later entry for the same folder replaces an earlier
                    // one.
                    if (!entry.parts.empty())
                        folderModes_[joined(entry.parts, entry.parts.size())] = entry.mode;
                    break;
                }
                case Kind::file:
                    extractFile(entry);
                    break;
                case Kind::link:
                    extractLink(entry);
                    break;
            }
        }
        applyFolderModes();
    }

    // Takes back everything this extraction made, deepest first.
    void removeWritten() noexcept {
        // A folder is recorded before the items made in it, so going backwards empties it before
        // its own turn. Failures are passed over: a file entry that occurs twice is recorded
        // twice, and the second unlinkat simply finds nothing. Recorded paths have at least one
        // part, which keeps parts.size() - 1 valid.
        for (auto item = written_.rbegin(); item != written_.rend(); ++item) {
            const auto parts = splitName(item->path);
            const std::optional<UniqueFd> parent = openExisting(parts, parts.size() - 1);
            if (!parent) continue;
            ::unlinkat(parent->get(), parts.back().c_str(), item->folder ? AT_REMOVEDIR : 0);
        }
    }

  private:
    struct Written {
        std::string path;
        bool folder = false;
    };

    // Walks down from the root like openFolders but makes nothing and reports failure as an empty
    // result, which lets removeWritten use it without throwing.
    std::optional<UniqueFd> openExisting(const std::vector<std::string>& parts,
                                         std::size_t count) const noexcept {
        UniqueFd current(::fcntl(root_, F_DUPFD_CLOEXEC, 0));
        for (std::size_t index = 0; current && index < count; ++index)
            current.reset(::openat(current.get(), parts[index].c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!current) return std::nullopt;
        return current;
    }

    // The folder of the entry's first `count` parts, made where missing;
    // never through a link.
    UniqueFd openFolders(const Entry& entry, std::size_t count) {
        // A duplicate of the root, so that the walk can close each folder it leaves while the
        // caller's descriptor stays open. With a count of 0 the duplicate itself is returned.
        UniqueFd current(::fcntl(root_, F_DUPFD_CLOEXEC, 0));
        if (!current) refuse(errno, "The destination folder could not be opened");
        for (std::size_t index = 0; index < count; ++index) {
            const char* part = entry.parts[index].c_str();
            int fd = ::openat(current.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) {
                // Mode 0700 lets the extraction work inside the folder whatever its final mode
                // will be.
                if (::mkdirat(current.get(), part, 0700) != 0)
                    refuseEntry(errno, entry.name, "could not be made: folder cannot be created");
                const std::string path = joined(entry.parts, index + 1);
                // Recorded before the folder is opened, so it is taken back even if that open
                // fails.
                written_.push_back({path, true});
                // Stands for folders that the archive implies but does not list. emplace leaves a
                // mode that is already noted alone. Folders that were there before and have no
                // entry of their own are not noted and keep their mode.
                folderModes_.emplace(path, 0755);
                fd = ::openat(current.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (fd < 0) {
                if (errno == ELOOP || errno == ENOTDIR)
                    refuseEntry(EPERM, entry.name, "passes through a link or a file");
                refuseEntry(errno, entry.name, "could not be reached");
            }
            current.reset(fd);
        }
        return current;
    }

    // Whatever stands at the entry's place goes, so that the new item is
    // made afresh and nothing is written through a link left there.
    void clearPlace(int parent, const Entry& entry) {
        if (::unlinkat(parent, entry.parts.back().c_str(), 0) == 0 || errno == ENOENT) return;
        // Without AT_REMOVEDIR a folder is not removed; systems report that as EISDIR or EPERM.
        if (errno == EISDIR || errno == EPERM) refuseEntry(EEXIST, entry.name, "would replace a folder");
        refuseEntry(errno, entry.name, "could not replace the item at its place");
    }

    void extractFile(const Entry& entry) {
        const UniqueFd parent = openFolders(entry, entry.parts.size() - 1);
        clearPlace(parent.get(), entry);
        // O_EXCL makes the call fail if something has appeared at the place since clearPlace. The
        // file stays private to its owner until the content has been checked.
        const UniqueFd file(::openat(parent.get(), entry.parts.back().c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
        if (!file) refuseEntry(errno, entry.name, "could not be created");
        written_.push_back({joined(entry.parts, entry.parts.size()), false});

        if (unzOpenCurrentFile(zip_) != UNZ_OK) refuseEntry(EIO, entry.name, "could not be read");
        std::vector<char> buffer(1 << 16);
        for (;;) {
            const int got = unzReadCurrentFile(zip_, buffer.data(), static_cast<unsigned>(buffer.size()));
            if (got < 0) {
                unzCloseCurrentFile(zip_);
                refuseEntry(EIO, entry.name, "could not be read");
            }
            if (got == 0) break;
            unpacked_ += static_cast<std::uint64_t>(got);
            // The count runs over all files of the archive and is checked before the write, so a
            // chunk that passes the limit does not reach the disk.
            if (unpacked_ > limits_.maximumTotalSize) {
                unzCloseCurrentFile(zip_);
                refuseEntry(EFBIG, entry.name, "makes the archive's contents larger than allowed");
            }
            // write may take less than it was given, so the loop goes on from where it stopped and
            // repeats a call interrupted by a signal.
            for (std::size_t done = 0; done < static_cast<std::size_t>(got);) {
                const ssize_t count =
                    ::write(file.get(), buffer.data() + done, static_cast<std::size_t>(got) - done);
                if (count < 0 && errno == EINTR) continue;
                if (count < 0) {
                    // Saved first, because closing the entry may change errno.
                    const int code = errno;
                    unzCloseCurrentFile(zip_);
                    refuseEntry(code, entry.name, "could not be written");
                }
                done += static_cast<std::size_t>(count);
            }
        }
        // Checks the content against its CRC now that all of it was read.
        if (unzCloseCurrentFile(zip_) != UNZ_OK) refuseEntry(EIO, entry.name, "is damaged");
        // Set through the open descriptor, so the umask has no effect and the name is not looked
        // up again.
        if (::fchmod(file.get(), entry.mode) != 0) refuseEntry(errno, entry.name, "could not get its mode");
    }

    void extractLink(const Entry& entry) {
        if (unzOpenCurrentFile(zip_) != UNZ_OK) refuseEntry(EIO, entry.name, "could not be read");
        // Room for one byte more than allowed: a target over the limit shows by its length instead
        // of being cut short unnoticed.
        std::string target(static_cast<std::size_t>(limits_.maximumLinkTargetSize) + 1, '\0');
        const int got = unzReadCurrentFile(zip_, target.data(), static_cast<unsigned>(target.size()));
        if (unzCloseCurrentFile(zip_) != UNZ_OK || got < 0) refuseEntry(EIO, entry.name, "is damaged");
        if (static_cast<std::uint64_t>(got) > limits_.maximumLinkTargetSize)
            refuseEntry(EFBIG, entry.name, "is a link with a target that is too long");
        target.resize(static_cast<std::size_t>(got));
        // Judged before openFolders, so a refused link makes no folders and removes nothing at its
        // place.
        requireLinkStaysInside(entry, target);

        const UniqueFd parent = openFolders(entry, entry.parts.size() - 1);
        clearPlace(parent.get(), entry);
        if (::symlinkat(target.c_str(), parent.get(), entry.parts.back().c_str()) != 0)
            refuseEntry(errno, entry.name, "could not be created");
        written_.push_back({joined(entry.parts, entry.parts.size()), false});
    }

    // Folders stay writable until everything is in them; their own modes
    // come last.
    void applyFolderModes() {
        // A folder's path is a prefix of the paths below it and sorts before them, so the reverse
        // order handles "a/b" before "a". The other way round, a mode on "a" without search
        // permission would block the way to "a/b".
        for (auto item = folderModes_.rbegin(); item != folderModes_.rend(); ++item) {
            const auto parts = splitName(item->first);
            const std::optional<UniqueFd> folder = openExisting(parts, parts.size());
            if (!folder || ::fchmod(folder->get(), item->second) != 0)
                refuse(errno, "The archive entry \"" + item->first + "/\" could not get its mode");
        }
    }

    unzFile zip_;
    int root_;
    // Held by reference: the caller's limits must live as long as the extraction.
    const QMZipExtractor::Limits& limits_;
    std::uint64_t unpacked_ = 0;
    std::vector<Written> written_;
    // Final modes by path relative to the root, applied once all entries are in place.
    std::map<std::string, mode_t> folderModes_;
};

}  // namespace

void QMZipExtractor::extractArchive(const std::string& archivePath, const std::string& folder) {
    extractArchive(archivePath, folder, Limits{});
}

void QMZipExtractor::extractArchive(const std::string& archivePath, const std::string& folder,
                                    const Limits& limits) {
    // Opened before the destination is touched, so a file that is not an archive leaves no new
    // folder behind.
    const UniqueHandle<void, closeArchive> zip(unzOpen64(archivePath.c_str()));
    if (!zip) refuse(EINVAL, "The file is not a ZIP archive: " + archivePath);

    bool madeFolder = false;
    // Only a folder made by this call may be removed on failure; one that was already there is
    // accepted and stays.
    if (::mkdir(folder.c_str(), 0755) == 0) {
        madeFolder = true;
    } else if (errno != EEXIST) {
        refuse(errno, "The destination folder could not be made: " + folder);
    }
    const UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) refuse(errno == ELOOP ? EPERM : errno, "The destination is not a folder: " + folder);

    Extraction extraction(zip.get(), root.get(), limits);
    try {
        extraction.checkDeclarations();
        extraction.extractAll();
    } catch (...) {
        // The contents have to go first, since rmdir removes only an empty folder.
        extraction.removeWritten();
        if (madeFolder) ::rmdir(folder.c_str());
        throw;
    }
}

}  // namespace qm
