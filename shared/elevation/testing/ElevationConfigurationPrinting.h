#pragma once

#include <nlohmann/json.hpp>

#include <ostream>

#include "shared/elevation/ElevationConfiguration.h"

namespace qm {

// Configurations in test failures as their JSON text.
inline void PrintTo(const ElevationConfiguration& configuration, std::ostream* out) {
    *out << configuration.toJSON().dump();
}

}  // namespace qm
