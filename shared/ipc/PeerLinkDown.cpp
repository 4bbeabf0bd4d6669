/*
 * Asks for the console user on every call, and returns without logging when there is none.
 */
#include "shared/ipc/PeerLinkDown.h"

#include "platform/identity/ConsoleUserProvider.h"
#include "shared/base/Logger.h"

namespace qm {

void logPeerLinkDown(const ConsoleUserProvider& consoleUser, const std::string& line) {
    const auto user = consoleUser.consoleUser();
    if (!user || *user == "loginwindow") return;
    Logger::shared()->error(line);
}

}  // namespace qm
