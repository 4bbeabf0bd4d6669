/*
 * Turns events into what cached decisions need from them: one hash that identifies the executable,
 * and text for descriptions.
 */
#include "agent/reporting/CacheEvent.h"

#include <nlohmann/json.hpp>

#include "shared/models/QMNetworkConnectionEvent.h"
#include "shared/models/QMProcessEvent.h"

namespace qm {

// A SHA-256 is not consulted, so executables known only by one share the default MD5 value and are
// told apart by the other identity fields.
QMHashBox cacheHashOf(const QMExecutableHashInfo& hashInfo) {
    if (hashInfo.cdhash) return *hashInfo.cdhash;
    if (hashInfo.md5Hash) return *hashInfo.md5Hash;
    return MD5Hash();
}

// The replace handler writes U+FFFD for a bad byte and keeps the rest.
std::string describeEvent(const std::optional<QMProcessEvent>& event) {
    if (!event) return "none";
    // Paths and arguments are bytes that need not be UTF-8; describing an
    // event must not throw over them.
    return event->toJSON().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string describeEvent(const std::optional<QMNetworkConnectionEvent>& event) {
    if (!event) return "none";
    return "Network Connection Event(path: " + event->path() + ", processPath: " + event->processPath() +
           ", username: " + event->username() + ", remote: " + event->remoteHostname() + ":" +
           event->remotePort() + ", policy: " + event->networkPolicyName() +
           ", timeStarted: " + event->timeStarted() + ")";
}

}  // namespace qm
