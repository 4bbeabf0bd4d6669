/*
 * Logs the given line as an error only while a user other than `loginwindow` holds the console.
 */
#include "agent/core/PeerLinkDown.h"

#include "agent/core/Logger.h"
#include "platform/identity/ConsoleUserProvider.h"

namespace qm {

void logPeerLinkDown(const ConsoleUserProvider& consoleUser, const std::string& line) {
    const auto user = consoleUser.consoleUser();
    if (!user || *user == "loginwindow") return;
    Logger::shared()->error(line);
}

}  // namespace qm
