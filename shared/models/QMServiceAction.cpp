#include "shared/models/QMServiceAction.h"

#include "shared/foundation/QMJSONDecoding.h"

namespace qm {

QMServiceActionValue QMServiceActionValue::fromJSONValue(const QMJSONValue& json) {
    try {
        return intValue(json.decode<std::int64_t>());
    } catch (const QMJSONDecodingFailure&) {
        // Not a whole number: a text is the only other form.
    }
    try {
        return stringValue(json.string());
    } catch (const QMJSONDecodingFailure&) {
        json.failDataCorrupted("Value holds unknown type");
    }
}

QMServiceAction QMServiceAction::fromJSON(const QMJSONObject& json) {
    auto type = json.required<QMServiceActionType>("type");
    return {type, json.optional<QMServiceActionValue>("value")};
}

}  // namespace qm
