#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/proc/Subprocess.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::test {

// A root service's daemon as built, run as root under a fresh temporary
// system root that every user may enter, on a machine whose accounts are
// root, ann (4242, at the console) and tess (4343): the stage on which a test
// asks the service as other users through a client program. Needs root.
class RootServiceDaemon {
  public:
    // Makes the root and its accounts; nothing runs yet.
    RootServiceDaemon();
    // Ends the daemon before its root goes.
    ~RootServiceDaemon();
    RootServiceDaemon(const RootServiceDaemon&) = delete;
    RootServiceDaemon& operator=(const RootServiceDaemon&) = delete;

    const std::filesystem::path& root() const { return root_.path(); }

    // A copy of the built `program` at `relative` under the root, its folders
    // root's and open to all, as an installation holds it: the build folder
    // may lie where no other user may go. Its path.
    std::filesystem::path install(const std::filesystem::path& program,
                                  const std::filesystem::path& relative);

    // Starts `program` and waits until its service `service` takes
    // connections; false when it did not within 30 s. Its standard error
    // goes to `log` (appended) when given.
    bool start(const std::string& program, const std::string& service, const std::filesystem::path& log = {});
    // Ends the daemon as its job does, with SIGTERM; its exit status.
    int stop();

  private:
    TemporarySystemRoot root_;
    ScopedEnvironmentVariable consoleUser_{"QUILLMARK_CONSOLE_USER", "ann"};
    std::optional<Subprocess> daemon_;
};

}  // namespace qm::test
