#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/stores/CachedBaselineFile.h"
#include "shared/foundation/StripedRWLock.h"
#include "shared/models/QMExecutableHashInfo.h"

namespace qm {

// The baseline in memory: what is known of every executable already hashed,
// asked before hashing on every decision. Lookups run side by side under the
// shared side of a read-write lock, on the caller's thread, with no hop
// through a queue; every change holds the lock alone and is in place when its
// call returns, so a lookup sees every change made before it started.
class BaselineInternalStorage {
  public:
    // A file's record with its certificates resolved, in the record's order.
    struct CachedFile {
        CachedBaselineFile file;
        std::vector<QMCertificateData> certificates;
    };

    BaselineInternalStorage() = default;
    BaselineInternalStorage(const BaselineInternalStorage&) = delete;
    BaselineInternalStorage& operator=(const BaselineInternalStorage&) = delete;

    // The whole content, read in one block.
    CachedBaselineFiles cachedBaselineFiles() const;
    // Replaces the whole content; returns once it is in place.
    void setCachedBaselineFiles(CachedBaselineFiles files);

    // None for an unknown path. A record without a usable SHA-256 gives none
    // and is dropped, so the file is hashed again. A record pointing outside
    // the certificate list means the cache is inconsistent: it gives none, and
    // the whole cache is emptied once (one reset queued however many lookups
    // find it).
    std::optional<CachedFile> cachedFile(const std::string& path);

    // Records the file (adding certificates not held yet).
    void cacheFile(const std::string& path, int64_t size, const QMExecutableHashInfo& hashInfo,
                   std::optional<BaselineFileIdentity> identity);

    // Whether a reset of the whole cache is under way.
    bool isResetPending() const { return removeAllDatabaseSubmitted_.load(); }

    // Returns once every change made before it is in place: at once, since
    // changes are made in place; kept for callers that wait for them.
    void waitForQueuedChanges() const {}

  private:
    void removeCachedFile(const std::string& path);
    void resetCache();

    // Striped, since every decision on every thread reads it.
    mutable StripedRWLock lock_;
    CachedBaselineFiles cachedBaselineFiles_;  // guarded by lock_
    std::atomic<bool> removeAllDatabaseSubmitted_{false};
};

}  // namespace qm
