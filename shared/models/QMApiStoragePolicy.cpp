/*
 * Decodes one storage policy from PascalCase JSON through a table of keys and members. List texts
 * are stored unsplit.
 */
#include "shared/models/QMApiStoragePolicy.h"
#include "shared/models/QMRecord.h"

namespace qm {

template <>
struct QMRecordFields<QMApiStoragePolicy> {
    using P = QMApiStoragePolicy;
    // Only ExpirationDate may be null or missing, as its member is the sole optional.
    // "EncryptionOption" fills encryptionStatus; using the member's name as the key would make
    // decoding fail.
    static constexpr auto list = std::tuple{
        field("StoragePolicyId", &P::storagePolicyId),
        field("Users", &P::users),
        field("Paths", &P::paths),
        field("Processes", &P::processes),
        field("SerialNumber", &P::serialNumber),
        field("ActionId", &P::actionId),
        field("ExpirationDate", &P::expirationDate),
        field("LogAction", &P::logAction),
        field("DeviceType", &P::deviceType),
        field("PolicyType", &P::policyType),
        field("EncryptionOption", &P::encryptionStatus),
        field("PolicyName", &P::policyName),
        field("RemotePresence", &P::remotePresence),
    };
};

QMApiStoragePolicy QMApiStoragePolicy::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, QMApiStoragePolicy());
}

}  // namespace qm
