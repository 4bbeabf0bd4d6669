/*
 * Keeps file records and one shared certificate list in memory, with records pointing into the
 * list by position. A lookup finds and checks a record under the shared lock and resolves its
 * certificates there; only after that lock is released does settle drop a bad record or empty
 * everything. Writers hold the lock alone, so records and list are seen in step.
 */
#include "shared/stores/BaselineInternalStorage.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "shared/base/Logger.h"

namespace qm {

CachedBaselineFiles BaselineInternalStorage::cachedBaselineFiles() const {
    std::shared_lock guard(lock_);
    return cachedBaselineFiles_;
}

void BaselineInternalStorage::setCachedBaselineFiles(CachedBaselineFiles files) {
    {
        std::unique_lock guard(lock_);
        std::swap(cachedBaselineFiles_, files);
    }
    // The old content is freed here, outside the lock.
}

std::optional<BaselineInternalStorage::CachedFile> BaselineInternalStorage::cachedFile(
    const std::string& path) {
    return readCachedFile(path, [](const CachedBaselineFile& file, const CertificatesOf& certificates) {
        return CachedFile{file, certificates.copy()};
    });
}

std::vector<QMCertificateData> BaselineInternalStorage::CertificatesOf::copy() const {
    std::vector<QMCertificateData> certificates;
    copyInto(certificates);
    return certificates;
}

void BaselineInternalStorage::CertificatesOf::copyInto(std::vector<QMCertificateData>& certificates) const {
    certificates.clear();
    certificates.reserve(file_.certIndexes.size());
    // In a lookup, findLocked has already checked every index under the same lock, so the result
    // of nth is dereferenced without a test here.
    for (const int64_t index : file_.certIndexes)
        certificates.push_back(*certs_.nth(static_cast<std::size_t>(index)));
}

const CachedBaselineFile* BaselineInternalStorage::findLocked(const HashedPath& path,
                                                              Problem& problem) const {
    const auto held = cachedBaselineFiles_.files.find(path);
    if (held == cachedBaselineFiles_.files.end()) return nullptr;
    const CachedBaselineFile& file = held->second;
    if (!file.sha256Hash || file.sha256Hash->isEmpty()) {
        problem = Problem::noSHA256;
        return nullptr;
    }
    const std::size_t certificateCount = cachedBaselineFiles_.certs.size();
    // Checked on each lookup because copyInto relies on it. With one certificate held, indexes {0,
    // 5} pass at 0 and fail at 5, since 5 >= 1.
    for (const int64_t index : file.certIndexes) {
        if (index < 0 || static_cast<uint64_t>(index) >= certificateCount) {
            problem = Problem::corrupted;
            return nullptr;
        }
    }
    return &file;
}

// Both repairs take the lock alone, so this must run after the lookup has released its shared
// lock, or the thread would wait for itself.
void BaselineInternalStorage::settle(const std::string& path, Problem problem) {
    if (problem == Problem::noSHA256) {
        removeCachedFile(path);
    } else if (problem == Problem::corrupted) {
        // Lookups that find the fault while the reset is under way only miss.
        if (!removeAllDatabaseSubmitted_.exchange(true)) {
            Logger::shared()->error(
                "Baseline Internal Storage: Looks like cache database is corrupted. Resetting database.");
            resetCache();
        }
    }
}

void BaselineInternalStorage::cacheFile(const std::string& path, int64_t size,
                                        const QMExecutableHashInfo& hashInfo,
                                        std::optional<BaselineFileIdentity> identity) {
    CachedBaselineFile file{path,
                            size,
                            {},
                            hashInfo.md5Hash,
                            hashInfo.sha256Hash,
                            hashInfo.cdhash,
                            identity,
                            hashInfo.signatureIsValid,
                            hashInfo.chainReachesAnchor};
    const std::vector<QMCertificateData> none;
    const std::vector<QMCertificateData>& certificates =
        hashInfo.certificatesData ? *hashInfo.certificatesData : none;
    file.certIndexes.reserve(certificates.size());
    std::string key = path;
    std::unique_lock guard(lock_);
    auto& certs = cachedBaselineFiles_.certs;
    for (const QMCertificateData& certificate : certificates) {
        // A certificate already held gives its existing position: with A and B in the list, a file
        // signed by B and C gets {1, 2} and only C is added.
        const auto [position, added] = certs.insert(certificate);
        file.certIndexes.push_back(static_cast<int64_t>(position - certs.begin()));
    }
    cachedBaselineFiles_.files.insert_or_assign(std::move(key), std::move(file));
}

void BaselineInternalStorage::removeCachedFile(const std::string& path) {
    std::unique_lock guard(lock_);
    // The record's certificates stay in the list: other records may point at them, and taking one
    // out would shift the positions after it.
    cachedBaselineFiles_.files.erase(path);
}

void BaselineInternalStorage::resetCache() {
    // Declared outside the block so that the old content is freed after the lock is released.
    CachedBaselineFiles dropped;
    {
        std::unique_lock guard(lock_);
        std::swap(cachedBaselineFiles_, dropped);
        // Lowered under the same lock as the swap, so the flag stays up until the empty content is
        // in place.
        removeAllDatabaseSubmitted_.store(false);
    }
}

}  // namespace qm
