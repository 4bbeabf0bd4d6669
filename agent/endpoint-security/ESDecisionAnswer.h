#pragma once

#include <functional>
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
    // and return false. `beforeSending`, when given, runs only when this
    // call sends, before the answer goes out.
    bool give(const QMESAuthResult& result, const std::function<void()>* beforeSending = nullptr);
    // The verdict given, none before give().
    const std::optional<QMESAuthResult>& given() const { return given_; }

  private:
    QMESEventMessageCore& message_;
    const std::string_view kind_;
    std::optional<QMESAuthResult> given_;
};

// How a decider gives its verdicts on one kind of message, so that every
// decider learns alike whether a block took effect: through the answer the
// routing lent it, when there is one, with the kind's caching.
struct ESVerdictGiving {
    ESDecisionAnswer* answer = nullptr;
    bool cachesAllow = false;
    bool cachesBlock = false;
    // What must come before a block (stopping a process the block would let
    // go on half done): it runs only once the block is sure to be the
    // answer, before it goes out; without an answer to give, at once, and
    // the caller answers after it.
    std::function<void()> beforeBlock;

    QMESAuthResult resultOf(QMESAccessType access) const {
        return {access == QMESAccessType::allow ? cachesAllow : cachesBlock, access};
    }
    // Gives the verdict `access`, and returns true when it is a block (or
    // read-only) that did not take effect: the deadline guard had allowed
    // the message already. Without an answer nothing is given and the block
    // takes effect as the caller answers it.
    bool isBlockOvertaken(QMESAccessType access) const;
};

}  // namespace qm
