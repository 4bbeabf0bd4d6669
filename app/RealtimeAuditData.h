#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/SortOrder.h"
#include "app/UUID.h"
#include "shared/models/RealtimeUnifiedAuditEventInfo.h"

namespace qm::app {

// One row of the live audit: the agent's decision and its three action words,
// worked out once when the row is built. The words are constants, so a row
// keeps views of them instead of copies; the decision is kept whole and never
// changes, so the copies of a row (stored, shown) share it, and a row is cheap
// to copy and to move when the shown rows are sorted.
struct RealtimeAuditData {
    UUID id;
    std::string_view actionTypeStr;
    std::string_view actionIdStr;
    std::string_view effectiveActionIdStr;

    // A fresh identifier: two equal events make two rows.
    explicit RealtimeAuditData(RealtimeUnifiedAuditEventInfo info);

    const RealtimeUnifiedAuditEventInfo& info() const { return *info_; }

    // Every field, the decision by value.
    bool operator==(const RealtimeAuditData& other) const;

  private:
    std::shared_ptr<const RealtimeUnifiedAuditEventInfo> info_;
};

// The policy action as the live audit names it: "Permit", "Deny",
// "Unsupported", "Pinfold", or empty for none.
std::string_view realtimeActionIdText(QMPolicyActionId actionId);
// The action that took effect: "Permitted", "Denied", "Unsupported",
// "Pinfolded", or empty for none.
std::string_view realtimeEffectiveActionIdText(QMPolicyActionId actionId);

enum class RealtimeAuditSortKey {
    dateTime,
    fullPath,
    actionTypeStr,
    actionIdStr,
    effectiveActionIdStr,
    username,
    policyName,
    applicationName,
    sha256,
    processPath,
    createdBy,
    size,
    certs
};

// Texts compare in plain byte order, case-sensitively; the size as a number.
struct RealtimeAuditComparator {
    RealtimeAuditSortKey key = RealtimeAuditSortKey::dateTime;
    SortOrder order = SortOrder::forward;

    // Negative, zero or positive as lhs comes before, ties with, or after rhs.
    int compare(const RealtimeAuditData& lhs, const RealtimeAuditData& rhs) const;

    bool operator==(const RealtimeAuditComparator&) const = default;
};

}  // namespace qm::app
