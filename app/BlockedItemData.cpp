/*
 * Turns an agent record into a table row and orders two rows by one chosen column. The words for
 * action and outcome are worked out once, when the row is built, so sorting by them compares
 * stored strings and never maps the codes again.
 */
#include "app/BlockedItemData.h"

#include <utility>

#include "shared/server/QMNetworkUtils.h"

namespace qm::app {

std::string_view blockedItemActionIdText(QMPolicyActionId actionId) {
    switch (actionId) {
        case QMPolicyActionId::none:
            return "";
        case QMPolicyActionId::permit:
            return "Allowed";
        case QMPolicyActionId::deny:
        case QMPolicyActionId::denyWithRequest:
            return "Denied";
        case QMPolicyActionId::installMode:
        case QMPolicyActionId::missingCoreFiles:
            return "Unsupported";
        case QMPolicyActionId::pinFolded:
            return "Pinfolded";
    }
    // Reached only by a value outside the cases above, which then reads as empty text.
    return "";
}

// The record is moved into info first, so both words are read from info, not from the emptied
// parameter; this relies on info being declared before them.
BlockedItemData::BlockedItemData(NotificationFileInfo record)
    : id(UUID::random()),
      info(std::move(record)),
      actionTypeStr(rawValue(QMNetworkUtils::actionTypeToEventActionTypeStr(info.actionType()))),
      actionIdStr(blockedItemActionIdText(info.actionId())) {}

const std::string& BlockedItemComparator::keyText(const BlockedItemData& item) const {
    switch (key) {
        case BlockedItemSortKey::dateTime:
            return item.info.dateTime();
        case BlockedItemSortKey::fullPath:
            return item.info.fullPath();
        case BlockedItemSortKey::processName:
            return item.info.processName();
        case BlockedItemSortKey::username:
            return item.info.username();
        case BlockedItemSortKey::actionTypeStr:
            return item.actionTypeStr;
        case BlockedItemSortKey::actionIdStr:
            return item.actionIdStr;
        case BlockedItemSortKey::policyName:
            return item.info.policyName();
    }
    return item.info.dateTime();
}

// The comparison is cut down to -1, 0 or 1 before the reverse order negates it, so ties stay 0 in
// both orders.
int BlockedItemComparator::compare(const BlockedItemData& lhs, const BlockedItemData& rhs) const {
    const int result = keyText(lhs).compare(keyText(rhs));
    const int sign = (result > 0) - (result < 0);
    return order == SortOrder::forward ? sign : -sign;
}

}  // namespace qm::app
