#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/root/UniqueFd.h"

namespace qm::logcollector {

// A user account's file-system identity: its user id and primary group.
struct AccountIdentity {
    uid_t uid = 0;
    gid_t gid = 0;

    bool operator==(const AccountIdentity&) const = default;
};

// How much one collection copies of what the accounts and the system keep in
// their logs folders, whose size and shape their owners choose.
struct CollectorLimits {
    // A longer file is copied as its newest bytes, its end.
    std::uint64_t fileBytes = std::uint64_t{64} << 20;
    // All the copies together, each file and folder counted with entryBytes
    // beside its bytes.
    std::uint64_t totalBytes = std::uint64_t{1} << 30;
    std::uint64_t entryBytes = 4096;
    // How many folders deep a copy or the search for crash reports goes.
    std::size_t depth = 32;
    // What the searches of one collection may hold at once, the names they
    // listed and have still to look at and those of what they found, each
    // counted with its bookkeeping: some 50,000 names of the longest kind.
    std::size_t walkBytes = std::size_t{16} << 20;
    // The text of "LogCollector.log".
    std::size_t logBytes = std::size_t{4} << 20;
};

// What the copies of one collection may still take.
class CopyBudget {
  public:
    explicit CopyBudget(const CollectorLimits& limits) : limits_(limits), left_(limits.totalBytes) {}

    const CollectorLimits& limits() const { return limits_; }
    std::uint64_t left() const { return left_; }
    // How many more items could be listed: no more could be paid for.
    std::size_t itemsLeft() const;
    // Takes the bytes; false, taking nothing, when fewer are left.
    bool take(std::uint64_t bytes);
    // What the searches may still hold: the items found are kept until the
    // collection ends.
    std::size_t walkBytesLeft() const { return walkBytesLeft_; }
    void keepFound(std::size_t bytes) { walkBytesLeft_ -= std::min(bytes, walkBytesLeft_); }

  private:
    CollectorLimits limits_;
    std::uint64_t left_;
    std::size_t walkBytesLeft_ = limits_.walkBytes;
};

// For its lifetime, this thread opens files as the account (file-system user
// and group set to the account's, supplementary groups cut to its primary
// group), so that what it can read is what the account itself can read. Only
// a process running as root changes identity; any other process keeps its
// own, which never reads more than the account's. Throws QMFileError when the
// identity cannot be taken. The collector is single-threaded: the
// supplementary groups are the whole process's.
class AccountFileAccess {
  public:
    explicit AccountFileAccess(const std::optional<AccountIdentity>& identity);
    ~AccountFileAccess();
    AccountFileAccess(const AccountFileAccess&) = delete;
    AccountFileAccess& operator=(const AccountFileAccess&) = delete;

  private:
    void restore();

    bool switched_ = false;
    uid_t previousUid_ = 0;
    gid_t previousGid_ = 0;
    std::vector<gid_t> previousGroups_;
};

// The items a walk found. Each is held as its name and the folder it lies
// in, every folder on the way once, so that what a walk keeps grows with the
// names it found, not with how deep they lie.
class FoundItems {
  public:
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    // The item's path relative to the folder walked.
    std::string relativePath(std::size_t index) const;
    // The most bytes the walk held at once, and what the items found hold
    // (see CollectorLimits::walkBytes).
    std::size_t mostHeldBytes() const { return mostHeldBytes_; }
    std::size_t heldBytes() const { return heldBytes_; }

  private:
    friend class AccountItemReader;

    // The folder walked itself.
    static constexpr std::size_t kTop = static_cast<std::size_t>(-1);
    // A name and the folder it lies in, an index of `folders_` or kTop.
    struct Entry {
        std::size_t folder = kTop;
        std::string name;
    };
    // What holding a name costs, its bookkeeping counted.
    static constexpr std::size_t cost(std::size_t nameSize) { return sizeof(Entry) + nameSize; }
    // The path of the folder relative to the folder walked, ending in "/"
    // unless it is the folder walked.
    std::string folderPath(std::size_t folder) const;

    std::vector<Entry> folders_;
    std::vector<Entry> items_;
    std::size_t mostHeldBytes_ = 0;
    std::size_t heldBytes_ = 0;
};

// Reads an account's items and copies them into folders the collector made.
// Every source item is opened as the given identity (none for the system's
// own items, read as the collector runs) and never through a symbolic link;
// only regular files and folders are copied, and copies carry no set-id bits.
// Copies are paid from the budget: a file is cut to its newest bytes when it
// is longer than its limit or than what is left (the cut told to `noted`),
// its holes stay holes, and nothing is copied once the budget is spent or
// deeper than its limit. Writes happen as the collector itself.
class AccountItemReader {
  public:
    AccountItemReader(std::optional<AccountIdentity> identity, CopyBudget& budget,
                      std::function<void(const std::string& note)> noted = {})
        : identity_(identity), budget_(budget), noted_(std::move(noted)) {}

    // The folder at the absolute path, no final link followed; none when
    // nothing is there or it is not a folder. Throws QMFileError for any
    // other failure (a link, no access).
    std::optional<UniqueFd> openFolder(const std::string& path) const;
    // The folder `name` inside an open folder, as openFolder.
    std::optional<UniqueFd> openFolderAt(int parent, const std::string& name, const std::string& path) const;

    // Copies the folder `name` of `sourceParent` (at `sourcePath`) into
    // `targetParent` under the same name. Throws QMFileError when the copy's
    // own folder cannot be made or the source folder cannot be opened; an
    // item inside that cannot be copied is reported through `failed` and the
    // copy goes on with the next one.
    void copyFolder(int sourceParent, const std::string& name, const std::string& sourcePath,
                    int targetParent,
                    const std::function<void(const std::string& description)>& failed) const;
    // Copies the regular file at `relative` under `sourceFolder` (at
    // `sourcePath`; every component opened without following a link) into
    // `targetFolder` under its own name, never replacing an item there.
    // Throws QMFileError.
    void copyFile(int sourceFolder, const std::string& relative, const std::string& sourcePath,
                  int targetFolder) const;

    // Every item under the folder that is not a folder (links and special
    // files included, for the copy to refuse) and whose name is `wanted`,
    // folders entered in name order but never through a link, no deeper than
    // the limit. The walk lists no more entries than the budget could pay
    // for, and holds no more than the budget's walk bytes left at once, which
    // what it found then keeps: it holds the names it listed and has still to
    // look at, and what it found, never the names of other items; a walk cut
    // at a bound is told to `noted`. A folder that cannot be entered is
    // passed over, told to `unentered` when given.
    FoundItems walk(int folder, const std::string& folderPath,
                    const std::function<bool(std::string_view name)>& wanted,
                    const std::function<void(const std::string& description)>& unentered = {}) const;

  private:
    // The item `name` of `parent`, opened as the identity; only a folder when
    // `folder`, else only a regular file.
    UniqueFd openSource(int parent, const std::string& name, const std::string& path, bool folder) const;
    struct Walk;
    void walkInto(int folder, std::size_t folderIndex, std::size_t depth, Walk& walk) const;
    void copyFolderContents(int source, const std::string& sourcePath, int target, std::size_t depth,
                            const std::function<void(const std::string&)>& failed) const;
    // A folder of a copy, paid for.
    UniqueFd makeCopyFolder(int parent, const std::string& name, const std::string& sourcePath,
                            mode_t mode) const;
    // Copies the open regular file into a new file of the folder; a partial
    // copy is removed.
    void copyOpenFile(int source, const std::string& sourcePath, int targetFolder,
                      const std::string& name) const;

    std::optional<AccountIdentity> identity_;
    CopyBudget& budget_;
    std::function<void(const std::string&)> noted_;
};

// Makes the folder `name` inside `parent` (no parent folders made) and opens
// it. Throws QMFileError (EEXIST when anything is there).
UniqueFd makeFolderAt(int parent, const std::string& name, mode_t mode = 0755);

// Writes all the bytes to the open file. Throws QMFileError.
void writeAll(int fd, std::string_view bytes);

// Writes the bytes as the file `name` inside `folder`, replacing a file there
// but never writing through a link. Throws QMFileError.
void writeFileAt(int folder, const std::string& name, const std::string& bytes);

// The "file://" text of an absolute path, percent-encoded as a file URL is,
// with a final "/" for a folder.
std::string fileURLText(const std::string& absolutePath, bool isFolder);

}  // namespace qm::logcollector
