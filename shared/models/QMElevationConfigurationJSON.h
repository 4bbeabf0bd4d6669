#pragma once

#include <cstdint>
#include <string>

namespace qm {

// The elevation rules as the server sends them: a version and the rules
// document itself as JSON text. Holders compare versions themselves.
struct QMElevationConfigurationJSON {
    std::int64_t version = 0;
    std::string json;
};

}  // namespace qm
