#pragma once

#include <string>
#include <string_view>

#include "app/SortOrder.h"
#include "app/UUID.h"
#include "shared/models/NotificationFileInfo.h"

namespace qm::app {

// One row of the blocked-items table: the agent's record and the two words
// the table shows for its kind of action and its outcome.
struct BlockedItemData {
    UUID id;
    NotificationFileInfo info;
    std::string actionTypeStr;
    std::string actionIdStr;

    // A fresh identifier and the two words worked out from the record.
    explicit BlockedItemData(NotificationFileInfo info);

    bool operator==(const BlockedItemData&) const = default;
};

// The outcome word of the blocked-items table: "Allowed", "Denied",
// "Unsupported", "Pinfolded", or empty for none.
std::string_view blockedItemActionIdText(QMPolicyActionId actionId);

// The columns a blocked-items table sorts by; each compares a text in plain
// byte order, case-sensitively.
enum class BlockedItemSortKey {
    dateTime,
    fullPath,
    processName,
    username,
    actionTypeStr,
    actionIdStr,
    policyName
};

struct BlockedItemComparator {
    BlockedItemSortKey key = BlockedItemSortKey::dateTime;
    SortOrder order = SortOrder::forward;

    const std::string& keyText(const BlockedItemData& item) const;
    // Negative, zero or positive as lhs comes before, ties with, or after rhs.
    int compare(const BlockedItemData& lhs, const BlockedItemData& rhs) const;

    bool operator==(const BlockedItemComparator&) const = default;
};

}  // namespace qm::app
