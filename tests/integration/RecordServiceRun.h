#pragma once

#include <signal.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/launchd/LaunchControl.h"
#include "platform/network-extension/NEConfigurationService.h"
#include "platform/proc/Subprocess.h"
#include "platform/system-extensions/SystemExtensionRecordService.h"
#include "tests/run/SystemDaemons.h"
#include "tests/support/FileText.h"

// The system's daemons a run of the application needs beside its agent, as a
// machine runs them: each program and launch job installed root's under the
// run's root, and the launch runner, which starts them as root from their
// jobs. At least the record of the active system extensions, which alone
// writes it. Needs root.
namespace qm::test {

class SystemDaemonsRun {
  public:
    struct Daemon {
        std::filesystem::path built;
        std::string program;  // as the system names it
        std::filesystem::path job;
        std::string jobFile;  // as the system names it
        std::string service;  // its named service, waited for; none when empty
    };
    static Daemon recordDaemon() {
        return {QM_SYSTEM_EXTENSIONS_DAEMON, sysext::RecordServiceNames::executable, QM_SYSTEM_EXTENSIONS_JOB,
                sysext::RecordServiceNames::jobFile, sysext::RecordServiceNames::service};
    }

    // Installs the daemons under `root` (the run's system root, in force in
    // this process); nothing starts yet.
    // The runner's log goes to `runnerLog`, by default beside the daemons
    // in the root.
    explicit SystemDaemonsRun(std::filesystem::path root, std::vector<Daemon> daemons = {recordDaemon()},
                              std::filesystem::path runnerLog = {})
        : root_(std::move(root)), daemons_(std::move(daemons)), runnerLog_(std::move(runnerLog)) {
        for (const auto& daemon : daemons_)
            installSystemDaemon(root_, daemon.built, daemon.program, daemon.job, daemon.jobFile);
        if (runnerLog_.empty()) runnerLog_ = root_ / "launch-runner.log";
    }
    ~SystemDaemonsRun() { stop(); }
    SystemDaemonsRun(const SystemDaemonsRun&) = delete;
    SystemDaemonsRun& operator=(const SystemDaemonsRun&) = delete;

    // The filter configuration's daemon, which the application's uninstall
    // asks first.
    static Daemon filterConfigurationDaemon() {
        return {QM_NE_CONFIGURATION_DAEMON, ne::ConfigurationNames::executable, QM_NE_CONFIGURATION_JOB,
                ne::ConfigurationNames::jobFile, ne::ConfigurationNames::service};
    }

    // Starts the runner and waits for every daemon's service; throws, with
    // the runner's log, when one does not come up.
    void start() {
        runner_.emplace(Subprocess::spawn(QM_LAUNCH_RUNNER, {"--log", runnerLog_.string()}));
        waitForServices();
    }
    // For a runner another helper started: waits for every daemon's service.
    void waitForServices() const {
        for (const auto& daemon : daemons_) {
            if (daemon.service.empty()) continue;
            if (!waitForSystemService(daemon.service))
                throw std::runtime_error(daemon.service + " did not start: " + fileText(runnerLog_) +
                                         fileText(extraLog_));
        }
    }
    // Ends the runner, which ends its daemons first.
    void stop() {
        if (!runner_) return;
        ::kill(runner_->pid(), SIGTERM);
        runner_->waitUntilExit();
        runner_.reset();
    }
    const std::filesystem::path& runnerLog() const { return runnerLog_; }
    // The log of a runner another helper started, named when a service does not come up.
    void setOtherRunnerLog(std::filesystem::path log) { extraLog_ = std::move(log); }

  private:
    std::filesystem::path root_;
    std::vector<Daemon> daemons_;
    std::filesystem::path runnerLog_;
    std::filesystem::path extraLog_;
    std::optional<Subprocess> runner_;
};

}  // namespace qm::test
