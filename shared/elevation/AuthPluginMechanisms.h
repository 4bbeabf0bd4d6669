#pragma once

#include <string>
#include <vector>

namespace qm {

// The mechanisms a right runs to go through the authorization plug-in: the
// plug-in's own mechanism, then the system's password reset and
// authentication steps. Rules and admin rights carry exactly these.
inline const std::vector<std::string>& authPluginMechanisms() {
    static const std::vector<std::string> mechanisms{
        "QuillmarkAuthPlugin:invoke",
        "builtin:reset-password,privileged",
        "builtin:authenticate,privileged",
    };
    return mechanisms;
}

}  // namespace qm
