#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qm {

class QMJSONObject;

// One network access control authorization host of the computer.
struct QMAuthorizationHosts {
    std::string authorizationHostId;
    std::string host;
    std::string keyword;
    std::string appliesToId;
    std::int64_t appliesToType = 0;  // a plain number, deliberately not an enumeration
    std::optional<std::string> appliesToDisplayName;
    bool deleted = false;
    std::string createdDate;  // the server's text, not interpreted

    static QMAuthorizationHosts fromJSON(const QMJSONObject& json);
};

}  // namespace qm
