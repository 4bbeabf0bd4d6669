/*
 * Turns the JSON of a service action into its typed form. The argument is tried as a whole number
 * and then as a text, while the action itself is decoded and compared through its field list.
 */
#include "shared/models/QMServiceAction.h"

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMRecord.h"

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

template <>
struct QMRecordFields<QMServiceAction> {
    using A = QMServiceAction;
    static constexpr auto list = std::tuple{
        field("type", &A::type),
        field("value", &A::value),
    };
};

bool QMServiceAction::operator==(const QMServiceAction& other) const {
    return recordEqual(*this, other);
}

QMServiceAction QMServiceAction::fromJSON(const QMJSONObject& json) {
    // There is no default constructor, so decoding starts from a placeholder; the required "type"
    // replaces restart.
    return recordFromJSON(json, QMServiceAction(QMServiceActionType::restart, std::nullopt));
}

}  // namespace qm
