/*
 * Holds the current maintenance modes with flags derived from them, and keeps the modes in the
 * store. fetch fills the collection from the store, setMaintenanceModes swaps it and queues a
 * write, and the other calls answer from memory under a shared lock. The list and its flags change
 * together under the exclusive lock, so readers do not see one without the other. Flags are a
 * cached result for the moment they were worked out; time passing alone does not change them.
 */
#include "shared/stores/MaintenanceModePersistentStorage.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "shared/base/Logger.h"
#include "shared/models/QMCodeTraits.h"

namespace qm {

MaintenanceModePersistentStorage::MaintenanceModePersistentStorage(
    std::shared_ptr<QMPersistentContainer> container, std::shared_ptr<QMStoreOperationQueue> queue,
    std::shared_ptr<Clock> clock)
    : CoreDataBaseStorage(std::move(container), std::move(queue)),
      state_(std::make_shared<State>()),
      clock_(std::move(clock)) {
    MaintenanceModeFlags initial;
    // Until modes are fetched or set, the flags report application monitor-only although the list
    // is empty. Recomputing them from a list replaces this starting value.
    initial.applicationMonitorOnly = true;
    state_->collection = std::make_shared<MaintenanceModeCollection>(std::vector<MaintenanceMode>(), initial);
}

void MaintenanceModePersistentStorage::fetch() {
    Logger::shared()->debug("Maintenance Modes Storage: Fetching items...");
    std::vector<MaintenanceMode> modes = withViewContext([](QMStoreContext& context) {
        // The row key is kept beside the item because the user rows read below name their mode by
        // it.
        std::vector<std::pair<std::int64_t, MaintenanceModeItem>> items;
        context.query(
            "SELECT \"pk\", \"maintenanceId\", \"type\", \"startDate\", \"endDate\", \"computerId\", "
            "\"application\", \"permitEnd\", \"appliesToType\", \"maintenanceTypeId\", \"addedBy\", "
            "\"computerInstallDate\" FROM \"MaintenanceModeItem\" ORDER BY \"pk\"",
            [&](const QMStoreRow& row) {
                MaintenanceModeItem item;
                item.maintenanceId = row.text(1);
                item.type = row.text(2);
                item.startDate = row.text(3);
                item.endDate = row.text(4);
                item.computerId = row.text(5);
                item.application = row.text(6);
                item.permitEnd = row.boolean(7);
                item.appliesToType = row.integer(8);
                item.maintenanceTypeId = row.integer(9);
                item.addedBy = row.text(10);
                item.computerInstallDate = row.text(11);
                items.emplace_back(row.integer(0), std::move(item));
            });
        // Maps a row key to its place in items: with keys 5 and 9 read in that order, a user row
        // naming 9 goes to place 1. The items must be complete by now, as places are taken from
        // the finished list.
        std::unordered_map<std::int64_t, std::size_t> indexOfKey;
        for (std::size_t index = 0; index < items.size(); ++index) indexOfKey[items[index].first] = index;
        context.query("SELECT \"maintenanceMode\", \"user\" FROM \"MaintenanceUserItem\" ORDER BY \"pk\"",
                      [&](const QMStoreRow& row) {
                          const auto owner = indexOfKey.find(row.integer(0));
                          if (owner != indexOfKey.end())
                              items[owner->second].second.users.push_back(row.text(1));
                      });
        std::vector<MaintenanceMode> result;
        for (const auto& [key, item] : items)
            if (auto mode = MaintenanceMode::fromItem(item)) result.push_back(std::move(*mode));
        return result;
    });
    // The lock is taken only here, after the store has been read, so readers are not held up by
    // the query. If the read throws, the collection in memory stays as it was.
    replaceMaintenanceModes(std::move(modes));
}

void MaintenanceModePersistentStorage::setMaintenanceModes(
    std::shared_ptr<MaintenanceModeCollection> collection) {
    {
        std::unique_lock guard(state_->lock);
        // Copied, not moved, because the queued write below needs the same collection. Its flags
        // are used as they come and are not worked out again here.
        state_->collection = collection;
    }
    // The list is read when the write runs, so expired modes dropped in between are not stored;
    // it is copied under the lock because that drop changes the list in place.
    enqueueWrite([state = state_, collection = std::move(collection)](QMStoreContext& context) {
        std::vector<MaintenanceMode> modes;
        {
            std::shared_lock guard(state->lock);
            modes = collection->maintenanceModes;
        }
        // Storing works on the copy with the lock released, so readers need not wait for the
        // database.
        storeMaintenanceModes(modes, context);
    });
}

void MaintenanceModePersistentStorage::replaceMaintenanceModes(std::vector<MaintenanceMode> modes) {
    std::unique_lock guard(state_->lock);
    // The collection is changed in place, not exchanged, so whoever shares the object passed to
    // setMaintenanceModes sees the new list too.
    MaintenanceModeCollection& collection = *state_->collection;
    collection.maintenanceModes = std::move(modes);
    collection.flags = MaintenanceModeFlags::of(collection.maintenanceModes, clock_->now());
}

std::shared_ptr<const MaintenanceModeCollection>
MaintenanceModePersistentStorage::getMaintenanceModeCollection() const {
    std::shared_lock guard(state_->lock);
    // A copy is returned because the held collection is changed in place; the caller gets a
    // snapshot that stays the same after the lock is released.
    return std::make_shared<const MaintenanceModeCollection>(state_->collection->maintenanceModes,
                                                             state_->collection->flags);
}

std::optional<MaintenanceMode> MaintenanceModePersistentStorage::getMaintenanceMode(
    QMMaintenanceType type) const {
    std::shared_lock guard(state_->lock);
    return state_->collection->maintenanceMode(type);
}

MaintenanceModeFlags MaintenanceModePersistentStorage::getMaintenanceModeFlags() const {
    std::shared_lock guard(state_->lock);
    // These are the cached flags. A mode that has started since they were worked out is not in
    // them; hasStartedMaintenanceModes tells whether there is one.
    return state_->collection->flags;
}

// The first match in list order wins, whether or not that mode is active at the moment: dates are
// not looked at.
template <class Predicate>
std::optional<std::string> MaintenanceModePersistentStorage::firstIdOf(Predicate matches) const {
    std::shared_lock guard(state_->lock);
    for (const auto& mode : state_->collection->maintenanceModes)
        if (matches(mode.type)) return mode.maintenanceId;
    return std::nullopt;
}

std::optional<std::string> MaintenanceModePersistentStorage::getApplicationMaintenanceId() const {
    return firstIdOf([](QMMaintenanceType type) {
        // Three types count as application maintenance, so the id may belong to a learning mode as
        // well as to monitor-only.
        return type == QMMaintenanceType::applicationMonitorOnly || type == QMMaintenanceType::learning ||
               type == QMMaintenanceType::learningHashOnly;
    });
}

std::optional<std::string> MaintenanceModePersistentStorage::getStorageMaintenanceId() const {
    return firstIdOf([](QMMaintenanceType type) { return type == QMMaintenanceType::storageMonitorOnly; });
}

bool MaintenanceModePersistentStorage::hasExpiredMaintenanceModes() const {
    std::shared_lock guard(state_->lock);
    const auto& modes = state_->collection->maintenanceModes;
    // An empty list answers without reading the clock.
    if (modes.empty()) return false;
    const auto now = clock_->now();
    for (const auto& mode : modes)
        if (!mode.isNotExpired(now)) return true;
    return false;
}

void MaintenanceModePersistentStorage::removeExpiredMaintenanceModes() {
    std::unique_lock guard(state_->lock);
    MaintenanceModeCollection& collection = *state_->collection;
    const auto now = clock_->now();
    collection.maintenanceModes =
        collection.filter([&](const MaintenanceMode& mode) { return mode.isNotExpired(now); });
    // The flags must follow the shortened list before the lock is released, or they would go on
    // reporting a mode that was just removed.
    collection.flags = MaintenanceModeFlags::of(collection.maintenanceModes, clock_->now());
}

bool MaintenanceModePersistentStorage::hasActiveMaintenanceModes() const {
    std::shared_lock guard(state_->lock);
    const auto& modes = state_->collection->maintenanceModes;
    if (modes.empty()) return false;
    const auto now = clock_->now();
    for (const auto& mode : modes)
        if (mode.isActive(now)) return true;
    return false;
}

bool MaintenanceModePersistentStorage::hasStartedMaintenanceModes() const {
    std::shared_lock guard(state_->lock);
    const MaintenanceModeCollection& collection = *state_->collection;
    const auto now = clock_->now();
    // Starts from the cached flags and adds the types active now. If the cache lacks storage
    // monitor-only and such a mode has since begun, the sets differ and the answer is true. Flags
    // are not taken away here, so a mode that merely ended makes no difference.
    MaintenanceModeFlags withStarted = collection.flags;
    for (const auto& mode : collection.maintenanceModes)
        if (mode.isActive(now)) withStarted.set(mode.type);
    return withStarted != collection.flags;
}

void MaintenanceModePersistentStorage::storeMaintenanceModes(const std::vector<MaintenanceMode>& modes,
                                                             QMStoreContext& context) {
    // Removing the old rows and inserting the new ones are handed over as one replacement. A
    // failure comes back as a value that names the step, so this function has to check it to get
    // it logged.
    const auto failure = context.replaceAll({"MaintenanceModeItem"}, [&](QMStoreContext& write) {
        for (const auto& mode : modes) {
            const std::int64_t key = write.insert(
                "INSERT INTO \"MaintenanceModeItem\" (\"maintenanceId\", \"type\", \"startDate\", "
                "\"endDate\", "
                "\"computerId\", \"application\", \"permitEnd\", \"appliesToType\", \"maintenanceTypeId\", "
                "\"addedBy\", \"computerInstallDate\") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {mode.maintenanceId, rawValue(mode.type), mode.startDateString, mode.endDateString,
                 mode.computerId, mode.application, mode.permitEnd, rawValue(mode.appliesToType),
                 mode.maintenanceTypeId, mode.addedBy, mode.computerInstallDate});
            // Users go into a table of their own, one row each, tied to the mode by the key just
            // returned. fetch uses the same column to hand them back.
            for (const auto& user : mode.users)
                write.execute(
                    "INSERT INTO \"MaintenanceUserItem\" (\"user\", \"maintenanceMode\") VALUES (?, ?)",
                    {user, key});
        }
    });
    if (!failure) return;
    // The step decides the prefix, so the log tells a failed removal from a failed insert.
    Logger::shared()->error((failure->step == QMStoreReplaceFailure::Step::removing
                                 ? "Maintenance Modes Storage: Error removing all items internal: "
                                 : "Maintenance Modes Storage: Error appending new item: ") +
                            failure->error.localizedDescription());
}

}  // namespace qm
