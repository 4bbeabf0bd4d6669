#include "shared/policy/PolicyApplicationInfo.h"

#include <tuple>
#include <utility>

#include "shared/models/QMRecord.h"

namespace qm {

PolicyApplicationInfo PolicyApplicationInfo::of(const QMProcessEvent& event) {
    return of(event, event.executableHashInfo());
}

PolicyApplicationInfo PolicyApplicationInfo::of(const QMProcessEvent& event, QMExecutableHashInfo identity) {
    PolicyApplicationInfo info;
    info.bundlePath = event.bundlePath();
    info.path = event.path();
    info.username = event.username();
    info.launchingProcessPath = event.launchingProcessPath();
    info.launchingProcessBundlePath = event.launchingProcessBundlePath();
    info.installedBy = event.installedBy();
    info.fileSize = event.fileSize();
    info.driveType = event.fileDeviceType();
    info.isNetwork = event.isNetwork();
    info.executableHashInfo = std::move(identity);
    return info;
}

PolicyApplicationInfo PolicyApplicationInfo::lentBy(QMProcessEvent& event, QMExecutableHashInfo identity) {
    // Each field is moved straight into place, never assigned over a default.
    return PolicyApplicationInfo{.bundlePath = event.takeBundlePath(),
                                 .path = event.takePath(),
                                 .username = event.takeUsername(),
                                 .launchingProcessPath = event.takeLaunchingProcessPath(),
                                 .launchingProcessBundlePath = event.takeLaunchingProcessBundlePath(),
                                 .installedBy = event.takeInstalledBy(),
                                 .fileSize = event.fileSize(),
                                 .driveType = event.takeFileDeviceType(),
                                 .isNetwork = event.isNetwork(),
                                 .executableHashInfo = std::move(identity),
                                 .pathHash = std::nullopt};
}

void PolicyApplicationInfo::giveBack(QMProcessEvent& event) {
    event.setBundlePath(std::move(bundlePath));
    event.setPath(std::move(path));
    event.setUsername(std::move(username));
    event.setLaunchingProcessPath(std::move(launchingProcessPath));
    event.setLaunchingProcessBundlePath(std::move(launchingProcessBundlePath));
    event.setInstalledBy(std::move(installedBy));
    event.setFileDeviceType(std::move(driveType));
}

namespace {

// An optional value goes into the hash behind a one-byte marker, so that none
// and a present empty value hash apart.
constexpr uint8_t absentMarker = 0;
constexpr uint8_t presentMarker = 1;

template <class T>
size_t markedHash(const std::optional<T>& value) {
    QMHasher hasher;
    if (!value) return hasher.add(absentMarker).value();
    return hasher.add(presentMarker).add(*value).value();
}

// The identity goes into the hash by its digests and CD hash alone. The
// decision cache hashes a key on every launch, twice (its shard, then its
// bucket), and a whole identity would also fold every certificate subject;
// equal identities share these texts, so the hash still follows equality.
// The CD hash stays in: a file the agent cannot read has no digests, and the
// programs launched from one such path differ by their CD hash alone. A
// SHA-256 of the content, when there is one, already tells contents apart:
// the MD5 and CD hash of the same content add nothing to the spread but
// bytes to hash, and equal identities always take the same branch. Of the
// SHA-256 its first sixteen digits are hashed: 64 bits of a cryptographic
// digest spread keys as well as all of them, which a key's hash cannot
// hold more of anyway.
size_t presentIdentityDigestsHash(const QMExecutableHashInfo& identity) {
    QMHasher hasher;
    if (identity.sha256Hash && !identity.sha256Hash->isEmpty())
        return hasher.add(presentMarker).add(identity.sha256Hash->hexStr().substr(0, 16)).value();
    return hasher.add(presentMarker).add(identity.md5Hash).add(identity.cdhash).value();
}

size_t identityDigestsHash(const std::optional<QMExecutableHashInfo>& identity) {
    if (!identity) return QMHasher().add(absentMarker).value();
    return presentIdentityDigestsHash(*identity);
}

// The key's hash with the path's hash as taken: recordHash's sum over the
// listed fields.
size_t keyHash(std::size_t pathHash, std::string_view username, std::string_view launchingProcessPath,
               const std::optional<std::string>& driveType, std::size_t identityHash) {
    return QMHasher()
        .addHash(pathHash)
        .add(username)
        .add(launchingProcessPath)
        .add(static_cast<std::uint64_t>(markedHash(driveType)))
        .add(static_cast<std::uint64_t>(identityHash))
        .value();
}

// The identity's equality, field for field as its own, with the tests that
// read no digest first: which fields are present and how many certificates
// there are, so that keys of one path and user that differ there are told
// apart without comparing a digest. `absentListIsEmpty` reads a missing
// certificate list as an empty one.
bool sameIdentity(const QMExecutableHashInfo& a, const QMExecutableHashInfo& b, bool absentListIsEmpty) {
    if (a.md5Hash.has_value() != b.md5Hash.has_value() ||
        a.sha256Hash.has_value() != b.sha256Hash.has_value() ||
        a.cdhash.has_value() != b.cdhash.has_value() || a.qmHash.has_value() != b.qmHash.has_value())
        return false;
    const auto count = [](const QMExecutableHashInfo& identity) {
        return identity.certificatesData ? identity.certificatesData->size() : 0;
    };
    if (!absentListIsEmpty && a.certificatesData.has_value() != b.certificatesData.has_value()) return false;
    if (count(a) != count(b)) return false;
    if (!(a.sha256Hash == b.sha256Hash && a.cdhash == b.cdhash && a.md5Hash == b.md5Hash &&
          a.qmHash == b.qmHash))
        return false;
    return count(a) == 0 || *a.certificatesData == *b.certificatesData;
}

}  // namespace

template <>
struct QMRecordFields<PolicyApplicationInfo> {
    using F = PolicyApplicationInfo;
    static constexpr auto marked = [](const auto& value) { return markedHash(value); };
    static constexpr auto list = std::tuple{
        field(&F::path),
        field(&F::username),
        field(&F::launchingProcessPath),
        field(&F::driveType).comparedBy(std::equal_to<std::optional<std::string>>{}, marked),
        field(&F::executableHashInfo)
            .comparedBy(std::equal_to<std::optional<QMExecutableHashInfo>>{}, identityDigestsHash),
    };
};

bool PolicyApplicationInfo::operator==(const PolicyApplicationInfo& other) const {
    return recordEqual(*this, other);
}

size_t PolicyApplicationInfo::hashValue() const {
    if (!pathHash) return recordHash(*this);
    return keyHash(*pathHash, username, launchingProcessPath, driveType,
                   identityDigestsHash(executableHashInfo));
}

namespace {

// Field by field as recordEqual compares them, in the same order.
bool probeFinds(const PolicyApplicationInfo& key, const PolicyApplicationInfo::Probe& probe,
                bool absentListIsEmpty) {
    return key.path == probe.path && key.username == probe.username &&
           key.launchingProcessPath == probe.launchingProcessPath && key.driveType == probe.driveType &&
           key.executableHashInfo && sameIdentity(*key.executableHashInfo, probe.identity, absentListIsEmpty);
}

}  // namespace

bool PolicyApplicationInfo::operator==(const Probe& probe) const {
    return probeFinds(*this, probe, false);
}

bool PolicyApplicationInfo::readsAlike(const Probe& probe) const {
    return probeFinds(*this, probe, true);
}

bool PolicyApplicationInfo::readsAlike(const PolicyApplicationInfo& other) const {
    if (path != other.path || username != other.username ||
        launchingProcessPath != other.launchingProcessPath || driveType != other.driveType ||
        executableHashInfo.has_value() != other.executableHashInfo.has_value())
        return false;
    return !executableHashInfo || sameIdentity(*executableHashInfo, *other.executableHashInfo, true);
}

size_t PolicyApplicationInfo::Probe::hashValue() const {
    return keyHash(pathHash, username, launchingProcessPath, driveType, presentIdentityDigestsHash(identity));
}

std::string PolicyApplicationInfo::description() const {
    return "path: " + path + ", bundle: " + bundlePath + ", username: " + username +
           ", launching process path: " + launchingProcessPath + ", fileSize: " + std::to_string(fileSize) +
           " executable info: " +
           (executableHashInfo ? executableHashInfo->description() : std::string("none"));
}

}  // namespace qm
