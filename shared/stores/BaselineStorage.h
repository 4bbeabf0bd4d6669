#pragma once

#include <functional>
#include <memory>

#include "platform/root/Error.h"
#include "shared/stores/CachedBaselineFile.h"
#include "shared/stores/CoreDataBaseStorage.h"

namespace qm {

class MultiprocessRWLock;
class QMTimeFormatter;

class BaselineStorageError : public Error {
  public:
    enum class Case { fetchError };
    // "Fetch error: " and the message.
    static BaselineStorageError fetchError(const std::string& message);
    Case errorCase() const noexcept { return Case::fetchError; }

  private:
    explicit BaselineStorageError(const std::string& text) : Error(text) {}
};

// The baseline in the baseline store, shared with the baseline scanner
// program: every access takes the store's lock shared between the two
// processes (a fetch shared, a save exclusive), so neither reads while the
// other rewrites. A save replaces the whole content in one transaction, so a
// failed or interrupted save leaves the previous baseline whole.
class BaselineStorage : public CoreDataBaseStorage {
  public:
    // Without a lock (its file could not be opened) every call runs unlocked.
    BaselineStorage(std::shared_ptr<QMPersistentContainer> container,
                    std::shared_ptr<QMStoreOperationQueue> queue,
                    std::shared_ptr<MultiprocessRWLock> multiprocessRWLock,
                    std::shared_ptr<QMTimeFormatter> timeFormatter);
    ~BaselineStorage() override;

    // Waits while the other process holds the lock exclusively; throws
    // BaselineStorageError ("Cannot obtain lock") when the lock call fails,
    // or the store's error.
    CachedBaselineFiles fetchFiles() const;

    // Queues the replacement of the store's content and returns at once; the
    // completion runs exactly once when the operation ends, whatever became
    // of it.
    void appendFiles(CachedBaselineFiles files, std::function<void()> completion) const;

    void waitUntilAllOperationsAreFinished() const {
        persistentContainerQueue()->waitUntilAllOperationsAreFinished();
    }

  private:
    std::shared_ptr<MultiprocessRWLock> multiprocessRWLock_;
    std::shared_ptr<QMTimeFormatter> timeFormatter_;
};

}  // namespace qm
