/*
 * Turns an audit event into a table row and ranks such rows for sorting. The constructor works out
 * the action words from the event through the text functions, then puts the event behind a shared
 * pointer. RealtimeAuditComparator::compare picks one column by its key, reads it from the row's
 * words or from the event, and gives a three-way result that the model's sorting and merging turn
 * into a less-than.
 */
#include "app/RealtimeAuditData.h"

#include <utility>

#include "shared/models/QMCodeTraits.h"
#include "shared/server/QMNetworkUtils.h"

namespace qm::app {

std::string_view realtimeActionIdText(QMPolicyActionId actionId) {
    switch (actionId) {
        case QMPolicyActionId::none:
            return "";
        case QMPolicyActionId::permit:
            return "Permit";
        // Both kinds of denial share one word, so sorting or filtering on this column cannot tell
        // them apart.
        case QMPolicyActionId::deny:
        case QMPolicyActionId::denyWithRequest:
            return "Deny";
        case QMPolicyActionId::installMode:
        case QMPolicyActionId::missingCoreFiles:
            return "Unsupported";
        case QMPolicyActionId::pinFolded:
            return "Pinfold";
    }
    // Reached by a value that matches no case, which then reads like none.
    return "";
}

std::string_view realtimeEffectiveActionIdText(QMPolicyActionId actionId) {
    switch (actionId) {
        case QMPolicyActionId::none:
            return "";
        case QMPolicyActionId::permit:
            return "Permitted";
        case QMPolicyActionId::deny:
        case QMPolicyActionId::denyWithRequest:
            return "Denied";
        case QMPolicyActionId::installMode:
        case QMPolicyActionId::missingCoreFiles:
            return "Unsupported";
        case QMPolicyActionId::pinFolded:
            return "Pinfolded";
    }
    return "";
}

// Members are initialised in the order they are declared, and info_ comes last. The words are
// therefore read from the event before std::move empties it; declaring info_ earlier would break
// that.
RealtimeAuditData::RealtimeAuditData(RealtimeUnifiedAuditEventInfo event)
    : id(UUID::random()),
      actionTypeStr(rawValue(QMNetworkUtils::actionTypeToEventActionTypeStr(event.eventType))),
      actionIdStr(realtimeActionIdText(event.actionId)),
      effectiveActionIdStr(realtimeEffectiveActionIdText(event.effectiveAction)),
      info_(std::make_shared<const RealtimeUnifiedAuditEventInfo>(std::move(event))) {}

bool RealtimeAuditData::operator==(const RealtimeAuditData& other) const {
    // Copies of a row share one event, so the pointer test settles them without comparing the
    // event field by field. The id takes part too, so rows built separately from equal events
    // differ.
    return id == other.id && actionTypeStr == other.actionTypeStr && actionIdStr == other.actionIdStr &&
           effectiveActionIdStr == other.effectiveActionIdStr &&
           (info_ == other.info_ || *info_ == *other.info_);
}

namespace {

int signOf(int value) {
    // Reduces a number to -1, 0 or 1. string_view::compare promises only a sign, and a result
    // limited to these three can be negated without overflow.
    return (value > 0) - (value < 0);
}

int compareTexts(std::string_view lhs, std::string_view rhs) {
    return signOf(lhs.compare(rhs));
}

}  // namespace

int RealtimeAuditComparator::compare(const RealtimeAuditData& lhs, const RealtimeAuditData& rhs) const {
    int result = 0;
    switch (key) {
        case RealtimeAuditSortKey::dateTime:
            result = compareTexts(lhs.info().dateTime, rhs.info().dateTime);
            break;
        case RealtimeAuditSortKey::fullPath:
            result = compareTexts(lhs.info().fullPath, rhs.info().fullPath);
            break;
        case RealtimeAuditSortKey::actionTypeStr:
            result = compareTexts(lhs.actionTypeStr, rhs.actionTypeStr);
            break;
        case RealtimeAuditSortKey::actionIdStr:
            result = compareTexts(lhs.actionIdStr, rhs.actionIdStr);
            break;
        case RealtimeAuditSortKey::effectiveActionIdStr:
            result = compareTexts(lhs.effectiveActionIdStr, rhs.effectiveActionIdStr);
            break;
        case RealtimeAuditSortKey::username:
            result = compareTexts(lhs.info().username, rhs.info().username);
            break;
        case RealtimeAuditSortKey::policyName:
            result = compareTexts(lhs.info().policyName, rhs.info().policyName);
            break;
        case RealtimeAuditSortKey::applicationName:
            result = compareTexts(lhs.info().applicationName, rhs.info().applicationName);
            break;
        case RealtimeAuditSortKey::sha256:
            result = compareTexts(lhs.info().sha256.hexStr(), rhs.info().sha256.hexStr());
            break;
        case RealtimeAuditSortKey::processPath:
            result = compareTexts(lhs.info().processPath, rhs.info().processPath);
            break;
        case RealtimeAuditSortKey::createdBy:
            result = compareTexts(lhs.info().createdBy, rhs.info().createdBy);
            break;
        case RealtimeAuditSortKey::size:
            // Compared, not subtracted, so large sizes cannot overflow or wrap. Sizes 9 and 10
            // give 0 - 1 = -1, where as texts "9" would come after "10".
            result = (lhs.info().size > rhs.info().size) - (lhs.info().size < rhs.info().size);
            break;
        case RealtimeAuditSortKey::certs:
            result = compareTexts(lhs.info().certs, rhs.info().certs);
            break;
    }
    // Reversing flips the sign and leaves a tie at 0, so the caller still moves on to its next
    // comparator.
    return order == SortOrder::forward ? result : -result;
}

}  // namespace qm::app
