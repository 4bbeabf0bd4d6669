#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/stores/CachedBaselineFile.h"
#include "platform/dispatch/DispatchQueue.h"
#include "shared/models/QMExecutableHashInfo.h"

namespace qm {

// The baseline in memory: what is known of every executable already hashed,
// asked before hashing on every decision. Lookups run side by side on a
// concurrent queue; every change is a barrier block queued without waiting,
// so a change is seen by the lookups that start after it has run.
class BaselineInternalStorage {
  public:
    // A file's record with its certificates resolved, in the record's order.
    struct CachedFile {
        CachedBaselineFile file;
        std::vector<QMCertificateData> certificates;
    };

    BaselineInternalStorage();
    // Waits for the changes still queued, which refer to this object.
    ~BaselineInternalStorage();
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

    // Records the file (adding certificates not held yet); applied later.
    void cacheFile(const std::string& path, int64_t size, const QMExecutableHashInfo& hashInfo,
                   std::optional<BaselineFileIdentity> identity);

    // Whether a reset of the whole cache is queued.
    bool isResetPending() const { return removeAllDatabaseSubmitted_.load(); }

    // Returns once every change queued before it has run.
    void waitForQueuedChanges() const;

  private:
    void removeCachedFile(const std::string& path);
    void resetCache();

    const DispatchQueue filesQueue_;
    // Written only inside barrier blocks of filesQueue_ (or its own sync
    // barrier); read inside plain blocks.
    CachedBaselineFiles cachedBaselineFiles_;
    std::atomic<bool> removeAllDatabaseSubmitted_{false};
};

}  // namespace qm
