#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/proc/ProcessIdentity.h"
#include "platform/security/authorization/AuthorizationEngine.h"
#include "platform/security/authorization/AuthorizationServices.h"

// What a process asks of the authorization engine over the engine's service.
namespace qm {

// Asks the engine for the rights; blocks while the engine waits for a
// dialog. errAuthorizationDenied when the engine cannot be reached.
OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationItemSet& rights,
                                 const AuthorizationItemSet* environment, AuthorizationFlags flags,
                                 AuthorizationItemSet* authorizedRights);

// How long the engine still keeps a grant of the right for that very
// process; none when it keeps none or the caller is not root.
std::optional<std::chrono::milliseconds> AuthorizationCopyKeptGrant(const std::string& right,
                                                                    const ProcessIdentity& client);

// Whether the engine keeps a grant of the right for that very process, for
// a root service that judges its peers by it: an engine that is not running
// keeps none, and is not waited for.
bool AuthorizationEngineKeepsGrant(const std::string& right, const ProcessIdentity& client);

// The engine's driver, for root: the dialogs shown now, and a button pressed
// in one with the texts of its fields in the order of its controls.
std::vector<AuthorizationDialog> AuthorizationEngineDialogs();
bool AuthorizationEnginePressButton(std::uint64_t dialog, int button, const std::vector<std::string>& fields);

}  // namespace qm
