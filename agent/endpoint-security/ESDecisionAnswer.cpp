#include "agent/endpoint-security/ESDecisionAnswer.h"

#include <string>

#include "agent/endpoint-security/QMESEventMessages.h"
#include "shared/base/Logger.h"

namespace qm {

bool ESDecisionAnswer::give(const QMESAuthResult& result) {
    if (given_) return false;
    given_ = result;
    if (message_.respond(result)) return true;
    Logger::shared()->warning("Endpoint Security Events Client: Event " + std::string(kind_) +
                              " wasn't responded before deadline. Default response was Allow.");
    return false;
}

}  // namespace qm
