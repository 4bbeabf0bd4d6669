#include "shared/foundation/QMESEventNames.h"

#include <cstdint>

namespace qm {

std::string name(es_event_type_t type) {
    // This table names only the kinds the platform declares a constant for;
    // the agent's own name table also names the others.
    if (const es::EventKind* kind = es::eventKind(type); kind && kind->hasConstant)
        return std::string(kind->name);
    return "Failed to get name for event: " + std::to_string(static_cast<uint32_t>(type));
}

}  // namespace qm
