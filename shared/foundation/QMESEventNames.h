#pragma once

// Text names of the Endpoint Security event kinds for log and message texts,
// and their JSON form (a plain unsigned 32-bit number).

#include <string>

#include "platform/endpoint-security/QMESEventType.h"
#include "shared/foundation/QMJSONDecoding.h"

namespace qm {

// The kind's name without the common "ES_EVENT_TYPE_" prefix, or
// "Failed to get name for event: <code>" for a code this build does not name.
std::string name(es_event_type_t type);

// Any 32-bit number decodes, named or not; another JSON type or a number out
// of range fails as for any UInt32.
template <>
struct JSONDecode<es_event_type_t> {
    static es_event_type_t decode(const QMJSONValue& value) {
        return static_cast<es_event_type_t>(value.decode<uint32_t>());
    }
};

}  // namespace qm
