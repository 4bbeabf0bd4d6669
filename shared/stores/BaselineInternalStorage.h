#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "shared/foundation/StripedRWLock.h"
#include "shared/models/QMExecutableHashInfo.h"
#include "shared/stores/CachedBaselineFile.h"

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

    // A found record's certificates, in the record's order; only valid
    // inside the read below.
    class CertificatesOf {
      public:
        CertificatesOf(const CachedBaselineFile& file, const CachedCertificates& certs)
            : file_(file), certs_(certs) {}
        std::vector<QMCertificateData> copy() const;
        // The same written over `certificates`, whose room is reused.
        void copyInto(std::vector<QMCertificateData>& certificates) const;

      private:
        const CachedBaselineFile& file_;
        const CachedCertificates& certs_;
    };
    // The same lookup, without copying the record: `read(record,
    // certificates)` runs under the shared lock on the record as stored, and
    // its result is the answer. It must be quick and must not call into this
    // storage.
    template <class Read>
    auto readCachedFile(const std::string& path, Read&& read)
        -> std::optional<std::invoke_result_t<Read&, const CachedBaselineFile&, const CertificatesOf&>> {
        return readCachedFile(path, std::hash<std::string>{}(path), std::forward<Read>(read));
    }
    // The same with the path's std::hash as the caller took it.
    template <class Read>
    auto readCachedFile(const std::string& path, std::size_t pathHash, Read&& read)
        -> std::optional<std::invoke_result_t<Read&, const CachedBaselineFile&, const CertificatesOf&>> {
        Problem problem = Problem::none;
        {
            std::shared_lock guard(lock_);
            if (const CachedBaselineFile* file = findLocked(HashedPath{path, pathHash}, problem))
                return read(*file, CertificatesOf(*file, cachedBaselineFiles_.certs));
        }
        settle(path, problem);
        return std::nullopt;
    }

    // Records the file (adding certificates not held yet).
    void cacheFile(const std::string& path, int64_t size, const QMExecutableHashInfo& hashInfo,
                   std::optional<BaselineFileIdentity> identity);

    // Whether a reset of the whole cache is under way.
    bool isResetPending() const { return removeAllDatabaseSubmitted_.load(); }

    // Returns once every change made before it is in place: at once, since
    // changes are made in place; kept for callers that wait for them.
    void waitForQueuedChanges() const {}

  private:
    enum class Problem { none, noSHA256, corrupted };
    // The usable record of `path`, or none with what is wrong with it.
    const CachedBaselineFile* findLocked(const HashedPath& path, Problem& problem) const;
    // Mends what a lookup found wrong: outside the lock.
    void settle(const std::string& path, Problem problem);
    void removeCachedFile(const std::string& path);
    void resetCache();

    // Striped, since every decision on every thread reads it.
    mutable StripedRWLock lock_;
    CachedBaselineFiles cachedBaselineFiles_;  // guarded by lock_
    std::atomic<bool> removeAllDatabaseSubmitted_{false};
};

}  // namespace qm
