#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "shared/foundation/StripedRWLock.h"
#include "shared/models/MaintenanceModeCollection.h"
#include "shared/stores/CoreDataBaseStorage.h"

namespace qm {

// The maintenance modes the server announced for this computer: in memory as one collection, whose
// flags and ids the monitors read on their event paths, and in the policy store
// ("MaintenanceModeItem") so that they hold again after a restart. Every query reads memory only
// and takes the storage's lock itself; queries share it, changes take it alone.
class MaintenanceModePersistentStorage : public CoreDataBaseStorage {
  public:
    // Starts with no modes and the application monitor-only flag set, until fetch() or a check-in
    // says otherwise.
    MaintenanceModePersistentStorage(std::shared_ptr<QMPersistentContainer> container,
                                     std::shared_ptr<QMStoreOperationQueue> queue,
                                     std::shared_ptr<Clock> clock = currentClock());

    // Replaces the modes by the stored ones, with their flags recomputed; a stored item that gives
    // no mode is skipped. Raises QMStoreError and then keeps the collection as it was.
    void fetch();

    // Holds the given collection (not null) as it is, flags included, and queues the replacement
    // of the stored modes by its list as that list stands when the write runs.
    void setMaintenanceModes(std::shared_ptr<MaintenanceModeCollection> collection);
    // Sets the held collection's list and recomputes its flags.
    void replaceMaintenanceModes(std::vector<MaintenanceMode> modes);

    // A copy of the held collection as it stands: the held one changes in place when expired modes
    // are dropped, so its readers never get it unguarded.
    std::shared_ptr<const MaintenanceModeCollection> getMaintenanceModeCollection() const;
    std::optional<MaintenanceMode> getMaintenanceMode(QMMaintenanceType type) const;
    MaintenanceModeFlags getMaintenanceModeFlags() const;
    // The id of the first mode, in list order, of type monitor-only, learning or learning by hash
    // only; dates play no part.
    std::optional<std::string> getApplicationMaintenanceId() const;
    // The id of the first storage monitor-only mode.
    std::optional<std::string> getStorageMaintenanceId() const;

    // Some mode's end lies before now.
    bool hasExpiredMaintenanceModes() const;
    // Drops the modes whose end lies before now and recomputes the flags; the store keeps them
    // until the next setMaintenanceModes.
    void removeExpiredMaintenanceModes();
    // Some mode is active now.
    bool hasActiveMaintenanceModes() const;
    // Some mode is active now whose type's flag is not set: it began after the flags were last
    // computed, and stays without effect until they are computed again.
    bool hasStartedMaintenanceModes() const;

    // The queued write: replaces every stored mode in one transaction, so a failure keeps the
    // previous ones.
    static void storeMaintenanceModes(const std::vector<MaintenanceMode>& modes, QMStoreContext& context);

  private:
    // Shared with the queued writes, which read the collection's list when they run and may
    // outlive the storage. Every new launch decision reads the modes, on every
    // deciding thread: readers share a striped lock.
    struct State {
        mutable StripedRWLock lock;
        std::shared_ptr<MaintenanceModeCollection> collection;
    };

    template <class Predicate>
    std::optional<std::string> firstIdOf(Predicate matches) const;

    std::shared_ptr<State> state_;
    std::shared_ptr<Clock> clock_;
};

}  // namespace qm
