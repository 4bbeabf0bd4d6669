// The runner and launchctl as built, under a temporary system root: jobs
// from both folders, an agent per graphical session user, launchctl's loads.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "platform/launchd/LaunchControl.h"
#include "platform/proc/Subprocess.h"
#include "platform/root/UniqueFd.h"
#include "tests/support/FolderWait.h"
#include "tests/support/HeldConnections.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"
#include "tests/support/UserCommand.h"

namespace qm::launchd {
namespace runner_program_tests {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t kAnn = 4242;

std::string readAll(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> linesStartingWith(const fs::path& path, const std::string& start) {
    std::vector<std::string> found;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(start)) found.push_back(line);
    return found;
}

// A job of the test job; `said`, when given, is what it writes to its
// standard error as it starts.
std::string jobPlist(const std::string& label, const std::string& output, bool keepAlive,
                     const std::string& said = {}) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "<key>Label</key><string>" +
           label +
           "</string>\n<key>ProgramArguments</key><array><string>/usr/libexec/test-job</string><string>" +
           output + "</string>" + (said.empty() ? "" : "<string>" + said + "</string>") +
           "</array>\n<key>RunAtLoad</key><true/>\n<key>KeepAlive</key>" +
           (keepAlive ? "<true/>" : "<false/>") + "\n</dict>\n</plist>\n";
}

// Waits, woken by changes in `folder`, until `done` holds; false after 30 s.
bool waitFor(const fs::path& folder, const std::function<bool()>& done) {
    return test::waitInFolder(folder, done, 30s);
}

// A process of `uid` that sends `request` to the runner's socket `count`
// times, one connection after another, each time reading the answer to its
// end. Returns once the process ended; false when it could not become the
// user or reach the socket, or did not end within 60 s.
bool floodAsUser(const fs::path& socket, uid_t uid, int count, const std::string& request) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket.native().size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
    const pid_t flooder = ::fork();
    if (flooder < 0) return false;
    if (flooder == 0) {
        // Only async-signal-safe calls from here: the test's process has threads.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(1);
        for (int i = 0; i < count; ++i) {
            const int connection = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connection < 0 ||
                ::connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                ::_exit(2);
            if (::send(connection, request.data(), request.size(), MSG_NOSIGNAL) < 0) ::_exit(3);
            char answer[256];
            while (::read(connection, answer, sizeof answer) > 0) {
            }
            ::close(connection);
        }
        ::_exit(0);
    }
    UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, flooder, 0)));
    pollfd watched{ended.get(), POLLIN, 0};
    const bool done = ended && ::poll(&watched, 1, 60000) == 1;
    if (!done) ::kill(flooder, SIGKILL);
    int status = 0;
    ::waitpid(flooder, &status, 0);
    return done && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The counts of the runner's summaries of `uid`'s left-out refusals, in order.
std::vector<long> refusalSummaries(const std::string& log, uid_t uid) {
    std::vector<long> counts;
    const std::string prefix = "Launch runner: ";
    const std::string suffix = " more refusals from uid " + std::to_string(uid) + " in the last 10 s";
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const auto start = line.find(prefix);
        if (start == std::string::npos || !line.ends_with(suffix)) continue;
        counts.push_back(std::stol(line.substr(start + prefix.size())));
    }
    return counts;
}

class LaunchRunnerProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the runner starts jobs as root and as other users, which takes root";
        root.emplace();
        // Other users reach the job's program under the root and write their lines.
        fs::permissions(root->path(), fs::perms(0755));
        fs::create_directories(output.path() / "out");
        fs::permissions(output.path(), fs::perms(0755));
        fs::permissions(output.path() / "out", fs::perms(01777));
        // The programs run as another user are copies in the root, root's
        // and open to all as an installation is: the build folder may lie
        // where no other user may go (a clone in a private folder).
        install(QM_LAUNCHD_TEST_JOB, "usr/libexec/test-job");
        install(QM_LAUNCHCTL, "bin/launchctl");
        write("etc/passwd",
              "root:x:0:0:root:/root:/bin/sh\nann:x:4242:4242:Ann:/home/ann:/bin/sh\n"
              "tess:x:4343:4343:Tess:/home/tess:/bin/sh\n");
        fs::create_directories(root->path() / "home/ann");
        ::chown((root->path() / "home/ann").c_str(), kAnn, kAnn);
        sessions("SESSIONS=c1 c2\nACTIVE=c1\n",
                 {{"c1", "USER=ann\nTYPE=x11\n"}, {"c2", "USER=tess\nTYPE=tty\n"}});
        write("Library/LaunchDaemons/daemon.plist", jobPlist("daemon", out("daemon"), false));
        write("Library/LaunchAgents/agent.plist", jobPlist("agent", out("agent"), true));
        // A user's file in the daemons' folder must never run as root.
        write("Library/LaunchDaemons/planted.plist", jobPlist("planted", out("planted"), false));
        ::chown((root->path() / "Library/LaunchDaemons/planted.plist").c_str(), kAnn, kAnn);
    }
    void TearDown() override { stopRunner(); }

    // Ends the runner as the system does, with SIGTERM; false when it had
    // to be killed.
    bool stopRunner() {
        if (!runner) return true;
        // The runner ends its jobs first; killed only when it does not end.
        UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, runner->pid(), 0)));
        ::kill(runner->pid(), SIGTERM);
        pollfd watched{ended.get(), POLLIN, 0};
        const bool stopped = ended && ::poll(&watched, 1, 20000) > 0;
        if (!stopped) ::kill(runner->pid(), SIGKILL);
        runner->waitUntilExit();
        runner.reset();
        return stopped;
    }

    // launchctl run as `uid` (root unless given), from the root; its exit
    // status. What it writes goes to `said` when given. A child that could
    // not become the user or start launchctl fails the test with its reason,
    // never passing for launchctl's status.
    int launchctl(const std::string& verb, const fs::path& file, uid_t uid = 0, const fs::path& said = {}) {
        const auto ran = test::runAsUser(
            uid, (root->path() / "bin/launchctl").string(),
            file.empty() ? std::vector<std::string>{verb} : std::vector<std::string>{verb, file.string()});
        if (!ran.failure.empty()) {
            ADD_FAILURE() << "launchctl " << verb << " as uid " << uid << ": " << ran.failure;
            return -1;
        }
        if (!said.empty()) std::ofstream(said, std::ios::binary | std::ios::trunc) << ran.output;
        return ran.status;
    }

    // A copy of a program of the build, at `relative` under the root, with
    // every folder on its way open to all.
    void install(const fs::path& program, const std::string& relative) {
        write(relative, readAll(program), 0755);
        for (auto folder = (root->path() / relative).parent_path(); folder != root->path();
             folder = folder.parent_path())
            fs::permissions(folder, fs::perms(0755));
    }
    void write(const std::string& relative, const std::string& text, mode_t mode = 0644) {
        const fs::path path = root->path() / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        ::chmod(path.c_str(), mode);
    }
    void sessions(const std::string& seat, const std::vector<std::pair<std::string, std::string>>& records) {
        for (const auto& [id, record] : records) write("run/systemd/sessions/" + id, record);
        write("run/systemd/seats/seat0", seat);
    }
    std::string out(const std::string& name) const { return (output.path() / "out" / name).string(); }
    std::vector<std::string> started(const std::string& name) const {
        return linesStartingWith(out(name), "started ");
    }
    std::vector<std::string> terminated(const std::string& name) const {
        return linesStartingWith(out(name), "terminated ");
    }
    bool waitForLines(const std::string& name, const std::string& kind, size_t count) {
        return waitFor(output.path() / "out",
                       [&] { return linesStartingWith(out(name), kind + " ").size() >= count; });
    }
    // `untilListening` false: a job that floods the log may turn the file
    // over twice before the runner's line could be read.
    void startRunner(bool untilListening = true) {
        runner.emplace(Subprocess::spawn(QM_LAUNCH_RUNNER, {"--log", log().string()}));
        const fs::path socket = root->path() / fs::path(kControlSocket).relative_path();
        fs::create_directories(socket.parent_path());
        ASSERT_TRUE(waitFor(socket.parent_path(), [&] { return fs::exists(socket); })) << readAll(log());
        if (!untilListening) return;
        // The socket takes requests before the folders' jobs are loaded; the
        // line comes once they are, with every refusal of theirs written.
        ASSERT_TRUE(waitFor(output.path(), [&] {
            return readAll(log()).find("Launch runner: Listening at ") != std::string::npos;
        })) << readAll(log());
    }
    fs::path log() const { return output.path() / "runner.log"; }

    test::TemporaryDirectory output;
    std::optional<test::TemporarySystemRoot> root;
    test::ScopedEnvironmentVariable display{"DISPLAY", ":7"};
    test::ScopedEnvironmentVariable runnerOnly{"RUNNER_ONLY", "secret"};
    std::optional<Subprocess> runner;
};

TEST_F(LaunchRunnerProgramTest, DaemonsRunAsRootAgentsAsTheGraphicalSessionsUserAndPlantedJobsNever) {
    startRunner();
    ASSERT_TRUE(waitForLines("daemon", "started", 1)) << readAll(log());
    ASSERT_TRUE(waitForLines("agent", "started", 1)) << readAll(log());
    const std::string rootSetting = " QUILLMARK_ROOT=" + root->path().string() + " ";
    const auto daemon = started("daemon")[0];
    EXPECT_NE(daemon.find(" uid=0 euid=0 gid=0 HOME=/root USER=root LOGNAME=root"), std::string::npos)
        << daemon;
    const auto agent = started("agent")[0];
    EXPECT_NE(agent.find(" uid=4242 euid=4242 gid=4242 HOME=/home/ann USER=ann LOGNAME=ann"),
              std::string::npos)
        << agent;
    for (const auto& line : {daemon, agent}) {
        EXPECT_NE(line.find(rootSetting), std::string::npos) << line;
        EXPECT_NE(line.find(" DISPLAY=:7 "), std::string::npos) << line;
        EXPECT_NE(line.find(" RUNNER_ONLY=(unset) "), std::string::npos) << line;
    }
    EXPECT_NE(daemon.find(" XDG_RUNTIME_DIR=(unset) "), std::string::npos) << daemon;
    EXPECT_NE(agent.find(" XDG_RUNTIME_DIR=" + (root->path() / "run/user/4242").string() + " "),
              std::string::npos)
        << agent;
    EXPECT_TRUE(agent.ends_with(" cwd=/")) << agent;
    EXPECT_EQ(started("agent").size(), 1u) << "tess's session is a text one";
    EXPECT_FALSE(fs::exists(out("planted")));
    EXPECT_NE(readAll(log()).find("Launch runner: Refused job file " +
                                  (root->path() / "Library/LaunchDaemons/planted.plist").string() +
                                  ": owned by uid 4242, not by root\n"),
              std::string::npos)
        << readAll(log());

    // Ann's session ends: her agent gets SIGTERM and stays ended.
    sessions("SESSIONS=c2\n", {});
    ASSERT_TRUE(waitForLines("agent", "terminated", 1)) << readAll(log());
    // She logs in again: a new process at once.
    sessions("SESSIONS=c2 c3\nACTIVE=c3\n", {{"c3", "USER=ann\nTYPE=wayland\n"}});
    ASSERT_TRUE(waitForLines("agent", "started", 2)) << readAll(log());

    ::kill(runner->pid(), SIGTERM);
    EXPECT_EQ(runner->waitUntilExit(), 0);
    runner.reset();
    EXPECT_EQ(terminated("daemon").size(), 1u);
    EXPECT_EQ(terminated("agent").size(), 2u);
}

// Root's requests reach every job; a user's only his own instances of the
// per-user jobs, whatever he names.
TEST_F(LaunchRunnerProgramTest, LaunchctlReachesEveryJobForRootAndAUsersOwnPerUserJobsForHim) {
    constexpr uid_t kTess = 4343;
    constexpr uid_t kNobodyKnown = 4545;
    // Both users at the seat with graphical sessions, each with an instance of the per-user job.
    sessions("SESSIONS=c1 c2\nACTIVE=c1\n",
             {{"c1", "USER=ann\nTYPE=x11\n"}, {"c2", "USER=tess\nTYPE=x11\n"}});
    std::ofstream(out("agent")).close();
    fs::permissions(out("agent"), fs::perms(0666));
    startRunner();
    ASSERT_TRUE(waitForLines("daemon", "started", 1)) << readAll(log());
    ASSERT_TRUE(waitForLines("agent", "started", 2)) << readAll(log());
    const fs::path daemon = root->path() / "Library/LaunchDaemons/daemon.plist";
    const fs::path agent = root->path() / "Library/LaunchAgents/agent.plist";
    const fs::path said = output.path() / "said";
    const auto listed = [&](uid_t uid) {
        EXPECT_EQ(launchctl("list", {}, uid, said), 0) << readAll(said);
        return readAll(said);
    };

    // What a user may not reach: a daemon, a file outside the agents'
    // folder, and anything at all for a uid without an account.
    EXPECT_EQ(launchctl("unload", daemon, kAnn, said), 1);
    EXPECT_EQ(readAll(said),
              "launchctl: " + daemon.string() +
                  ": refused: a user unloads only the per-user jobs of /Library/LaunchAgents/\n");
    EXPECT_EQ(launchctl("load", root->path() / "Library/LaunchDaemons/planted.plist", kAnn), 1);
    EXPECT_EQ(launchctl("load", root->path() / "etc/passwd", kAnn), 1);
    EXPECT_EQ(launchctl("unload", agent, kNobodyKnown, said), 1);
    EXPECT_EQ(readAll(said), "launchctl: uid 4545 has no account\n");
    EXPECT_NE(readAll(log()).find("Launch runner: Refused a request of ann (uid 4242, pid "),
              std::string::npos)
        << readAll(log());
    EXPECT_TRUE(terminated("daemon").empty());
    EXPECT_EQ(listed(kAnn).find("daemon"), std::string::npos) << "a user lists his own jobs";

    // tess's unload of the per-user job ends her instance, never ann's.
    EXPECT_EQ(launchctl("unload", agent, kTess), 0);
    ASSERT_EQ(terminated("agent").size(), 1u) << "answered once her instance ended";
    const auto startedAs = [&](const std::string& user) {
        for (const auto& line : started("agent"))
            if (line.find(" USER=" + user + " ") != std::string::npos)
                return line.substr(line.find("pid="), line.find(' ', line.find("pid=")) - line.find("pid="));
        return std::string("none");
    };
    EXPECT_EQ(terminated("agent")[0], "terminated " + startedAs("tess"));
    EXPECT_EQ(listed(kTess), "PID\tLabel\n");
    EXPECT_NE(listed(kAnn).find("\tagent\n"), std::string::npos);

    // ann reloads her own, as the application does when it updates her UI agent.
    EXPECT_EQ(launchctl("unload", agent, kAnn), 0);
    EXPECT_EQ(terminated("agent").size(), 2u);
    EXPECT_EQ(launchctl("load", agent, kAnn), 0) << readAll(log());
    ASSERT_TRUE(waitForLines("agent", "started", 3)) << readAll(log());
    EXPECT_NE(started("agent")[2].find(" USER=ann "), std::string::npos) << started("agent")[2];
    EXPECT_EQ(launchctl("load", agent, kAnn, said), 1);
    EXPECT_EQ(readAll(said), "launchctl: agent: already loaded\n");
    EXPECT_EQ(started("agent").size(), 3u) << "tess's stays unloaded";

    // Root keeps every job: the unload answers once the process is gone, the
    // load starts it afresh.
    const std::string everything = listed(0);
    EXPECT_NE(everything.find("\tdaemon\n"), std::string::npos) << everything;
    EXPECT_NE(everything.find("\tagent for ann\n"), std::string::npos) << everything;
    EXPECT_EQ(launchctl("unload", daemon), 0);
    EXPECT_EQ(terminated("daemon").size(), 1u);
    EXPECT_EQ(launchctl("unload", daemon), 0) << "nothing loaded is no failure";
    EXPECT_EQ(launchctl("load", daemon), 0);
    ASSERT_TRUE(waitForLines("daemon", "started", 2)) << readAll(log());
    EXPECT_NE(launchctl("load", daemon), 0) << "already loaded";
    EXPECT_NE(launchctl("load", root->path() / "Library/LaunchDaemons/planted.plist"), 0);
    EXPECT_FALSE(fs::exists(out("planted")));
}

// launchctl says why a request failed, and nothing when it succeeded: an
// unload of a job that is not loaded is done, which is all its caller
// (a loader that unloads before it loads) asked.
TEST_F(LaunchRunnerProgramTest, LaunchctlSaysWhyARequestFailedAndNothingWhenOneSucceeded) {
    startRunner();
    ASSERT_TRUE(waitForLines("daemon", "started", 1)) << readAll(log());
    const fs::path daemon = root->path() / "Library/LaunchDaemons/daemon.plist";
    const fs::path planted = root->path() / "Library/LaunchDaemons/planted.plist";
    struct Case {
        const char* what;
        const char* verb;
        fs::path file;
        uid_t uid;
        int status;
        std::string said;
    };
    const std::vector<Case> cases{
        {"an unload", "unload", daemon, 0, 0, ""},
        {"an unload of what is not loaded", "unload", daemon, 0, 0, ""},
        {"a load", "load", daemon, 0, 0, ""},
        {"a load of what is loaded", "load", daemon, 0, 1, "launchctl: daemon: already loaded\n"},
        {"a load of a user's file", "load", planted, 0, 1,
         "launchctl: " + planted.string() + ": refused: owned by uid 4242, not by root\n"},
        {"a user's unload of a daemon", "unload", daemon, kAnn, 1,
         "launchctl: " + daemon.string() +
             ": refused: a user unloads only the per-user jobs of /Library/LaunchAgents/\n"},
    };
    const fs::path said = output.path() / "said";
    for (const auto& c : cases) {
        EXPECT_EQ(launchctl(c.verb, c.file, c.uid, said), c.status) << c.what;
        EXPECT_EQ(readAll(said), c.said) << c.what;
    }
}

// What a job writes to its standard output and error is the runner's to
// log, a line at a time under the job's name, as a machine's launch jobs
// write to its log: never to the terminal the runner was started from, and
// never as a line that reads as the runner's own.
TEST_F(LaunchRunnerProgramTest, AJobsOutputGoesToTheRunnersLogUnderTheJobsName) {
    write("Library/LaunchDaemons/daemon.plist",
          jobPlist("daemon", out("daemon"), false, "Launch runner: Started nothing"));
    write("Library/LaunchAgents/agent.plist", jobPlist("agent", out("agent"), true, "a line of the agent"));
    startRunner();
    ASSERT_TRUE(waitForLines("daemon", "started", 1)) << readAll(log());
    ASSERT_TRUE(waitForLines("agent", "started", 1)) << readAll(log());
    const auto pidOf = [](const std::string& startedLine) {
        const auto at = startedLine.find("pid=") + 4;
        return startedLine.substr(at, startedLine.find(' ', at) - at);
    };
    const std::string daemonLine =
        " daemon (pid " + pidOf(started("daemon")[0]) + "): Launch runner: Started nothing\n";
    const std::string agentLine =
        " agent for ann (pid " + pidOf(started("agent")[0]) + "): a line of the agent\n";
    ASSERT_TRUE(waitFor(output.path(), [&] {
        const std::string text = readAll(log());
        return text.find(daemonLine) != std::string::npos && text.find(agentLine) != std::string::npos;
    })) << readAll(log());
}

TEST_F(LaunchRunnerProgramTest, AgentsStartOnlyForKnownUsersWithASessionAndNeverFromASwappedLink) {
    // dan has an account but no session; ghost has a session but no account.
    write("etc/passwd",
          "root:x:0:0:root:/root:/bin/sh\nann:x:4242:4242:Ann:/home/ann:/bin/sh\n"
          "dan:x:4444:4444:Dan:/home/dan:/bin/sh\n");
    sessions("SESSIONS=c1 c5\nACTIVE=c1\n",
             {{"c1", "USER=ann\nTYPE=x11\n"}, {"c5", "USER=ghost\nTYPE=x11\n"}});
    // Both users' processes append to the one file.
    std::ofstream(out("agent")).close();
    fs::permissions(out("agent"), fs::perms(0666));
    startRunner();
    ASSERT_TRUE(waitForLines("agent", "started", 1)) << readAll(log());
    EXPECT_EQ(started("agent").size(), 1u);
    EXPECT_NE(started("agent")[0].find(" USER=ann "), std::string::npos) << started("agent")[0];
    const std::string runnerLog = readAll(log());
    EXPECT_EQ(runnerLog.find("Started agent for dan"), std::string::npos) << runnerLog;
    EXPECT_NE(runnerLog.find("Launch runner: Cannot start agent for ghost: no such user\n"),
              std::string::npos)
        << runnerLog;

    // The agent's job file is swapped for a link to a root-owned job that
    // runs something else: loading it again takes nothing.
    write("elsewhere/other.plist", jobPlist("agent", out("swapped"), true));
    const fs::path job = root->path() / "Library/LaunchAgents/agent.plist";
    EXPECT_EQ(launchctl("unload", job), 0);
    ASSERT_TRUE(waitForLines("agent", "terminated", 1)) << readAll(log());
    fs::remove(job);
    fs::create_symlink(root->path() / "elsewhere/other.plist", job);
    EXPECT_NE(launchctl("load", job), 0);
    EXPECT_NE(readAll(log()).find("Launch runner: Refused job file " + job.string() + ": a symbolic link\n"),
              std::string::npos)
        << readAll(log());

    // Put back as it was, the job runs again for ann, and for dan once he has a session.
    fs::remove(job);
    write("Library/LaunchAgents/agent.plist", jobPlist("agent", out("agent"), true));
    sessions("SESSIONS=c1 c5 c6\nACTIVE=c6\n", {{"c6", "USER=dan\nTYPE=x11\n"}});
    EXPECT_EQ(launchctl("load", job), 0) << readAll(log());
    ASSERT_TRUE(waitForLines("agent", "started", 3)) << readAll(log());
    const auto users = started("agent");
    EXPECT_EQ(
        std::count_if(users.begin(), users.end(),
                      [](const std::string& line) { return line.find(" USER=dan ") != std::string::npos; }),
        1)
        << readAll(out("agent"));
    EXPECT_FALSE(fs::exists(out("swapped")));
}

// Every local user may reach the runner: one user's connections, held open
// silent or with a request begun and never ended, hold up no other request,
// root's least of all. The bound is generous: the runner, taking one
// connection at a time, answered only after each held one ran out.
TEST_F(LaunchRunnerProgramTest, AUsersHeldConnectionsHoldUpNoOtherUsersRequest) {
    startRunner();
    ASSERT_TRUE(waitForLines("daemon", "started", 1)) << readAll(log());
    // ann's process: more connections than the runner keeps for one user,
    // every other one with half a request; it holds them until the test ends.
    const test::HeldConnections held(root->path() / fs::path(kControlSocket).relative_path(), kAnn, 40,
                                     "unload /");
    ASSERT_TRUE(held.failure().empty()) << "ann's connections: " << held.failure();

    constexpr uid_t kTess = 4343;
    const fs::path daemon = root->path() / "Library/LaunchDaemons/daemon.plist";
    struct Case {
        const char* what;
        const char* verb;
        fs::path file;
        uid_t uid;
    };
    const std::vector<Case> cases{
        {"root's list", "list", {}, 0},
        {"root's unload", "unload", daemon, 0},
        {"root's load", "load", daemon, 0},
        {"another user's list", "list", {}, kTess},
    };
    for (const auto& c : cases) {
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(launchctl(c.verb, c.file, c.uid), 0) << c.what << "\n" << readAll(log());
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s) << c.what;
    }
    EXPECT_NE(readAll(log()).find("Launch runner: Closed a connection of uid 4242 (pid "), std::string::npos)
        << readAll(log());
}

// One process of a user without an account once added 17.7 MB to the
// runner's log in ten seconds, a refusal line per request. Now each user has
// twenty lines a window and a summary counts the rest, and nothing is lost
// from the count.
TEST_F(LaunchRunnerProgramTest, AUsersFloodOfTheSocketLeavesAFewRefusalLinesAndASummaryThatCountsTheRest) {
    startRunner();
    constexpr uid_t kNoAccount = 5555;
    constexpr int kRequests = 400;
    ASSERT_TRUE(floodAsUser(root->path() / fs::path(kControlSocket).relative_path(), kNoAccount, kRequests,
                            "list\n"));
    const std::string refusal = "Launch runner: Refused a request of uid 5555 (pid ";
    const auto counted = [&] {
        const std::string text = readAll(log());
        long total = 0;
        for (const long count : refusalSummaries(text, kNoAccount)) total += count;
        std::size_t written = 0;
        for (std::size_t at = text.find(refusal); at != std::string::npos; at = text.find(refusal, at + 1))
            ++written;
        return std::pair<std::size_t, long>{written, total};
    };
    // The summary comes when the user's window ends, without another request.
    ASSERT_TRUE(waitFor(output.path(),
                        [&] {
                            const auto [written, summed] = counted();
                            return static_cast<long>(written) + summed == kRequests;
                        }))
        << "lines and summaries: " << counted().first << " + " << counted().second << "\n"
        << readAll(log());
    const auto [written, summed] = counted();
    const auto summaries = refusalSummaries(readAll(log()), kNoAccount);
    // Twenty lines in each window; the last window may have left nothing out.
    EXPECT_LE(written, 20u * (summaries.size() + 1)) << readAll(log());
    EXPECT_GE(summed, kRequests / 2);
}

// A user's refusals and what the runner does for him have a share each: a
// burst of refused requests once withheld the lines of his next ordinary
// reload, as if they too were refusals.
TEST_F(LaunchRunnerProgramTest, AUsersRefusalsNeverWithholdTheLinesOfHisOrdinaryRequests) {
    startRunner();
    ASSERT_TRUE(waitForLines("agent", "started", 1)) << readAll(log());
    const fs::path socket = root->path() / fs::path(kControlSocket).relative_path();
    const fs::path daemon = root->path() / "Library/LaunchDaemons/daemon.plist";
    ASSERT_TRUE(floodAsUser(socket, kAnn, 60, "unload " + daemon.string() + "\n"));

    const fs::path agent = root->path() / "Library/LaunchAgents/agent.plist";
    EXPECT_EQ(launchctl("unload", agent, kAnn), 0);
    EXPECT_EQ(launchctl("load", agent, kAnn), 0);
    ASSERT_TRUE(waitForLines("agent", "started", 2)) << readAll(log());
    const std::string text = readAll(log());
    EXPECT_NE(text.find("Launch runner: Unloaded agent for ann"), std::string::npos) << text;
    EXPECT_NE(text.find("Launch runner: Loaded agent from " + agent.string() + " for ann"), std::string::npos)
        << text;
    std::size_t starts = 0;
    for (auto at = text.find("Launch runner: Started agent for ann"); at != std::string::npos;
         at = text.find("Launch runner: Started agent for ann", at + 1))
        ++starts;
    EXPECT_EQ(starts, 2u) << text;
    // Every refusal is a line or counted once its window ends, and none is
    // counted as a line.
    const std::string refusal = "Launch runner: Refused a request of ann (uid 4242, ";
    ASSERT_TRUE(waitFor(output.path(), [&] {
        const std::string now = readAll(log());
        long counted = 0;
        for (const long count : refusalSummaries(now, kAnn)) counted += count;
        for (auto at = now.find(refusal); at != std::string::npos; at = now.find(refusal, at + 1)) ++counted;
        return counted == 60;
    })) << readAll(log());
    EXPECT_EQ(readAll(log()).find(" more lines from uid 4242"), std::string::npos) << readAll(log());
}

// A user may unload and load his own job again and again: what the runner
// says of it, its end included, is his share of lines, and a summary counts
// the rest.
TEST_F(LaunchRunnerProgramTest, AUsersReloadsOfHisOwnJobStayWithinHisShareOfLines) {
    const auto begun = std::chrono::steady_clock::now();
    startRunner();
    ASSERT_TRUE(waitForLines("agent", "started", 1)) << readAll(log());
    const fs::path agent = root->path() / "Library/LaunchAgents/agent.plist";
    const std::string summary = " more lines from uid 4242 in the last 10 s";
    // He reloads until a summary shows some of his lines were left out. A
    // loaded machine's reloads may be slow enough that no window overflows
    // for a while, so the count of reloads is not fixed in advance.
    int reloads = 0;
    while (readAll(log()).find(summary) == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now() - begun, 120s) << readAll(log());
        ASSERT_EQ(launchctl("unload", agent, kAnn), 0);
        ASSERT_EQ(launchctl("load", agent, kAnn), 0);
        ++reloads;
    }
    // The reloads took effect (an instance unloaded at once may be ended
    // before it says it started, so not every one is seen).
    ASSERT_TRUE(waitForLines("agent", "started", 2)) << readAll(log());
    std::size_t annsLines = 0;
    std::istringstream text(readAll(log()));
    for (std::string line; std::getline(text, line);)
        if (line.find("Launch runner: ") != std::string::npos && line.find(" for ann") != std::string::npos)
            ++annsLines;
    // Four lines a reload (unloaded, ended, loaded, started), twenty a
    // window; a window opens only once the one before it has ended, so no
    // more than one a ten seconds of the run, and the one open now. The
    // first start was the runner's own.
    const auto elapsed = std::chrono::steady_clock::now() - begun;
    const auto windows = static_cast<std::size_t>(elapsed / 10s) + 1;
    EXPECT_LE(annsLines, 1u + 20u * windows) << reloads << " reloads, " << readAll(log());
}

// What a daemon writes goes to the runner's log, and a daemon may write
// without end: past its bound the log becomes "<log>.1" and a fresh file
// takes the newest lines, so the two together stay within twice the bound.
TEST_F(LaunchRunnerProgramTest, AJobThatWritesWithoutEndLeavesTheLogAndTheOlderFileWithinTheirBound) {
    write(
        "usr/libexec/flood",
        "#!/bin/sh\n/usr/bin/head -c 20000000 /dev/zero | /usr/bin/tr '\\0' x\necho\necho the flood ended\n",
        0755);
    write("Library/LaunchDaemons/daemon.plist",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
          "<key>Label</key><string>flood</string>\n<key>ProgramArguments</key><array><string>"
          "/usr/libexec/flood</string></array>\n<key>RunAtLoad</key><true/>\n<key>KeepAlive</key><false/>\n"
          "</dict>\n</plist>\n");
    startRunner(false);
    ASSERT_TRUE(waitFor(output.path(),
                        [&] { return readAll(log()).find("): the flood ended\n") != std::string::npos; }));
    // A bound of 8 MiB; the line that passes it stays in the file it passed.
    constexpr std::uintmax_t kBound = std::uintmax_t{8} << 20;
    constexpr std::uintmax_t kLongestLine = 4096 + 128;
    const fs::path older = log().string() + ".1";
    ASSERT_TRUE(fs::exists(older)) << "20 MB of output passed the bound";
    EXPECT_LE(fs::file_size(log()), kBound + kLongestLine);
    EXPECT_LE(fs::file_size(older), kBound + kLongestLine);
    // Every line of both is whole: a stamp, then the job's name or the runner's.
    for (const fs::path& file : {older, log()}) {
        std::ifstream in(file);
        std::size_t lines = 0;
        for (std::string line; std::getline(in, line); ++lines)
            ASSERT_TRUE(line.size() > 20 && line[4] == '-' && line[19] == ' ')
                << file << ": " << line.substr(0, 80);
        EXPECT_GT(lines, 0u) << file;
    }
}

// A user's agent job writes what he makes it write (its standard output is
// his to open through /proc): 20 MB of its lines once turned the runner's log
// over twice, and every earlier line went. A user's jobs' lines are his share
// of lines, as what the runner does for him is, and a summary counts the
// rest, at the latest when the runner stops.
TEST_F(LaunchRunnerProgramTest, AUsersAgentJobWritingWithoutEndStaysWithinHisShareAndLeavesTheEarlierLines) {
    constexpr long kLines = 200000;  // 20 MB
    write("usr/libexec/flood",
          "#!/bin/sh\n/usr/bin/yes " + std::string(99, 'x') + " | /usr/bin/head -n " +
              std::to_string(kLines) + "\necho the flood ended\necho ended > " + out("flood") + "\n",
          0755);
    write("Library/LaunchAgents/agent.plist",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
          "<key>Label</key><string>flood</string>\n<key>ProgramArguments</key><array><string>"
          "/usr/libexec/flood</string></array>\n<key>RunAtLoad</key><true/>\n<key>KeepAlive</key><false/>\n"
          "</dict>\n</plist>\n");
    startRunner();
    ASSERT_TRUE(waitFor(output.path() / "out", [&] { return fs::exists(out("flood")); })) << readAll(log());
    ASSERT_TRUE(stopRunner());

    const std::string text = readAll(log());
    EXPECT_FALSE(fs::exists(log().string() + ".1")) << "the log was turned over";
    EXPECT_NE(text.find("Launch runner: Listening at "), std::string::npos) << "the earlier lines went";
    EXPECT_NE(text.find("Launch runner: Stopped"), std::string::npos);
    std::size_t written = 0;
    long summed = 0;
    std::size_t summaries = 0;
    const std::string summary = " more job lines from uid 4242 in the last 10 s";
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // "<stamp> flood for ann (pid N): <line>", not a line of the runner's.
        if (line.find(" flood for ann (pid ") == 19) ++written;
        const auto counted = line.find("Launch runner: ");
        if (counted != std::string::npos && line.ends_with(summary)) {
            summed += std::stol(line.substr(counted + 15));
            ++summaries;
        }
    }
    EXPECT_EQ(static_cast<long>(written) + summed, kLines + 1) << "a line was lost or counted twice";
    EXPECT_LE(written, 20u * (summaries + 1)) << text.substr(0, 4096);
}

// A user's job's output is his share of job lines: a chatty job once spent
// the share of the runner's lines about his requests, and what was done for
// him ("Started agent for ann (pid N)", which a session's harness reads for
// the agent's pid) was left out of the log.
TEST_F(LaunchRunnerProgramTest, AUsersChattyJobWithholdsNoLineAboutHisRequests) {
    write("usr/libexec/chatty",
          "#!/bin/sh\ni=0\nwhile [ $i -lt 100 ]; do echo chatty line $i; i=$((i+1)); done\n", 0755);
    write("Library/LaunchAgents/chatty.plist",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
          "<key>Label</key><string>chatty</string>\n<key>ProgramArguments</key><array><string>"
          "/usr/libexec/chatty</string></array>\n<key>RunAtLoad</key><true/>\n<key>KeepAlive</key><false/>\n"
          "</dict>\n</plist>\n");
    startRunner();
    ASSERT_TRUE(waitForLines("agent", "started", 1)) << readAll(log());
    // The job's share of this window is spent.
    ASSERT_TRUE(waitFor(output.path(), [&] {
        return readAll(log()).find("): chatty line 19\n") != std::string::npos;
    })) << readAll(log());

    const fs::path agent = root->path() / "Library/LaunchAgents/agent.plist";
    EXPECT_EQ(launchctl("unload", agent, kAnn), 0);
    EXPECT_EQ(launchctl("load", agent, kAnn), 0);
    ASSERT_TRUE(waitForLines("agent", "started", 2)) << readAll(log());
    const std::string pid = [&] {
        const std::string line = started("agent")[1];
        const auto at = line.find("pid=") + 4;
        return line.substr(at, line.find(' ', at) - at);
    }();
    ASSERT_TRUE(waitFor(output.path(), [&] {
        return readAll(log()).find("Launch runner: Started agent for ann (pid " + pid + ")") !=
               std::string::npos;
    })) << readAll(log());
    const std::string text = readAll(log());
    EXPECT_NE(text.find("Launch runner: Unloaded agent for ann"), std::string::npos) << text;
    EXPECT_EQ(text.find("chatty line 20\n"), std::string::npos) << "the job's lines passed its share";
}

// The runner's log is root's: it is refused in a folder other users may
// write, and the runner then stops before it starts anything; a link at its
// name is never followed, and gives way to a fresh file of the runner's own.
TEST_F(LaunchRunnerProgramTest, ALogInAFolderOthersMayWriteIsRefusedAtStartAndALinkAtItsNameGivesWay) {
    const fs::path target = output.path() / "root-only";
    std::ofstream(target) << "root's\n";
    fs::permissions(target, fs::perms(0600));
    for (const auto& [folder, mode] : {std::pair{"open", 0777}, std::pair{"closed", 0755}}) {
        fs::create_directories(output.path() / folder);
        fs::permissions(output.path() / folder, fs::perms(mode));
    }
    const fs::path linked = output.path() / "closed/runner.log";
    fs::create_symlink(target, linked);
    for (const bool refused : {true, false}) {
        const fs::path log = refused ? output.path() / "open/runner.log" : linked;
        SCOPED_TRACE(log);
        Subprocess runner = Subprocess::spawn(QM_LAUNCH_RUNNER, {"--log", log.string()});
        UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, runner.pid(), 0)));
        if (refused) {
            pollfd watched{ended.get(), POLLIN, 0};
            const bool stopped = ended && ::poll(&watched, 1, 30000) > 0;
            if (!stopped) ::kill(runner.pid(), SIGTERM);
            EXPECT_TRUE(stopped) << "the runner took the log";
            EXPECT_EQ(runner.waitUntilExit(), stopped ? 1 : 0);
            continue;
        }
        EXPECT_TRUE(waitFor(log.parent_path(), [&] {
            return !fs::is_symlink(log) &&
                   readAll(log).find("Launch runner: Listening at ") != std::string::npos;
        })) << "the runner's lines went into no fresh file";
        ::kill(runner.pid(), SIGTERM);
        runner.waitUntilExit();
    }
    EXPECT_EQ(readAll(target), "root's\n");
    EXPECT_FALSE(fs::exists(output.path() / "open/runner.log"));
}

}  // namespace runner_program_tests
}  // namespace qm::launchd
