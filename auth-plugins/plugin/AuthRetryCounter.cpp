/*
 * Counts invocations in a row for the same client path and right, and says when they have reached
 * the limit. Another path or right starts the count and the list of recovery answers afresh, as
 * reset() does.
 */
#include "auth-plugins/plugin/AuthRetryCounter.h"

namespace qm::authplugin {

std::vector<AuthMechanismResult> AuthRetryCounter::recoveryList() {
    using T = AuthMechanismResultType;
    return {
        {T::deny, errAuthorizationDenied},
        {T::userCanceled, errAuthorizationCanceled},
        {T::undefined, errAuthorizationInternal},
        // Entries 3 and 4 would allow without any decision: an undefined
        // result leaves the engine to deny, with the same statuses.
        {T::undefined, errAuthorizationToolExecuteFailure},
        {T::undefined, 0},
        {T::undefined, 0},
        {T::userCanceled, 0},
        {T::deny, 0},
    };
}

bool AuthRetryCounter::shouldInvoke(const std::string& clientPath, const std::string& authRight) {
    if (clientPath != lastClientPath || authRight != lastAuthRight) {
        invokeRetryCount = 0;
        resultsToCheck = recoveryList();
        lastClientPath = clientPath;
        lastAuthRight = authRight;
    }
    const int count = invokeRetryCount;
    // The count stops at the limit: with 10, calls 1 to 10 return true, and the eleventh and later
    // ones return false.
    if (count <= invokeRetryMax - 1) invokeRetryCount = count + 1;
    return count < invokeRetryMax;
}

void AuthRetryCounter::reset() {
    invokeRetryCount = 0;
    lastClientPath.clear();
    lastAuthRight.clear();
    resultsToCheck = recoveryList();
}

}  // namespace qm::authplugin
