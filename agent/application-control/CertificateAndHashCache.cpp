#include "agent/application-control/CertificateAndHashCache.h"

#include <algorithm>
#include <utility>

#include "agent/endpoint-security/QMUserWorkLanes.h"
#include "platform/defaults/QMPropertyListReader.h"
#include "shared/base/GlobalConfig.h"
#include "shared/base/Logger.h"
#include "shared/files/CertificateUtils.h"
#include "shared/files/HashError.h"
#include "shared/files/HashUtils.h"
#include "shared/stores/BaselineDB.h"
#include "shared/stores/BaselineInternalStorage.h"
#include "shared/stores/BaselineStorage.h"

namespace qm {

namespace {

// The record's answer written straight into the caller's identity: every
// move of a whole identity on the way out would cost one per digest.
template <class Certificates>
void answerFromRecord(QMExecutableHashInfo& into, const CachedBaselineFile& record,
                      const Certificates& certificates, std::optional<CDHash>& cdHash) {
    into.md5Hash = record.md5Hash;
    into.sha256Hash = record.sha256Hash;
    into.cdhash = std::move(cdHash);
    into.qmHash.reset();
    if (!into.certificatesData) into.certificatesData.emplace();
    certificates.copyInto(*into.certificatesData);
    into.signatureIsValid = record.signatureIsValid;
    into.chainReachesAnchor = record.chainReachesAnchor;
}

int64_t wallNanoseconds(const Clock& clock) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
}

constexpr int64_t saveIntervalNanoseconds =
    std::chrono::duration_cast<std::chrono::nanoseconds>(CertificateAndHashCache::saveInterval).count();

bool isUnderTemporaryFolder(const std::string& path) {
    for (const std::string& folder : GlobalConfig::temporaryFolders())
        if (path.starts_with(folder)) return true;
    return false;
}

bool sameHash(const std::optional<MD5Hash>& a, const std::optional<MD5Hash>& b) {
    if (!a || !b) return !a && !b;
    return a->container() == b->container();
}

// The identity a record gives, with the caller's CDHash.
QMExecutableHashInfo answerOf(std::optional<MD5Hash> md5, std::optional<SHA256Hash> sha256,
                              std::optional<CDHash> cdHash, std::vector<QMCertificateData> certificates,
                              const CachedBaselineFile& record) {
    QMExecutableHashInfo answer(std::move(md5), std::move(sha256), std::move(cdHash), std::nullopt,
                                std::move(certificates));
    answer.signatureIsValid = record.signatureIsValid;
    answer.chainReachesAnchor = record.chainReachesAnchor;
    return answer;
}

}  // namespace

CertificateAndHashCache::CertificateAndHashCache(std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)),
      nextSaveDateTime_(wallNanoseconds(*clock_) + saveIntervalNanoseconds),
      baselineDBStorage_(std::make_shared<BaselineDB>()),
      baselineInternalStorage_(std::make_unique<BaselineInternalStorage>()),
      dbSaveQueue_("com.quillmark.agent.certificates-and-hashes.db-save-queue", DispatchQueue::Kind::serial,
                   QualityOfService::defaultClass) {}

CertificateAndHashCache::~CertificateAndHashCache() {
    dbSaveQueue_.sync([] {});
}

void CertificateAndHashCache::loadBaselineStore(std::function<void(bool)> completion) {
    baselineDBStorage_->loadBaselineStore([this, completion = std::move(completion)](bool success) {
        if (!success) {
            completion(false);
            return;
        }
        Logger::shared()->info("Certificate Cache: Fetching cache storage...");
        try {
            loadBaselineCache();
        } catch (const std::exception& error) {
            Logger::shared()->error(std::string("Certificate Cache: Error fetching cache storage. ") +
                                    error.what() + ". Exiting...");
            completion(false);
            return;
        }
        nextSaveDateTime_.store(wallNanoseconds(*clock_) + saveIntervalNanoseconds);
        completion(true);
    });
}

void CertificateAndHashCache::loadBaselineCache() {
    baselineInternalStorage_->setCachedBaselineFiles(baselineDBStorage_->fetchBaseline());
}

QMExecutableHashInfo CertificateAndHashCache::getExecutableHashInfo(const std::string& filePath,
                                                                    int64_t fileSize,
                                                                    const std::optional<CDHash>& cdHash,
                                                                    const std::optional<MD5Hash>& md5Hash) {
    return executableHashInfo(filePath, std::hash<std::string>{}(filePath), fileSize, cdHash, md5Hash,
                              nullptr);
}

QMExecutableHashInfo CertificateAndHashCache::getExecutableHashInfo(const std::string& filePath,
                                                                    int64_t fileSize,
                                                                    std::optional<CDHash>&& cdHash,
                                                                    const std::optional<MD5Hash>& md5Hash) {
    return executableHashInfo(filePath, std::hash<std::string>{}(filePath), fileSize, std::move(cdHash),
                              md5Hash, nullptr);
}

void CertificateAndHashCache::getExecutableHashInfo(QMExecutableHashInfo& answer, const std::string& filePath,
                                                    std::size_t pathHash, int64_t fileSize,
                                                    std::optional<CDHash>&& cdHash,
                                                    const std::optional<MD5Hash>& md5Hash) {
    executableHashInfoInto(answer, filePath, pathHash, fileSize, std::move(cdHash), md5Hash, nullptr);
}

void CertificateAndHashCache::getExecutableHashInfo(QMExecutableHashInfo& answer, const std::string& filePath,
                                                    std::size_t pathHash, int64_t fileSize,
                                                    std::optional<CDHash>&& cdHash,
                                                    const std::optional<MD5Hash>& md5Hash,
                                                    const std::optional<BaselineFileIdentity>& identity) {
    executableHashInfoInto(answer, filePath, pathHash, fileSize, std::move(cdHash), md5Hash, &identity);
}

void CertificateAndHashCache::getExecutableHashInfo(QMExecutableHashInfo& answer, const std::string& filePath,
                                                    std::size_t pathHash, int64_t fileSize,
                                                    std::optional<CDHash>&& cdHash,
                                                    const std::optional<MD5Hash>& md5Hash, int descriptor,
                                                    const BaselineFileIdentity& identity) {
    const std::optional<BaselineFileIdentity> known = identity;
    executableHashInfoInto(answer, filePath, pathHash, fileSize, std::move(cdHash), md5Hash, &known,
                           descriptor);
}

QMExecutableHashInfo CertificateAndHashCache::getExecutableHashInfo(
    const std::string& filePath, int64_t fileSize, const std::optional<CDHash>& cdHash,
    const std::optional<MD5Hash>& md5Hash, const std::optional<BaselineFileIdentity>& identity) {
    return executableHashInfo(filePath, std::hash<std::string>{}(filePath), fileSize, cdHash, md5Hash,
                              &identity);
}

QMExecutableHashInfo CertificateAndHashCache::executableHashInfo(
    const std::string& filePath, std::size_t pathHash, int64_t fileSize, std::optional<CDHash> cdHash,
    const std::optional<MD5Hash>& md5Hash, const std::optional<BaselineFileIdentity>* knownIdentity) {
    QMExecutableHashInfo answer;
    executableHashInfoInto(answer, filePath, pathHash, fileSize, std::move(cdHash), md5Hash, knownIdentity);
    return answer;
}

bool CertificateAndHashCache::recordedExecutableHashInfo(QMExecutableHashInfo& answer,
                                                         const std::string& filePath, std::size_t pathHash,
                                                         std::optional<CDHash>& cdHash,
                                                         const BaselineFileIdentity& identity) {
    if (!cdHash || baselineInternalStorage_->isResetPending()) return false;
    bool answered = false;
    baselineInternalStorage_->readCachedFile(filePath, pathHash,
                                             [&](const CachedBaselineFile& record, const auto& certificates) {
                                                 if (record.identity != identity || !record.cdHash ||
                                                     cdHash->container() != record.cdHash->container())
                                                     return false;
                                                 answerFromRecord(answer, record, certificates, cdHash);
                                                 answered = true;
                                                 return true;
                                             });
    return answered;
}

void CertificateAndHashCache::executableHashInfoInto(QMExecutableHashInfo& into, const std::string& filePath,
                                                     std::size_t pathHash, int64_t fileSize,
                                                     std::optional<CDHash> cdHash,
                                                     const std::optional<MD5Hash>& md5Hash,
                                                     const std::optional<BaselineFileIdentity>* knownIdentity,
                                                     int descriptor) {
    // The CDHash moves into the answer at the end: whether there was one is
    // asked of this, never of the moved-from value.
    const bool hasCDHash = cdHash.has_value();
    // The platform gives a process without a code signature a CD hash of
    // zeros, which every unsigned file shares: no record is accepted by it.
    const bool acceptsByCDHash = hasCDHash && !isUnsignedProcessCDHash(cdHash->hexStr());
    // No digest the decision waits for reads more than this of the file.
    constexpr auto limit = static_cast<uint64_t>(HashUtils::decisionHashLimit);
    const bool opened = descriptor >= 0;
    const auto readMD5 = [&] {
        return opened ? HashUtils::md5OfOpened(descriptor, fileSize, limit)
                      : HashUtils::md5(filePath, fileSize, limit);
    };
    // Each taken at most once per call, and only when needed.
    std::optional<MD5Hash> currentMD5 = md5Hash;
    bool md5Known = md5Hash.has_value();
    const auto md5 = [&]() -> const std::optional<MD5Hash>& {
        if (!md5Known) {
            if (auto text = readMD5()) currentMD5 = MD5Hash::fromHexStrWithoutSizeCheck(std::move(*text));
            md5Known = true;
        }
        return currentMD5;
    };
    std::optional<BaselineFileIdentity> identity = knownIdentity ? *knownIdentity : std::nullopt;
    bool identityKnown = knownIdentity != nullptr;
    // Taken before any content is read, so a change during the hashing leaves
    // a record whose identity no longer matches.
    const auto currentIdentity = [&]() -> const std::optional<BaselineFileIdentity>& {
        if (!identityKnown) {
            identity = BaselineFileIdentity::of(filePath);
            identityKnown = true;
        }
        return identity;
    };

    if (!baselineInternalStorage_->isResetPending()) {
        // A record whose CDHash is the caller's answers as it is stored; any
        // other is taken out whole, since judging it by MD5 may read the
        // file, which must not happen under the storage's lock.
        // The answer is written where the caller keeps it, every field set and
        // its digests copied straight into their places: every move of a
        // whole identity on the way out would cost one per digest.
        bool answered = false;
        auto found = baselineInternalStorage_->readCachedFile(
            filePath, pathHash,
            [&](const CachedBaselineFile& record,
                const auto& certificates) -> std::optional<BaselineInternalStorage::CachedFile> {
                if (acceptsByCDHash && record.cdHash && cdHash->container() == record.cdHash->container()) {
                    answerFromRecord(into, record, certificates, cdHash);
                    answered = true;
                    return std::nullopt;
                }
                return BaselineInternalStorage::CachedFile{record, certificates.copy()};
            });
        if (answered) return;
        if (found && *found) {
            auto& cached = **found;
            CachedBaselineFile& record = cached.file;  // a copy of our own: its parts move out
            const bool byMD5 =
                record.identity && currentIdentity() == record.identity && sameHash(record.md5Hash, md5());
            if (byMD5 && record.sha256Hash && !record.sha256Hash->isEmpty()) {
                QMExecutableHashInfo answer =
                    answerOf(std::move(record.md5Hash), std::move(record.sha256Hash), std::move(cdHash),
                             std::move(cached.certificates), record);
                // The record takes the caller's CDHash, or loses its own. When
                // it already holds all of this, only the count moves: rewriting
                // it would lock out every reader for an identical record.
                if (!hasCDHash && !record.cdHash && record.size == fileSize)
                    countNewData();
                else
                    recordNewData(filePath, fileSize, answer, record.identity);
                into = std::move(answer);
                return;
            }
        }
    }

    // A miss: everything computed afresh, in one read pass where both digests
    // are wanted.
    currentIdentity();
    QMExecutableHashInfo answer;
    // A large file's read goes on the lane of the user whose decision this
    // is. When his lane cannot read it in time, the file is judged as one
    // beyond the limit, and nothing of it is recorded: once the lane is
    // free the file is read whole. A file beyond the limit takes no place on
    // a lane: its digest is refused before a byte of it is read.
    const auto size = static_cast<uint64_t>(std::max<int64_t>(fileSize, 0));
    QMUserWorkLanes::Decision* const decision = QMUserWorkLanes::Decision::current();
    std::optional<QMUserWorkLanes::Slot> slot =
        decision ? decision->enterHeavyWork(size > limit ? 0 : size) : std::nullopt;
    const bool inTime = !decision || slot.has_value();
    // A file beyond the limit is judged as one whose SHA-256 cannot be had:
    // no rule by that hash can match it, and the other rules still decide.
    try {
        if (!inTime) {
            md5();
        } else if (md5Known) {
            if (auto sha = opened ? HashUtils::sha256OfOpened(descriptor, filePath, limit)
                                  : HashUtils::sha256(filePath, limit))
                answer.sha256Hash = SHA256Hash::fromHexStrWithoutSizeCheck(*sha);
        } else {
            md5Known = true;
            HashUtils::FileHashes hashes =
                opened ? HashUtils::md5AndSha256OfOpened(descriptor, filePath, fileSize, limit)
                       : HashUtils::md5AndSha256(filePath, fileSize, limit);
            if (hashes.md5) currentMD5 = MD5Hash::fromHexStrWithoutSizeCheck(std::move(*hashes.md5));
            if (hashes.sha256)
                answer.sha256Hash = SHA256Hash::fromHexStrWithoutSizeCheck(std::move(*hashes.sha256));
        }
    } catch (const HashError& error) {
        Logger::shared()->error("Certificate Cache: Cannot get SHA256 hash. " + error.description());
        // The MD5 of a file that large covers only its head and tail: it
        // still identifies the file for the caches, at a bounded cost.
        if (error.errorCase() == HashError::Case::fileTooLarge && !currentMD5) {
            if (auto text = readMD5()) currentMD5 = MD5Hash::fromHexStrWithoutSizeCheck(std::move(*text));
        }
    }
    // The slot measures the digests' read alone; the signature check takes
    // a place of its own on the lane.
    if (slot) slot->leave();
    answer.md5Hash = currentMD5.value_or(MD5Hash());
    // A bundle's list refused because reads side by side held the room it
    // needed says nothing of the bundle: its signature is judged invalid for
    // this request, and not recorded as such.
    const std::size_t refusalsBefore = propertylist::SharedReadBudget::refusalsOnThisThread();
    CertificateUtils::SigningInfo signing =
        opened ? CertificateUtils::getSigningInfoOfOpened(descriptor, filePath, hasCDHash)
               : CertificateUtils::getSigningInfo(filePath, hasCDHash);
    // The files the signature binds beside the program (its Info.plist, its
    // resources) are still found from the path: when the path no longer
    // names the opened file, they may be another bundle's, which vouch for
    // nothing here.
    const bool signingOfOpened = !opened || BaselineFileIdentity::of(filePath) == identity;
    if (!signingOfOpened) signing = {};
    const bool listHadRoom = propertylist::SharedReadBudget::refusalsOnThisThread() == refusalsBefore;
    if (!listHadRoom && decision) decision->noteListRefusedForRoom();
    answer.cdhash = hasCDHash ? std::move(cdHash) : std::move(signing.cdHash);
    answer.certificatesData = std::move(signing.certificates);
    answer.signatureIsValid = signing.signatureIsValid;
    answer.chainReachesAnchor = signing.chainReachesAnchor;
    if (inTime && listHadRoom && signingOfOpened && !(decision && decision->isJudgedOnAShortage()))
        recordNewData(filePath, fileSize, answer, identity);
    into = std::move(answer);
}

void CertificateAndHashCache::recordNewData(const std::string& filePath, int64_t fileSize,
                                            const QMExecutableHashInfo& hashInfo,
                                            const std::optional<BaselineFileIdentity>& identity) {
    baselineInternalStorage_->cacheFile(filePath, fileSize, hashInfo, identity);
    countNewData();
}

void CertificateAndHashCache::countNewData() {
    const int64_t previous = newDataCount_.fetch_add(1);
    const int64_t now = wallNanoseconds(*clock_);
    if (previous != saveThreshold - 1 && nextSaveDateTime_.load() >= now) return;
    newDataCount_.exchange(0);
    nextSaveDateTime_.store(now + saveIntervalNanoseconds);
    saveCache();
}

void CertificateAndHashCache::saveCache() {
    dbSaveQueue_.async([this] {
        CachedBaselineFiles content = baselineInternalStorage_->cachedBaselineFiles();
        std::erase_if(content.files, [](const auto& entry) { return isUnderTemporaryFolder(entry.first); });
        if (const auto storage = baselineDBStorage_->baselineStorage())
            storage->appendFiles(std::move(content), {});
    });
}

void CertificateAndHashCache::waitForSaves() const {
    baselineInternalStorage_->waitForQueuedChanges();
    dbSaveQueue_.sync([] {});
    if (const auto storage = baselineDBStorage_->baselineStorage())
        storage->waitUntilAllOperationsAreFinished();
}

}  // namespace qm
