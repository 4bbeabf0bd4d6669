/*
 * Reads an authorization host from JSON through a table of keys and public members.
 */
#include "shared/models/QMAuthorizationHosts.h"

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMRecord.h"

namespace qm {

template <>
struct QMRecordFields<QMAuthorizationHosts> {
    using H = QMAuthorizationHosts;
    // A member added to the struct is not read until it has an entry here; it would otherwise keep
    // its default without any error.
    static constexpr auto list = std::tuple{
        field("authorizationHostId", &H::authorizationHostId),
        field("host", &H::host),
        field("keyword", &H::keyword),
        field("appliesToId", &H::appliesToId),
        field("appliesToType", &H::appliesToType),
        field("appliesToDisplayName", &H::appliesToDisplayName),
        field("deleted", &H::deleted),
        field("createdDate", &H::createdDate),
    };
};

// Decoding starts from a default host, with a type of 0 and not deleted.
QMAuthorizationHosts QMAuthorizationHosts::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, QMAuthorizationHosts());
}

}  // namespace qm
