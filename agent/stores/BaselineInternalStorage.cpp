/*
 * Keeps file records and one shared certificate list in memory behind a concurrent queue: reads
 * run side by side, while changes run as barriers that have the queue to themselves. Records hold
 * indexes into the certificate list, which cachedFile resolves within a single read block.
 * cacheFile and the repairs started by cachedFile are queued and may finish after the call
 * returns; setCachedBaselineFiles and waitForQueuedChanges block until their barrier has run.
 * removeCachedFile and resetCache do no locking themselves, so they must be called from a barrier.
 */
#include "agent/stores/BaselineInternalStorage.h"

#include "agent/core/Logger.h"

namespace qm {

BaselineInternalStorage::BaselineInternalStorage()
    : filesQueue_("com.quillmark.agent.baseline-cache-manager.files-queue", DispatchQueue::Kind::concurrent) {
}

BaselineInternalStorage::~BaselineInternalStorage() {
    // Queued barriers use this, so they have to finish before the members are destroyed.
    waitForQueuedChanges();
}

CachedBaselineFiles BaselineInternalStorage::cachedBaselineFiles() const {
    return filesQueue_.sync([this] { return cachedBaselineFiles_; });
}

void BaselineInternalStorage::setCachedBaselineFiles(CachedBaselineFiles files) {
    filesQueue_.syncBarrier([&] { cachedBaselineFiles_ = std::move(files); });
}

std::optional<BaselineInternalStorage::CachedFile> BaselineInternalStorage::cachedFile(
    const std::string& path) {
    enum class Problem { none, noSHA256, corrupted };
    // Set inside the read block and acted on after it: a shared read must not change the content,
    // so the repair is left to a barrier of its own.
    Problem problem = Problem::none;
    auto found = filesQueue_.sync([&]() -> std::optional<CachedFile> {
        const auto held = cachedBaselineFiles_.files.find(path);
        if (held == cachedBaselineFiles_.files.end()) return std::nullopt;
        const CachedBaselineFile& file = held->second;
        if (!file.sha256Hash || file.sha256Hash->isEmpty()) {
            problem = Problem::noSHA256;
            return std::nullopt;
        }
        CachedFile result{file, {}};
        result.certificates.reserve(file.certIndexes.size());
        const auto& certs = cachedBaselineFiles_.certs;
        for (const int64_t index : file.certIndexes) {
            // With 3 certificates, indexes 0 to 2 pass, while -1 and 3 mark the cache as
            // corrupted. One bad index gives up the whole record, even when earlier ones resolved.
            if (index < 0 || static_cast<uint64_t>(index) >= certs.size()) {
                problem = Problem::corrupted;
                return std::nullopt;
            }
            result.certificates.push_back(*certs.nth(static_cast<std::size_t>(index)));
        }
        return result;
    });
    if (problem == Problem::noSHA256) {
        // path is captured by value, since the caller's string may be gone when the block runs.
        filesQueue_.asyncBarrier([this, path] { removeCachedFile(path); });
    } else if (problem == Problem::corrupted) {
        // Lookups that find the fault before the reset has run only miss.
        if (!removeAllDatabaseSubmitted_.exchange(true)) {
            Logger::shared()->error(
                "Baseline Internal Storage: Looks like cache database is corrupted. Resetting database.");
            filesQueue_.asyncBarrier([this] { resetCache(); });
        }
    }
    return found;
}

void BaselineInternalStorage::cacheFile(const std::string& path, int64_t size,
                                        const QMExecutableHashInfo& hashInfo,
                                        std::optional<BaselineFileIdentity> identity) {
    // Built without certificate indexes, since these depend on the certificate list as it stands
    // when the barrier runs.
    CachedBaselineFile file{path,
                            size,
                            {},
                            hashInfo.md5Hash,
                            hashInfo.sha256Hash,
                            hashInfo.cdhash,
                            identity,
                            hashInfo.signatureIsValid,
                            hashInfo.chainReachesAnchor};
    std::vector<QMCertificateData> certificates =
        hashInfo.certificatesData.value_or(std::vector<QMCertificateData>());
    filesQueue_.asyncBarrier(
        [this, file = std::move(file), certificates = std::move(certificates)]() mutable {
            auto& certs = cachedBaselineFiles_.certs;
            file.certIndexes.reserve(certificates.size());
            for (QMCertificateData& certificate : certificates) {
                // A certificate already held yields its existing position, so files signed alike
                // share entries. The stored indexes are right only as long as entries keep their
                // positions in certs.
                const auto [position, added] = certs.insert(std::move(certificate));
                file.certIndexes.push_back(static_cast<int64_t>(position - certs.begin()));
            }
            // The key is a copy because file, and its path with it, is moved into the map by the
            // next call, which replaces a record already held for that path.
            std::string key = file.path;
            cachedBaselineFiles_.files.insert_or_assign(std::move(key), std::move(file));
        });
}

void BaselineInternalStorage::removeCachedFile(const std::string& path) {
    cachedBaselineFiles_.files.erase(path);
}

void BaselineInternalStorage::resetCache() {
    // Records and certificates go in the same barrier; records left alone would point outside the
    // emptied list.
    cachedBaselineFiles_.files.clear();
    cachedBaselineFiles_.certs.clear();
    // Cleared after the content, so that a fault found later can queue a new reset.
    removeAllDatabaseSubmitted_.store(false);
}

void BaselineInternalStorage::waitForQueuedChanges() const {
    filesQueue_.syncBarrier([] {});
}

}  // namespace qm
