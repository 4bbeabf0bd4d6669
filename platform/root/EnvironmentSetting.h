#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/root/ProcessWide.h"

namespace qm {

// The value of a setting the environment gives the programs (QUILLMARK_ROOT,
// the server hosts, the console user, …), or none when it is unset. A process
// that runs with privileges it did not start with (set-user-id, set-group-id,
// or capabilities given by its file: the kernel's AT_SECURE) never sees one,
// since whoever started it chose its environment and could point it at his
// own files and servers. Every setting taken from the environment is read here.
std::optional<std::string> environmentSetting(const char* name);

// The folder for temporary files: TMPDIR when it is given as a setting and not
// empty, else "/tmp".
std::filesystem::path temporaryDirectory();

// How the process was started: whether it runs with privileges it did not
// start with (the kernel's AT_SECURE, fixed when the process starts; a later
// change of user ids by the program itself does not make its own environment
// less trustworthy).
struct StartPrivileges {
    bool gained = false;

    // The kernel's answer, unless a test installed another.
    static std::shared_ptr<const StartPrivileges> current();
};

// Test seam (no test can start set-user-id): for the object's lifetime the
// process counts as one that gained privileges at start, or as one that did
// not; then the previous answer holds again.
class ScopedStartPrivileges : public ProcessWide<const StartPrivileges>::Scoped {
  public:
    explicit ScopedStartPrivileges(std::shared_ptr<const StartPrivileges> privileges);
};

}  // namespace qm
