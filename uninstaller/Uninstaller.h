#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/security/keychain/Keychain.h"
#include "shared/base/PlistAgentInstaller.h"
#include "shared/elevation/AuthManager.h"

namespace qm::uninstaller {

// What the program reads from its surroundings besides its command line.
struct UninstallerContext {
    // The wait for the agent reads the time here and waits through `pause`;
    // so do the pauses between deletions of a launch job file.
    std::shared_ptr<Clock> clock = currentClock();
    PlistAgentInstaller::Pause pause = [](std::chrono::nanoseconds duration) {
        std::this_thread::sleep_for(duration);
    };
    std::shared_ptr<Keychain> keychain = defaultKeychain();
    std::function<std::unique_ptr<AuthManager>()> makeAuthManager = [] {
        return std::make_unique<AuthManager>(AuthManager::kResetCommand);
    };
};

// The product's own administrator account.
inline constexpr const char* kProductAccount = "Quillmark";

// The program, run as root by the agent: when started from its installed
// path, claims the agent's request for its data to go, waits for the agent to
// end past the agent's own bound for an unfinished stop, then removes the launch
// job files, the product account with its password, the authentication
// components, the agent's data when the agent asked for it to go and no
// agent runs, and the application bundle, and ends the product's remaining
// processes. Every step logs; a failed removal does not stop the next one.
// Returns the exit status: 1 when started from elsewhere or when the agent
// did not end in time (nothing removed), else 0.
int runUninstaller(const std::vector<std::string>& arguments, const UninstallerContext& context = {});

}  // namespace qm::uninstaller
