#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qm {

// One management server the computer may use; the lowest cost is preferred.
struct QMApiServer {
    std::string name;  // base address that request paths are appended to
    std::int64_t cost = 0;

    QMApiServer() = default;
    QMApiServer(std::string name, std::int64_t cost) : name(std::move(name)), cost(cost) {}

    bool operator==(const QMApiServer&) const = default;
};

// Both keys, "name" then "cost".
void to_json(nlohmann::ordered_json& json, const QMApiServer& server);

}  // namespace qm
