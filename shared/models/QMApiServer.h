#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qm {

class QMJSONObject;

// One management server the computer may use; the lowest cost is preferred.
struct QMApiServer {
    std::string name;  // base address that request paths are appended to
    std::int64_t cost = 0;

    QMApiServer() = default;
    QMApiServer(std::string name, std::int64_t cost) : name(std::move(name)), cost(cost) {}

    bool operator==(const QMApiServer&) const = default;

    static QMApiServer fromJSON(const QMJSONObject& json);
    // Both keys, "name" then "cost".
    nlohmann::ordered_json toJSON() const;
};

}  // namespace qm
