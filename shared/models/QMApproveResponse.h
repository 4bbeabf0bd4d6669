/*
 * Holds the answer to an access request: a request identifier and a flag, fixed by the constructor
 * or read from JSON.
 */
#pragma once

#include <string>

namespace qm {

// Declared here so that the friend declaration below can name its specialization.
template <class Record>
struct QMRecordFields;

class QMJSONObject;

// The server's answer to an access request.
class QMApproveResponse {
  public:
    QMApproveResponse(std::string approvalRequestId, bool isBuiltIn)
        : approvalRequestId_(std::move(approvalRequestId)), isBuiltIn_(isBuiltIn) {}

    const std::string& approvalRequestId() const noexcept { return approvalRequestId_; }
    bool isBuiltIn() const noexcept { return isBuiltIn_; }

    static QMApproveResponse fromJSON(const QMJSONObject& json);

  private:
    friend struct QMRecordFields<QMApproveResponse>;
    // Private, so that an unfilled response serves only as the starting record for decoding.
    QMApproveResponse() = default;

    std::string approvalRequestId_;
    bool isBuiltIn_ = false;
};

}  // namespace qm
