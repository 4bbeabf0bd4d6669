/*
 * Sends a decider's verdict at most once and tells the decider whether a block came too late to
 * take effect.
 */
#include "agent/endpoint-security/ESDecisionAnswer.h"

#include <string>

#include "agent/endpoint-security/QMESEventMessages.h"
#include "shared/base/Logger.h"

namespace qm {

bool ESDecisionAnswer::give(const QMESAuthResult& result, const std::function<void()>* beforeSending) {
    if (given_) return false;
    // Recorded before sending, so a verdict that came too late also counts as given and a second
    // call sends nothing.
    given_ = result;
    if (message_.respond(result, beforeSending)) return true;
    Logger::shared()->warning("Endpoint Security Events Client: Event " + std::string(kind_) +
                              " wasn't responded before deadline. Default response was Allow.");
    return false;
}

bool ESVerdictGiving::isBlockOvertaken(QMESAccessType access) const {
    const bool isBlock = access != QMESAccessType::allow;
    const std::function<void()>* before = isBlock && beforeBlock ? &beforeBlock : nullptr;
    if (!answer) {
        if (before) (*before)();
        return false;
    }
    // give() has to stand first: with the operands swapped, an allow would never be sent.
    return !answer->give(resultOf(access), before) && isBlock;
}

}  // namespace qm
