/*
 * Lifts the soft limit of open descriptors towards the hard one, which stays as it is, and returns
 * the reason when that falls short.
 */
#include "tests/support/DescriptorLimit.h"

#include <algorithm>

namespace qm::test {

std::string raiseOpenDescriptorLimit(rlim_t wanted) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return "the limit of open descriptors cannot be read";
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return {};
    const rlim_t hard = limit.rlim_max;
    // Wanting 4096 under a hard limit of 1024 sets 1024, then returns the text.
    limit.rlim_cur = hard == RLIM_INFINITY ? wanted : std::min(wanted, hard);
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted) return {};
    return "needs " + std::to_string(wanted) + " open descriptors, and the hard limit allows " +
           std::to_string(hard) + " (root raises it: ulimit -Hn, or the limits of the user's session)";
}

}  // namespace qm::test
