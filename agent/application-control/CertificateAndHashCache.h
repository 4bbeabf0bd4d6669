#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "shared/models/QMExecutableHashInfo.h"
#include "shared/models/QMHash.h"
#include "shared/stores/CachedBaselineFile.h"

namespace qm {

// Whether a CD hash's text is the zeros the platform gives every process
// without a code signature, which names no file. Asked on every launch, so
// it reads the text a word at a time.
inline bool isUnsignedProcessCDHash(std::string_view hexText) {
    static_assert(CDHash::hashSize == 40);
    if (hexText.size() != 40) return false;
    std::uint64_t differing = 0;
    for (std::size_t at = 0; at < 40; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, hexText.data() + at, sizeof word);
        differing |= word ^ 0x3030303030303030u;
    }
    return differing == 0;
}

class BaselineDB;
class BaselineInternalStorage;

// Which file is this: the MD5, SHA-256, CDHash and signing certificates of an
// executable, asked on every decision by every monitor and cached by path,
// since hashing and signature checks are the costliest step of a decision.
// The cache must never attach one file's identity to another:
//
// - A record is accepted by CDHash when the caller's (the kernel's, from the
//   message) equals the recorded one and is not the zeros every process
//   without a code signature carries.
// - Otherwise by MD5, but the MD5 of a large file covers only its head and
//   tail, so it is trusted only while the file's device, inode, size and
//   modification and change times are still those recorded with it; a record
//   without them is accepted by CDHash only.
// - Anything else, or a record without a SHA-256, is computed afresh and
//   recorded.
//
// Records are kept in memory (seeded from the baseline store, which the
// baseline scanner also fills) and written back in batches: with the record
// that makes 10,000 since the last save, or with the first record once 300
// seconds have passed; files under the temporary folders are never written.
class CertificateAndHashCache {
  public:
    static constexpr int64_t saveThreshold = 10'000;
    static constexpr std::chrono::seconds saveInterval{300};

    explicit CertificateAndHashCache(std::shared_ptr<Clock> clock = currentClock());
    CertificateAndHashCache(const CertificateAndHashCache&) = delete;
    CertificateAndHashCache& operator=(const CertificateAndHashCache&) = delete;
    ~CertificateAndHashCache();

    // Opens the baseline store and fills the cache from it; the completion
    // runs once, on a worker thread, with whether both succeeded. The cache
    // must outlive the completion.
    void loadBaselineStore(std::function<void(bool)> completion);

    // Replaces the cache with the store's content; throws what the store
    // throws.
    void loadBaselineCache();

    // Never fails: a file that cannot be read gives an empty MD5, no SHA-256
    // and no certificates. The answer's CDHash is always the caller's.
    QMExecutableHashInfo getExecutableHashInfo(const std::string& filePath, int64_t fileSize,
                                               const std::optional<CDHash>& cdHash,
                                               const std::optional<MD5Hash>& md5Hash);
    // The same with the caller's CDHash handed over: the answer takes it
    // without a copy.
    QMExecutableHashInfo getExecutableHashInfo(const std::string& filePath, int64_t fileSize,
                                               std::optional<CDHash>&& cdHash,
                                               const std::optional<MD5Hash>& md5Hash);
    // The same with the path's std::hash as the caller took it for its own
    // caches, the answer written over `answer` (every field of it): the
    // record is looked up without hashing the path again, and a decision
    // hashes straight into its own record instead of moving a whole identity
    // into it. `answer` must not be one of the arguments.
    void getExecutableHashInfo(QMExecutableHashInfo& answer, const std::string& filePath,
                               std::size_t pathHash, int64_t fileSize, std::optional<CDHash>&& cdHash,
                               const std::optional<MD5Hash>& md5Hash);
    // The same with the file's identity as the caller took it before it came
    // by `md5Hash` (as in the overload below).
    void getExecutableHashInfo(QMExecutableHashInfo& answer, const std::string& filePath,
                               std::size_t pathHash, int64_t fileSize, std::optional<CDHash>&& cdHash,
                               const std::optional<MD5Hash>& md5Hash,
                               const std::optional<BaselineFileIdentity>& identity);
    // The same for a file the decision opened: every digest is read through
    // `descriptor`, and the record is bound to `identity`, that descriptor's
    // fstat, never to what a look at the path finds. A code signature read
    // from another file than the descriptor's (the path changed meanwhile)
    // gives no certificates, and nothing is recorded.
    void getExecutableHashInfo(QMExecutableHashInfo& answer, const std::string& filePath,
                               std::size_t pathHash, int64_t fileSize, std::optional<CDHash>&& cdHash,
                               const std::optional<MD5Hash>& md5Hash, int descriptor,
                               const BaselineFileIdentity& identity);
    // The answer of the record of `filePath` alone, written over `answer`
    // (which then takes `cdHash`), when that record holds `cdHash` and was
    // taken of a file with `identity`; false, with both untouched, when there
    // is no such record. The file is not looked at.
    bool recordedExecutableHashInfo(QMExecutableHashInfo& answer, const std::string& filePath,
                                    std::size_t pathHash, std::optional<CDHash>& cdHash,
                                    const BaselineFileIdentity& identity);
    // The same, with the file's identity (none when it could not be read) as
    // the caller took it before it came by `md5Hash`: the file is not looked
    // at again for it.
    QMExecutableHashInfo getExecutableHashInfo(const std::string& filePath, int64_t fileSize,
                                               const std::optional<CDHash>& cdHash,
                                               const std::optional<MD5Hash>& md5Hash,
                                               const std::optional<BaselineFileIdentity>& identity);

    // Records since the last save.
    int64_t newDataCount() const { return newDataCount_.load(); }

    const std::shared_ptr<BaselineDB>& baselineDB() const { return baselineDBStorage_; }
    BaselineInternalStorage& baselineInternalStorage() const { return *baselineInternalStorage_; }

    // Returns once every record and save queued before it has reached the
    // store (or been dropped for want of one).
    void waitForSaves() const;

  private:
    QMExecutableHashInfo executableHashInfo(const std::string& filePath, std::size_t pathHash,
                                            int64_t fileSize, std::optional<CDHash> cdHash,
                                            const std::optional<MD5Hash>& md5Hash,
                                            const std::optional<BaselineFileIdentity>* knownIdentity);
    // `descriptor`: the caller's open of the file, or -1 to read it by path.
    void executableHashInfoInto(QMExecutableHashInfo& answer, const std::string& filePath,
                                std::size_t pathHash, int64_t fileSize, std::optional<CDHash> cdHash,
                                const std::optional<MD5Hash>& md5Hash,
                                const std::optional<BaselineFileIdentity>* knownIdentity,
                                int descriptor = -1);
    void recordNewData(const std::string& filePath, int64_t fileSize, const QMExecutableHashInfo& hashInfo,
                       const std::optional<BaselineFileIdentity>& identity);
    // Counts one record towards the next save, and saves when it is due.
    void countNewData();
    void saveCache();

    const std::shared_ptr<Clock> clock_;
    // Wall time in nanoseconds since the epoch.
    std::atomic<int64_t> nextSaveDateTime_;
    std::atomic<int64_t> newDataCount_{0};
    const std::shared_ptr<BaselineDB> baselineDBStorage_;
    const std::unique_ptr<BaselineInternalStorage> baselineInternalStorage_;
    const DispatchQueue dbSaveQueue_;
};

}  // namespace qm
