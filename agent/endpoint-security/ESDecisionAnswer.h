#pragma once

#include <optional>
#include <string_view>

#include "agent/endpoint-security/QMESAuthResult.h"

namespace qm {

class QMESEventMessageCore;

// The one answer of an authorization message, lent by the routing to the
// decider whose verdict it will be. The deadline guard may have answered
// allow while the decider was deciding, and a verdict the guard overtook
// never took effect: a decider that keeps a record of its verdict (a log
// line, a blocked item, a notice to the user, a report) gives the verdict
// here first and records what came of it. A decider that gives nothing
// leaves the answer to the routing, as before.
class ESDecisionAnswer {
  public:
    // `kind` names the message's event kind in the late-answer warning; both
    // outlive this.
    ESDecisionAnswer(QMESEventMessageCore& message, std::string_view kind) : message_(message), kind_(kind) {}
    ESDecisionAnswer(const ESDecisionAnswer&) = delete;
    ESDecisionAnswer& operator=(const ESDecisionAnswer&) = delete;

    // Sends `result` unless the message was answered already; true when
    // this call sent it. Only the first call gives; later ones send nothing
    // and return false.
    bool give(const QMESAuthResult& result);
    // The verdict given, none before give().
    const std::optional<QMESAuthResult>& given() const { return given_; }

  private:
    QMESEventMessageCore& message_;
    const std::string_view kind_;
    std::optional<QMESAuthResult> given_;
};

}  // namespace qm
