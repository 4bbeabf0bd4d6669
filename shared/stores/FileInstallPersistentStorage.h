#pragma once

#include <vector>

#include "shared/models/QMFileInstall.h"
#include "shared/stores/CoreDataBaseStorage.h"

namespace qm {

// Every install record ever reported, kept in the policy store so that
// "installed by" rules still match after a restart. Records are only added:
// a file installed several times has several records, and the start-up load
// keeps the latest per path (FileInstallStorage::load).
class FileInstallPersistentStorage : public CoreDataBaseStorage {
  public:
    using CoreDataBaseStorage::CoreDataBaseStorage;

    // In the store's order; a record missing one of its four texts is logged
    // and skipped, a hash text that is not 64 characters long reads as an
    // empty SHA-256. Throws the store's error.
    std::vector<QMFileInstall> fetchFileInstalls() const;

    // Queued; returns at once. A failed save is logged.
    void appendFileInstalls(std::vector<QMFileInstall> fileInstalls) const;
};

}  // namespace qm
