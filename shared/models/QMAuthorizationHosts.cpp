#include "shared/models/QMAuthorizationHosts.h"

#include "shared/foundation/QMJSONDecoding.h"

namespace qm {

QMAuthorizationHosts QMAuthorizationHosts::fromJSON(const QMJSONObject& json) {
    QMAuthorizationHosts hosts;
    hosts.authorizationHostId = json.required<std::string>("authorizationHostId");
    hosts.host = json.required<std::string>("host");
    hosts.keyword = json.required<std::string>("keyword");
    hosts.appliesToId = json.required<std::string>("appliesToId");
    hosts.appliesToType = json.required<std::int64_t>("appliesToType");
    hosts.appliesToDisplayName = json.optional<std::string>("appliesToDisplayName");
    hosts.deleted = json.required<bool>("deleted");
    hosts.createdDate = json.required<std::string>("createdDate");
    return hosts;
}

}  // namespace qm
