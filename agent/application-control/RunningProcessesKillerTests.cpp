/*
 * Runs the killer against real child processes and checks which of them die. The fixture copies a
 * sleeper program under a chosen name, spawns the copy and adds its pid to a process source that
 * lists nothing else. Policies reach a child through the path of its copy. A test starts its
 * children, fills the policy store, queues one or more passes and drains the killer's queue with
 * an empty block. Only then does it look at exit statuses, log lines or the recorded reads.
 */
#include "agent/application-control/RunningProcessesKiller.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/Clock.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/foundation/QMPasswordDatabase.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the children
// get the test's environment.
extern char** environ;

namespace qm {
namespace {

// The machine's processes are none of the test's business: only the children
// it started are listed, read from /proc like any process.
class ChildrenOnly final : public ProcessInfoSource {
  public:
    // The pid list is not covered by the mutex, so children have to be added before a pass is
    // queued.
    void add(pid_t pid) { pids_.push_back(pid); }
    std::vector<std::string> log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }

    // With a null buffer this only reports the count and records nothing, so asking for the size
    // and then filling a buffer shows up as one "list". The return value is the full count even
    // when fewer pids fit: two children and a capacity of 1 copy one pid and return 2.
    int listAllPids(pid_t* buffer, int capacity) const override {
        if (buffer) {
            record("list");
            std::copy_n(pids_.begin(), std::min<size_t>(pids_.size(), capacity), buffer);
        }
        return static_cast<int>(pids_.size());
    }
    std::optional<std::string> pidPath(pid_t pid) const override {
        // Recorded before the read, so the attempt is in the log even when no path comes back.
        record("path " + std::to_string(pid));
        return proc_.pidPath(pid);
    }
    std::optional<std::string> name(pid_t pid) const override { return proc_.name(pid); }
    std::optional<uid_t> effectiveUid(pid_t pid) const override { return proc_.effectiveUid(pid); }
    std::optional<ExecutableRegion> executableRegion(pid_t pid) const override {
        return proc_.executableRegion(pid);
    }

  private:
    void record(std::string line) const {
        std::lock_guard lock(mutex_);
        log_.push_back(std::move(line));
    }
    ProcProcessInfoSource proc_;
    std::vector<pid_t> pids_;
    // Passes write the log from the killer's queue while the test reads it from its own thread.
    // Both members are mutable because the overrides that record are const.
    mutable std::mutex mutex_;
    mutable std::vector<std::string> log_;
};

// Knows only the uid the test runs under. Children inherit that uid, so the killer finds a user
// name for them; without one it would leave each process before asking for a policy.
class OneUser final : public QMPasswordDatabase {
  public:
    std::vector<QMPasswordEntry> allEntries() const override {
        return {{getuid(), "tester", "/home/tester"}};
    }
    std::optional<QMPasswordEntry> entryForUid(std::uint32_t uid) const override {
        if (uid != getuid()) return std::nullopt;
        return allEntries().front();
    }
};

class RunningProcessesKillerTest : public ::testing::Test {
  protected:
    ~RunningProcessesKillerTest() override {
        // Only children not yet reaped are still in the list. A reaped pid may already belong to
        // another process, so whoever reaps one must erase it first. This body runs before the
        // members are destroyed, so the children are gone before their folder is.
        for (pid_t pid : children_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // A copy of the sleeper under its own name, started.
    pid_t start(const std::string& name) {
        const std::string path = folder_ / name;
        // The copy gives each child an executable path of its own for a policy to match. copy_file
        // throws when the target exists, so a name can be used once per test.
        std::filesystem::copy_file(QM_RUNNING_PROCESS_SLEEPER, path);
        char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
        // posix_spawn returns once the child runs the copy.
        EXPECT_EQ(ProcProcessInfoSource().pidPath(pid), path);
        children_.push_back(pid);
        processes_->add(pid);
        return pid;
    }

    // True when the child ended by the kill signal; false while it runs.
    bool wasKilled(pid_t pid) {
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child runs. A child that ended in some other
        // way is reaped and dropped from the list too, but the answer is still false.
        if (::waitpid(pid, &status, WNOHANG) != pid) return false;
        std::erase(children_, pid);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    void runPass() {
        killer_.killRunningProcesses();
        // Returns when the pass is over. By then a signal has been sent, but the child it hit may
        // not have finished dying.
        killer_.killerQueue().sync([] {});
    }

    // The policy and its file are joined by the application id: for "deny", both this helper and
    // fileFor use "app-deny".
    static QMApplicationPolicy policy(const std::string& id, QMPolicyActionIdStr action, bool kill,
                                      QMMonitorOnly monitorOnly = QMMonitorOnly::secure) {
        return QMApplicationPolicy(id, std::nullopt, "policy " + id, "app-" + id, "application " + id, action,
                                   {}, {}, "app", monitorOnly, true, 1, std::nullopt, std::nullopt,
                                   std::nullopt, false, kill, true, std::nullopt);
    }
    static QMApplicationFile fileFor(const std::string& id, const std::string& path) {
        return QMApplicationFile(1, "apps", path, "", QMCertificateData(), "", "app-" + id, "", -1, -1,
                                 QMTransactionType::add, 0);
    }

    test::TemporarySystemRoot root_;
    test::TemporaryDirectory folder_;
    std::shared_ptr<test::RecordingLogger> logger_ = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger_{logger_};
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<ChildrenOnly> processes_ = std::make_shared<ChildrenOnly>();
    ScopedProcessInfoSource scopedProcesses_{processes_};
    std::shared_ptr<ApplicationPolicyInternalStorage> store_ =
        std::make_shared<ApplicationPolicyInternalStorage>(clock_);
    // Declared after the logger scope, the process source and the store, so it is destroyed before
    // them, and its destructor waits for queued passes while they still exist.
    RunningProcessesKiller killer_{std::make_shared<CertificateAndHashCache>(clock_), store_, processes_,
                                   std::make_shared<QMUsernameCache>(std::make_shared<OneUser>(), clock_),
                                   std::make_shared<FileInstallStorage>()};
    std::vector<pid_t> children_;
};

TEST_F(RunningProcessesKillerTest, OnlyDeniedProcessesWhosePolicyAsksForItAreKilled) {
    const struct {
        const char* name;
        QMPolicyActionIdStr action;
        bool kill;
        QMMonitorOnly monitorOnly;
        bool killed;
    } cases[] = {
        {"deny", QMPolicyActionIdStr::deny, true, QMMonitorOnly::secure, true},
        {"deny-with-request", QMPolicyActionIdStr::denyWithRequest, true, QMMonitorOnly::secure, true},
        {"deny-monitor-only", QMPolicyActionIdStr::deny, true, QMMonitorOnly::monitor, true},
        {"deny-without-kill", QMPolicyActionIdStr::deny, false, QMMonitorOnly::secure, false},
        {"permit", QMPolicyActionIdStr::permit, true, QMMonitorOnly::secure, false},
        {"no-policy", QMPolicyActionIdStr::deny, true, QMMonitorOnly::secure, false},
    };
    std::vector<QMApplicationPolicy> policies;
    std::vector<QMApplicationFile> files;
    std::vector<pid_t> pids;
    for (const auto& c : cases) {
        const std::string id = c.name;
        pids.push_back(start(id));
        // This child runs without a policy, so the action and kill flag in its row are never used.
        if (id == "no-policy") continue;
        policies.push_back(policy(id, c.action, c.kill, c.monitorOnly));
        files.push_back(fileFor(id, folder_ / id));
    }
    store_->setPolicies(policies, files, {}, {});
    runPass();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // A child expected to die gets a blocking wait, since a poll right after the pass could
        // come too early. Waiting like that for a survivor would hang, so the others are polled.
        if (cases[i].killed) {
            int status = 0;
            ASSERT_EQ(::waitpid(pids[i], &status, 0), pids[i]);
            std::erase(children_, pids[i]);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        } else {
            EXPECT_FALSE(wasKilled(pids[i]));
        }
    }
    // The lines are expected in the order the children were started. "policy" appears twice
    // because the policy's own name is "policy deny".
    EXPECT_EQ(logger_->messages("info"),
              (std::vector<std::string>{
                  "Running Processes Killer: Matched policy policy deny, killing process " + folder_ / "deny",
                  "Running Processes Killer: Matched policy policy deny-with-request, killing "
                  "process " +
                      folder_ / "deny-with-request",
                  "Running Processes Killer: Matched policy policy deny-monitor-only, killing "
                  "process " +
                      folder_ / "deny-monitor-only"}));
}

TEST_F(RunningProcessesKillerTest, TwoCallsRunTwoWholePassesInOrder) {
    const pid_t first = start("one");
    const pid_t second = start("two");
    // Neither child is denied: one is permitted and the other has no policy, so both are still
    // running for the second pass.
    store_->setPolicies({policy("one", QMPolicyActionIdStr::permit, true)}, {fileFor("one", folder_ / "one")},
                        {}, {});
    killer_.killRunningProcesses();
    killer_.killRunningProcesses();
    // One drain covers both passes because they share a serial queue.
    killer_.killerQueue().sync([] {});
    const std::string a = "path " + std::to_string(first);
    const std::string b = "path " + std::to_string(second);
    // The event builder may read a path again; what counts is that the passes
    // do not interleave.
    auto log = processes_->log();
    // Collapses neighbouring repeats, so list, a, a, b becomes list, a, b. Interleaved passes
    // would still fail: list, list, a, a, b, b would shrink to a single list, a, b.
    log.erase(std::unique(log.begin(), log.end()), log.end());
    EXPECT_EQ(log, (std::vector<std::string>{"list", a, b, "list", a, b}));
    EXPECT_EQ(logger_->messages("debug"),
              (std::vector<std::string>{"Running Processes Killer: Start running processes kill",
                                        "Running Processes Killer: End running processes kill",
                                        "Running Processes Killer: Start running processes kill",
                                        "Running Processes Killer: End running processes kill"}));
}

}  // namespace
}  // namespace qm
