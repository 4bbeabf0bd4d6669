/*
 * Moves the baseline between three tables, FilesItem, FileDataItem and CertificateItem, and
 * CachedBaselineFiles. A fetch takes the shared lock, reads the rows and hands them to
 * CachedBaselineFiles::fromStored; a save queues a write that takes the exclusive lock and
 * replaces the three tables through replaceAll. File records point to certificates by position, so
 * certificates have to be read back in the order in which they were written. The helpers at the
 * top carry missing values to and from NULL columns, and must stay each other's reverse.
 */
#include "shared/stores/BaselineStorage.h"

#include <optional>
#include <string>
#include <utility>

#include "shared/base/Logger.h"
#include "shared/foundation/MultiprocessRWLock.h"
#include "shared/foundation/QMTimeFormatter.h"

namespace qm {

namespace {

// Releases a hold of the lock when the scope ends, however it ends.
class LockHold {
  public:
    // Takes over a hold that already exists: build it only after readLock or writeLock has
    // succeeded. Null is accepted and leaves nothing to release.
    explicit LockHold(MultiprocessRWLock* lock) : lock_(lock) {}
    ~LockHold() {
        if (lock_) lock_->unlock();
    }
    // A copy would release the same hold a second time.
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;

  private:
    // Not owned; the shared pointer it came from must outlive this object.
    MultiprocessRWLock* lock_;
};

template <class Hash>
std::optional<std::string> textOf(const std::optional<Hash>& hash) {
    if (!hash) return std::nullopt;
    return std::string(hash->hexStr());
}

// Reads five neighbouring columns in the order of the struct's fields, so the SELECT must list
// them that way: with first = 6, device is column 6 and change time column 10. One NULL among them
// makes the whole identity none.
std::optional<BaselineFileIdentity> identityOf(const QMStoreRow& row, int first) {
    for (int column = first; column < first + 5; ++column)
        if (row.isNull(column)) return std::nullopt;
    return BaselineFileIdentity{row.integer(first), row.integer(first + 1), row.integer(first + 2),
                                row.integer(first + 3), row.integer(first + 4)};
}

std::optional<bool> flagOf(const QMStoreRow& row, int column) {
    if (row.isNull(column)) return std::nullopt;
    return row.integer(column) != 0;
}

// None goes out as NULL and not as false; otherwise flagOf would later report a finding where
// nothing was examined.
QMStoreValue columnOf(const std::optional<bool>& flag) {
    if (!flag) return nullptr;
    return *flag;
}

// A failed save names what it was saving without copying a whole baseline of
// perhaps a hundred thousand files into one log line.
std::string summary(const CachedBaselineFiles& files) {
    constexpr std::size_t shownPaths = 3;
    std::string text = std::to_string(files.files.size()) + " files, " + std::to_string(files.certs.size()) +
                       " certificates";
    std::size_t shown = 0;
    for (const auto& entry : files.files) {
        // Reached only when a fourth file exists: three files end without the ellipsis, five give
        // "5 files, 2 certificates: a, b, c, …". The map is unordered, so which three paths appear
        // is not fixed.
        if (shown == shownPaths) {
            text += ", …";
            break;
        }
        text += (shown == 0 ? ": " : ", ") + entry.second.path;
        ++shown;
    }
    return text;
}

}  // namespace

BaselineStorageError BaselineStorageError::fetchError(const std::string& message) {
    return BaselineStorageError("Fetch error: " + message);
}

BaselineStorage::BaselineStorage(std::shared_ptr<QMPersistentContainer> container,
                                 std::shared_ptr<QMStoreOperationQueue> queue,
                                 std::shared_ptr<MultiprocessRWLock> multiprocessRWLock,
                                 std::shared_ptr<QMTimeFormatter> timeFormatter)
    : CoreDataBaseStorage(std::move(container), std::move(queue)),
      multiprocessRWLock_(std::move(multiprocessRWLock)),
      timeFormatter_(std::move(timeFormatter)) {}

BaselineStorage::~BaselineStorage() = default;

CachedBaselineFiles BaselineStorage::fetchFiles() const {
    Logger::shared()->debug("Baseline Storage: Fetching items...");
    if (multiprocessRWLock_ && !multiprocessRWLock_->readLock())
        throw BaselineStorageError::fetchError("Cannot obtain lock");
    // Declared after the check, so a failed lock is not unlocked. It lasts until the result is
    // built, which puts all the queries below under one hold.
    const LockHold hold(multiprocessRWLock_.get());
    return withViewContext([](QMStoreContext& context) {
        std::optional<std::int64_t> filesItem;
        context.query("SELECT \"pk\" FROM \"FilesItem\" ORDER BY \"pk\" LIMIT 1",
                      [&](const QMStoreRow& row) { filesItem = row.integer(0); });
        std::vector<StoredBaselineCertificate> certificates;
        // Sorted by the index written at saving, since certIndexes counts positions in this list.
        context.query(
            "SELECT \"subject\", \"sha256Hash\", \"isValid\" FROM \"CertificateItem\" ORDER BY \"index\"",
            [&](const QMStoreRow& row) {
                certificates.push_back({row.text(0), row.text(1), row.boolean(2)});
            });
        // No FilesItem row means nothing was saved yet, which is an empty baseline and not an
        // error.
        if (!filesItem) return CachedBaselineFiles{};
        std::vector<StoredBaselineFile> files;
        context.query(
            "SELECT \"path\", \"size\", \"certIndexes\", \"md5Hash\", \"sha256Hash\", \"cdHash\", "
            "\"identityDevice\", \"identityInode\", \"identitySize\", \"identityModificationTime\", "
            "\"identityChangeTime\", \"signatureIsValid\", \"chainReachesAnchor\" FROM \"FileDataItem\" "
            "WHERE \"files\" = ? ORDER BY \"pk\"",
            {*filesItem}, [&](const QMStoreRow& row) {
                // Columns are taken by number: 0 to 5 are the texts and the size, 6 to 10 the
                // identity, 11 and 12 the findings. A change to the SELECT must be followed here.
                files.push_back({row.text(0), row.integer(1), row.text(2), row.text(3), row.text(4),
                                 row.text(5), identityOf(row, 6), flagOf(row, 11), flagOf(row, 12)});
            });
        return CachedBaselineFiles::fromStored(files, certificates);
    });
}

void BaselineStorage::appendFiles(CachedBaselineFiles files, std::function<void()> completion) const {
    // Runs the completion once, when the operation lets go of it: after the
    // lock is released, whatever happened before.
    std::shared_ptr<void> done(nullptr, [completion = std::move(completion)](void*) {
        // A shared_ptr given a deleter calls it even for a null pointer, so this runs when the
        // last copy goes.
        if (completion) completion();
    });
    // The lock is captured as a shared pointer, so a queued save does not depend on this storage
    // still being there.
    enqueueWrite([lock = multiprocessRWLock_, files = std::move(files),
                  done](QMStoreContext& context) mutable {
        // Declared before the hold and therefore destroyed after it, which puts the completion
        // after the unlock. The move leaves no copy behind in the closure.
        const auto completeNow = std::move(done);
        if (lock && !lock->writeLock()) {
            Logger::shared()->error("Baseline Storage: Appending files failed. Cannot obtain lock");
            return;
        }
        const LockHold hold(lock.get());
        const auto failure =
            context.replaceAll({"FilesItem", "CertificateItem", "FileDataItem"}, [&](QMStoreContext& write) {
                // The key that ties the file rows to this save; fetchFiles selects by it. The row
                // is written even for an empty baseline.
                const std::int64_t filesItem = write.insert("INSERT INTO \"FilesItem\" DEFAULT VALUES");
                for (const auto& entry : files.files) {
                    const CachedBaselineFile& file = entry.second;
                    // A file without certificates gives an empty text, not NULL: fileFromStored
                    // drops a record whose index text is missing.
                    const std::string certIndexes = CachedBaselineFiles::certIndexesText(file.certIndexes);
                    const auto md5 = textOf(file.md5Hash);
                    const auto sha256 = textOf(file.sha256Hash);
                    const auto cdHash = textOf(file.cdHash);
                    const auto& identity = file.identity;
                    // Without an identity all five columns become NULL together, as identityOf
                    // expects.
                    const auto column = [&](std::int64_t BaselineFileIdentity::*member) -> QMStoreValue {
                        if (!identity) return nullptr;
                        return (*identity).*member;
                    };
                    write.execute(
                        "INSERT INTO \"FileDataItem\" (\"path\", \"size\", \"certIndexes\", \"md5Hash\", "
                        "\"sha256Hash\", \"cdHash\", \"files\", \"identityDevice\", \"identityInode\", "
                        "\"identitySize\", \"identityModificationTime\", \"identityChangeTime\", "
                        "\"signatureIsValid\", \"chainReachesAnchor\") "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        {file.path, file.size, certIndexes, md5, sha256, cdHash, filesItem,
                         column(&BaselineFileIdentity::device), column(&BaselineFileIdentity::inode),
                         column(&BaselineFileIdentity::size),
                         column(&BaselineFileIdentity::modificationTimeNs),
                         column(&BaselineFileIdentity::changeTimeNs), columnOf(file.signatureIsValid),
                         columnOf(file.chainReachesAnchor)});
                }
                // Counts from 0 in the set's insertion order, the same positions that certIndexes
                // holds.
                std::int64_t index = 0;
                for (const QMCertificateData& certificate : files.certs) {
                    write.execute(
                        "INSERT INTO \"CertificateItem\" (\"subject\", \"sha256Hash\", \"isValid\", "
                        "\"index\") "
                        "VALUES (?, ?, ?, ?)",
                        {certificate.subject, certificate.sha256Hash.hexStr(), certificate.isValid, index++});
                }
            });
        if (!failure) {
            Logger::shared()->debug("Baseline Storage: Baseline storage updated");
        } else if (failure->step == QMStoreReplaceFailure::Step::removing) {
            Logger::shared()->error("Baseline Storage: Error removing all file items. " +
                                    failure->error.localizedDescription());
        } else {
            // Reads files after the attempt, so the insertion above must not move anything out of
            // it.
            Logger::shared()->error("Baseline Storage: Error appending new files. " +
                                    failure->error.localizedDescription() + ". " + summary(files));
        }
    });
}

}  // namespace qm
