/*
 * Reads the answer to an access request from JSON, using a field table for its two keys.
 */
#include "shared/models/QMApproveResponse.h"

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMRecord.h"

namespace qm {

// Reaches the private members as a friend declared in the header.
template <>
struct QMRecordFields<QMApproveResponse> {
    using R = QMApproveResponse;
    static constexpr auto list = std::tuple{
        field("approvalRequestId", &R::approvalRequestId_),
        field("isBuiltIn", &R::isBuiltIn_),
    };
};

QMApproveResponse QMApproveResponse::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, QMApproveResponse());
}

}  // namespace qm
