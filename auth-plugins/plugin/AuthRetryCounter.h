#pragma once

#include <string>
#include <vector>

#include "auth-plugins/plugin/AuthPlugin.h"

namespace qm::authplugin {

// Counts one mechanism's invocations for one client path and right, so that
// a client that asks again and again gets a sequence of other answers.
class AuthRetryCounter {
  public:
    // The answers of a looping client, the last one first.
    static std::vector<AuthMechanismResult> recoveryList();

    // Whether this invocation may run normally.
    bool shouldInvoke(const std::string& clientPath, const std::string& authRight);
    void reset();

    int invokeRetryMax = 10;
    int invokeRetryCount = 0;
    std::string lastClientPath;
    std::string lastAuthRight;
    std::vector<AuthMechanismResult> resultsToCheck = recoveryList();
};

}  // namespace qm::authplugin
