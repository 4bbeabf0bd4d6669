#pragma once

#include <string>
#include <string_view>

namespace qm {

// Every fixed absolute path of the system ("/Library/…", "/etc/pam.d/sudo",
// sockets, launch jobs, logs) goes through systemPath, which places it under
// the system root: the QUILLMARK_ROOT setting from the environment, "/" by
// default (and always in a process that gained privileges at start).
// Tests and demos run under a private root so they never touch the real
// system files. Paths that the agent judges (inside events and policies) are
// never passed through here.
std::string systemPath(std::string_view absolutePath);

// The root in force: the override when one is set, else QUILLMARK_ROOT, else "/".
std::string systemRoot();

// Replaces the root for this process (tests); an empty text returns to the
// environment's root.
void setSystemRootOverride(std::string root);

}  // namespace qm
