#include "shared/models/QMApproveResponse.h"

#include "shared/foundation/QMJSONDecoding.h"

namespace qm {

QMApproveResponse QMApproveResponse::fromJSON(const QMJSONObject& json) {
    auto id = json.required<std::string>("approvalRequestId");
    return {std::move(id), json.required<bool>("isBuiltIn")};
}

}  // namespace qm
