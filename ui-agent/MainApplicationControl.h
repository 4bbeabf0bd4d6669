#pragma once

#include <sys/types.h>

#include <memory>
#include <vector>

namespace qm {
class ProcessInfoSource;
}

namespace qm::uiagent {

// What the update manager asks of the window system about the installed
// main application: which instances of it this user runs, ending one, and
// launching it again. A program with a window system may put its own calls
// behind it; tests record.
class MainApplicationControl {
  public:
    virtual ~MainApplicationControl() = default;
    // The processes of this user that run the installed main application.
    virtual std::vector<pid_t> runningInstances() const = 0;
    // Ends the instance at once; nothing when it is gone already.
    virtual void forceTerminate(pid_t pid) const = 0;
    // Starts the installed main application, detached, as this user; false
    // when it cannot be started.
    virtual bool launch() const = 0;
};

// The process table's view: an instance is a process of this user whose
// executable is the installed main application's, ended with SIGKILL
// through a process descriptor (so a reused process id is never hit), and
// launched from the executable its Info.plist names.
class ProcessMainApplicationControl final : public MainApplicationControl {
  public:
    // None: the process-wide source.
    explicit ProcessMainApplicationControl(std::shared_ptr<ProcessInfoSource> source = nullptr);

    std::vector<pid_t> runningInstances() const override;
    void forceTerminate(pid_t pid) const override;
    bool launch() const override;

  private:
    std::shared_ptr<ProcessInfoSource> source_;
};

}  // namespace qm::uiagent
