/*
 * Holds the exclusions in memory, grouped by path, and keeps a copy of them in the "ExclusionItem"
 * table. A read-write lock guards the map: lookups share it, and fetch and setExclusions replace
 * the whole map under the write lock. Saving also replaces the table as a whole, in a queued
 * operation, so a change to one exclusion means passing in the full set. Lookups use the map alone
 * and never wait for the store.
 */
#include "agent/stores/ExclusionsPersistentStorage.h"

#include "shared/base/Logger.h"
#include "shared/models/QMCodeTraits.h"

namespace qm {

ExclusionsPersistentStorage::ExclusionsPersistentStorage(std::shared_ptr<QMPersistentContainer> container,
                                                         std::shared_ptr<QMStoreOperationQueue> queue)
    : CoreDataBaseStorage(std::move(container), std::move(queue)) {}

QMExclusionsByPath ExclusionsPersistentStorage::exclusions() const {
    RWLock::ReadGuard guard(exclusionsLock_);
    return exclusions_;
}

void ExclusionsPersistentStorage::fetch() {
    Logger::shared()->debug("Excluded Processes Storage: Fetching items...");
    QMExclusionsByPath fetched = withViewContext([](QMStoreContext& context) {
        QMExclusionsByPath result;
        context.query(
            "SELECT \"path\", \"type\", \"username\", \"filePathPattern\" FROM \"ExclusionItem\" ORDER BY "
            "\"pk\"",
            [&](const QMStoreRow& row) {
                const auto type = fromRawValue<QMExclusionType>(row.integer(1));
                auto path = row.text(0);
                auto username = row.text(2);
                auto filePathPattern = row.text(3);
                // A record with an unknown type or a NULL text is left out; the others still load.
                if (!type || !path || !username || !filePathPattern) return;
                // The list is looked up before the path is moved from: the map copies the key
                // here, and the next line may then empty `path`.
                auto& list = result[*path];
                list.emplace_back(std::move(*path), *type, std::move(*username), std::move(*filePathPattern));
            });
        return result;
    });
    RWLock::WriteGuard guard(exclusionsLock_);
    // The map changes only after the whole read has succeeded, so a store error leaves the old one
    // in place. The swap keeps the lock short: the old map ends up in `fetched`, which is
    // destroyed after the guard has released the lock.
    exclusions_.swap(fetched);
}

void ExclusionsPersistentStorage::setExclusions(QMExclusionsByPath exclusions) {
    {
        RWLock::WriteGuard guard(exclusionsLock_);
        // Memory gets a copy, because the argument itself is moved into the queued operation,
        // which needs its own values after this call has returned.
        exclusions_ = exclusions;
    }
    enqueueWrite([exclusions = std::move(exclusions)](QMStoreContext& context) {
        storeExclusions(exclusions, context);
    });
}

bool ExclusionsPersistentStorage::isExcluded(std::string_view path, QMExclusionType type,
                                             std::string_view username) const {
    RWLock::ReadGuard guard(exclusionsLock_);
    const auto found = exclusions_.find(path);
    if (found == exclusions_.end()) return false;
    // An exclusion with an empty user name applies to every user; otherwise the name must be
    // equal. The file path pattern is not consulted here, so callers that need it must look at the
    // exclusion itself.
    for (const QMExclusion& exclusion : found->second)
        if (exclusion.type() == type && (exclusion.username().empty() || exclusion.username() == username))
            return true;
    return false;
}

void ExclusionsPersistentStorage::storeExclusions(const QMExclusionsByPath& exclusions,
                                                  QMStoreContext& context) {
    const auto failure = context.replaceAll({"ExclusionItem"}, [&](QMStoreContext& write) {
        // Rows are written list by list, and fetch reads them by "pk", so each list keeps its
        // order across a reload. The map key is not stored: fetch groups by each exclusion's own
        // path. An empty map just leaves the table empty.
        for (const auto& [key, list] : exclusions)
            for (const QMExclusion& exclusion : list)
                write.execute(
                    "INSERT INTO \"ExclusionItem\" (\"path\", \"type\", \"username\", \"filePathPattern\") "
                    "VALUES (?, ?, ?, ?)",
                    {exclusion.path(), rawValue(exclusion.type()), exclusion.username(),
                     exclusion.filePathPattern()});
    });
    if (!failure) return;
    // The step tells whether clearing the table or inserting the rows failed, and picks the
    // message. The map in memory keeps the new exclusions either way.
    Logger::shared()->error(failure->step == QMStoreReplaceFailure::Step::removing
                                ? "Excluded Processes Storage: Error removing all items internal. " +
                                      failure->error.localizedDescription()
                                : "Excluded Processes Storage: Error appending new item: " +
                                      failure->error.localizedDescription());
}

}  // namespace qm
