/*
 * Converts action codes between their enum forms. Event action types go straight to the models'
 * own conversion functions. Policy actions go through decimal text, written out in one direction
 * and read back in the other, and a value without a counterpart becomes none.
 */
#include "shared/server/QMNetworkUtils.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

namespace qm {

QMEventActionTypeStr QMNetworkUtils::actionTypeToEventActionTypeStr(QMEventActionType eventActionType) {
    return toEventActionTypeStr(eventActionType);
}

QMEventActionType QMNetworkUtils::actionTypeStrToEventActionType(QMEventActionTypeStr eventActionType) {
    return toEventActionType(eventActionType);
}

// A policy action's text code is its number written out.
QMPolicyActionIdStr QMNetworkUtils::actionIdToStr(QMPolicyActionId qmPolicyActionId) {
    return fromRawValue<QMPolicyActionIdStr>(std::to_string(rawValue(qmPolicyActionId)))
        .value_or(QMPolicyActionIdStr::none);
}

QMPolicyActionId QMNetworkUtils::strToActionId(QMPolicyActionIdStr qmPolicyActionIdStr) {
    const std::string_view code = rawValue(qmPolicyActionIdStr);
    std::int64_t number = 0;
    // Text that doesn't begin with a number, or one too large for 64 bits, ends here.
    if (std::from_chars(code.data(), code.data() + code.size(), number).ec != std::errc{}) {
        return QMPolicyActionId::none;
    }
    return fromRawValue<QMPolicyActionId>(number).value_or(QMPolicyActionId::none);
}

}  // namespace qm
