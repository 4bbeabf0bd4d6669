/*
 * Keeps the do-not-show entries as a list in memory and mirrors each change into the
 * "DoNotShowItem" table. Checks and copies of the list run side by side on a concurrent queue,
 * while changes take that queue's barrier and so run alone. Inside the barrier a change edits the
 * list and queues its store write; the write runs later, and its failure is logged without undoing
 * the change in memory. fetch is the one path from the store back to the list and belongs at
 * start-up, before other calls.
 */
#include "agent/stores/DoNotShowPersistentStorage.h"

#include <algorithm>
#include <optional>

#include "shared/base/Logger.h"
#include "shared/stores/QMStoreError.h"

namespace qm {

namespace {

// The lower-case action word ("execute", "read", …) an entry's action type is
// stored as.
std::string storedActionType(QMEventActionType actionType) {
    return std::string(rawValue(toEventActionTypeStr(actionType)));
}

// A word that names no action reads as none.
QMEventActionType loadedActionType(const std::string& text) {
    const auto word = fromRawValue<QMEventActionTypeStr>(text);
    return word ? toEventActionType(*word) : QMEventActionType::none;
}

}  // namespace

// The queue has to be concurrent for both halves of the scheme to work: plain sync blocks may
// overlap each other, and a barrier block waits for them and then runs alone.
DoNotShowPersistentStorage::DoNotShowPersistentStorage(std::shared_ptr<QMPersistentContainer> container,
                                                       std::shared_ptr<QMStoreOperationQueue> queue)
    : CoreDataBaseStorage(std::move(container), std::move(queue)),
      doNotShowQueue_("com.quillmark.agent.do-not-show-queue", DispatchQueue::Kind::concurrent,
                      QualityOfService::userInitiated) {}

void DoNotShowPersistentStorage::fetch() {
    Logger::shared()->debug("Do Not Show Storage: Fetching items...");
    // The store is read before the barrier is taken, so checks go on while the query runs, and a
    // store error leaves the function before the list is touched.
    const auto files = withViewContext([](QMStoreContext& context) {
        std::vector<DoNotShowFile> loaded;
        context.query(
            "SELECT \"path\", \"username\", \"processPath\", \"actionType\", \"actionId\" FROM "
            "\"DoNotShowItem\" "
            "ORDER BY \"pk\"",
            [&](const QMStoreRow& row) {
                auto path = row.text(0), username = row.text(1), processPath = row.text(2),
                     actionType = row.text(3);
                // A NULL column comes back as an empty optional; such a record is skipped and the
                // query goes on with the next one.
                if (!path || !username || !processPath || !actionType) return;
                const auto actionId = fromRawValue<QMPolicyActionId>(row.integer(4));
                if (!actionId) return;
                // An unknown action word does not drop the record as an unknown action id does: a
                // stored "5" loads with the type none, and matches then accepts it only for a
                // query whose type is none.
                loaded.push_back({std::move(*path), std::move(*username), std::move(*processPath), *actionId,
                                  loadedActionType(*actionType)});
            });
        return loaded;
    });
    // The loaded entries go behind those already in memory, so the list equals the table in "pk"
    // order only when fetch runs once, before the first add.
    doNotShowQueue_.syncBarrier(
        [&] { doNotShowFiles_.insert(doNotShowFiles_.end(), files.begin(), files.end()); });
}

void DoNotShowPersistentStorage::add(const std::string& path, const std::string& username,
                                     QMPolicyActionId actionId, QMEventActionType actionType,
                                     const std::string& processPath) {
    Logger::shared()->debug("Do Not Show Storage: Adding item: " + path + ", username " + username +
                            ", actionId " + std::string(caseName(actionId)) + ", actionType " +
                            std::string(caseName(actionType)) + ", process path " + processPath);
    DoNotShowFile file{path, username, processPath, actionId, actionType};
    // The store's write is queued inside the barrier so that the store sees
    // racing changes in the order memory did.
    doNotShowQueue_.syncBarrier([&] {
        doNotShowFiles_.push_back(file);
        // The operation may run after the storage is gone, so it captures a copy of the entry and
        // nothing of `this`.
        enqueueWrite([file](QMStoreContext& context) {
            try {
                context.execute(
                    "INSERT INTO \"DoNotShowItem\" (\"path\", \"username\", \"processPath\", \"actionType\", "
                    "\"actionId\") VALUES (?, ?, ?, ?, ?)",
                    {file.path, file.username, file.processPath, storedActionType(file.actionType),
                     rawValue(file.actionId)});
                // Without this save the insert would be rolled back when the body returns.
                context.save();
            } catch (const QMStoreError& error) {
                // The caller has long returned, so the error ends here as a log line; the entry
                // stays in memory until the process ends or it is removed.
                Logger::shared()->error("Do Not Show Storage: Error appending new item: " +
                                        error.localizedDescription());
            }
        });
    });
}

void DoNotShowPersistentStorage::remove(const std::string& filePath,
                                        const std::optional<std::string>& username) {
    doNotShowQueue_.syncBarrier([&] {
        // The same condition as the two DELETE statements below; change them together. A given
        // user name is compared exactly and "root" is no wildcard: removing "/a" for "alice"
        // leaves a root entry of "/a", which still covers alice's executions.
        std::erase_if(doNotShowFiles_, [&](const DoNotShowFile& file) {
            return file.path == filePath && (!username || file.username == *username);
        });
        enqueueWrite([filePath, username](QMStoreContext& context) {
            try {
                if (username)
                    context.execute("DELETE FROM \"DoNotShowItem\" WHERE \"path\" = ? AND \"username\" = ?",
                                    {filePath, *username});
                else
                    context.execute("DELETE FROM \"DoNotShowItem\" WHERE \"path\" = ?", {filePath});
                context.save();
            } catch (const QMStoreError& error) {
                Logger::shared()->error("Do Not Show Storage:  Cannot remove file item: " +
                                        error.localizedDescription());
            }
        });
    });
}

void DoNotShowPersistentStorage::removeAll() {
    doNotShowQueue_.syncBarrier([&] {
        doNotShowFiles_.clear();
        // Queued inside the barrier like the other writes, so an add that follows in memory also
        // follows the deletion in the store and is not wiped by it.
        enqueueWrite([](QMStoreContext& context) {
            try {
                context.deleteAll("DoNotShowItem");
                context.save();
            } catch (const QMStoreError& error) {
                Logger::shared()->error("Do Not Show Storage: Error removing all items: " +
                                        error.localizedDescription());
            }
        });
    });
}

bool DoNotShowPersistentStorage::contains(QMEventActionType actionType, QMPolicyActionId actionId,
                                          const std::string& path, const std::string& username,
                                          const std::string& processPath) const {
    // The block may use the caller's references because sync returns only after it has run. An
    // empty list gives false.
    return doNotShowQueue_.sync([&] {
        return std::any_of(doNotShowFiles_.begin(), doNotShowFiles_.end(), [&](const DoNotShowFile& file) {
            return file.matches(actionType, actionId, path, username, processPath);
        });
    });
}

std::vector<DoNotShowFile> DoNotShowPersistentStorage::doNotShowFiles() const {
    // The copy is made on the queue, so the caller's vector is not affected by later changes.
    return doNotShowQueue_.sync([&] { return doNotShowFiles_; });
}

}  // namespace qm
