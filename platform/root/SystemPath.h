#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/root/ProcessWide.h"

namespace qm {

// Every fixed absolute path of the system ("/Library/…", "/etc/pam.d/sudo",
// sockets, launch jobs, logs) goes through systemPath, which places it under
// the system root: the QUILLMARK_ROOT setting from the environment, "/" by
// default (and always in a process that gained privileges at start).
// Tests and demos run under a private root so they never touch the real
// system files. Paths that the agent judges (inside events and policies) are
// never passed through here.
std::string systemPath(std::string_view absolutePath);

// The root in force: the fixed root when one is set, else QUILLMARK_ROOT, else "/".
std::string systemRoot();

// A root fixed for the whole process, or none to take it from the environment.
struct SystemRootSettings {
    std::optional<std::string> fixedRoot;

    // Nothing fixed unless a test installed a root.
    static std::shared_ptr<const SystemRootSettings> current();
};

// Test seam: the settings in force for the object's lifetime, then the
// previous ones again.
class ScopedSystemRootSettings : public ProcessWide<const SystemRootSettings>::Scoped {
  public:
    explicit ScopedSystemRootSettings(std::shared_ptr<const SystemRootSettings> settings);
};

}  // namespace qm
