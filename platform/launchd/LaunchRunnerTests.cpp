/*
 * Drives the launch job logic through scripted situations with no real process, clock or file,
 * then checks the one-line format that launchctl and the runner exchange. A test puts job files
 * into a map, loads them by path and reports session users, process ends and the passing of time.
 * The runner answers through the fixture's callbacks, which record starts, signals and log lines
 * for the expectations. Pids are handed out in start order from 100, so the literal pids in a test
 * depend on the order of its earlier steps.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <map>

#include "platform/launchd/LaunchControl.h"
#include "platform/launchd/LaunchRunner.h"
#include "platform/root/SystemPath.h"

namespace qm::launchd {
namespace runner_tests {

using namespace std::chrono_literals;

// The runner with its processes, clock and files played in the test.
class LaunchRunnerTest : public ::testing::Test {
  protected:
    struct Started {
        std::string label;
        std::string user;
        pid_t pid;
    };

    LaunchRunnerTest()
        : runner(LaunchRunner::Actions{
              [this](const LaunchJob& job, const std::string& user) -> std::optional<pid_t> {
                  // A failed start leaves no record and uses up no pid, so the first start that
                  // succeeds after a failure still gets the number the failed one would have had.
                  if (failStarts) return std::nullopt;
                  started.push_back({job.label, user, nextPid});
                  return nextPid++;
              },
              [this](pid_t pid, int signal) { signals.emplace_back(pid, signal); }, [this] { return now; },
              [this](const std::string& line) { lines.push_back(line); },
              [this](const std::string& path) {
                  const auto found = files.find(path);
                  // A path no test added reads as a file that cannot be opened: no job, and the
                  // reason in its place.
                  if (found == files.end()) return JobFileRead{std::nullopt, "cannot open it"};
                  return found->second;
              }}) {}

    // Makes the file readable to the runner and no more; nothing starts until the test loads the
    // path.
    void addJob(const std::string& path, const std::string& label, LaunchJob::Kind kind, bool keepAlive,
                bool runAtLoad = true) {
        LaunchJob job;
        job.label = label;
        job.program = "/usr/bin/" + label;
        job.arguments = {job.program};
        job.kind = kind;
        job.keepAlive = keepAlive;
        job.runAtLoad = runAtLoad;
        job.file = path;
        files[path] = {job, {}};
    }
    // Builds the status as waitpid reports a normal exit, with the exit code in the second byte:
    // exit code 1 becomes 256. Passing the bare code would read as death by a signal.
    void exit(pid_t pid, int status = 0) { runner.processExited(pid, status << 8); }
    // Moves the clock in one jump and then starts what is due, as the runner's main loop does when
    // its poll times out. However long the jump, due restarts are started at most once per call.
    void advance(std::chrono::milliseconds by) {
        now += by;
        if (const auto next = runner.nextRestart(); next && *next <= now) runner.startDueRestarts();
    }

    std::map<std::string, JobFileRead> files;
    std::vector<Started> started;
    std::vector<std::pair<pid_t, int>> signals;
    std::vector<std::string> lines;
    // Time begins at the clock's epoch, so an expected restart time reads as the epoch plus the
    // seconds the test has let pass.
    LaunchRunner::Clock::time_point now{};
    pid_t nextPid = 100;
    bool failStarts = false;
    // Declared last: its callbacks use the fields above, which are therefore constructed before it
    // and destroyed after it.
    LaunchRunner runner;
};

// A user manages the per-user jobs of his own login: his unload and load
// reach his own instance, never another user's nor a daemon, and a job he
// alone loaded runs for him alone until root loads it for everyone.
TEST_F(LaunchRunnerTest, AUsersRequestsReachOnlyHisOwnInstancesOfPerUserJobs) {
    const std::string agent = systemPath(kAgentFolder) + "agent.plist";
    const std::string own = systemPath(kAgentFolder) + "own.plist";
    const std::string daemon = systemPath(kDaemonFolder) + "daemon.plist";
    addJob(agent, "agent", LaunchJob::Kind::agent, true);
    addJob(own, "own", LaunchJob::Kind::agent, false);
    addJob(daemon, "daemon", LaunchJob::Kind::daemon, true);
    runner.setSessionUsers({"ann", "tess"});
    ASSERT_EQ(runner.load(agent).status, 0);
    ASSERT_EQ(runner.load(daemon).status, 0);
    ASSERT_EQ(runner.pidOf("agent", "ann"), 100);
    ASSERT_EQ(runner.pidOf("agent", "tess"), 101);
    ASSERT_EQ(runner.pidOf("daemon"), 102);

    // All three calls run while this list is built, before the first pass of the loop. The last
    // path is in no job folder and not in the map either, yet the refusal names the folder rather
    // than a failed read.
    for (const auto& [verb, result] : std::vector<std::pair<std::string, LaunchRunner::Result>>{
             {"load", runner.loadForUser(daemon, "tess")},
             {"unload", runner.unloadForUser(daemon, "tess")},
             {"load", runner.loadForUser("/etc/passwd", "tess")}}) {
        EXPECT_EQ(result.status, 1) << verb;
        EXPECT_NE(
            result.message.find("a user " + verb + "s only the per-user jobs of /Library/LaunchAgents/"),
            std::string::npos)
            << result.message;
    }
    EXPECT_TRUE(signals.empty()) << "a refused request stops nothing";

    const auto unloaded = runner.unloadForUser(agent, "tess");
    EXPECT_EQ(unloaded.status, 0);
    EXPECT_EQ(unloaded.stopping, std::vector<pid_t>{101});
    EXPECT_EQ(signals, (std::vector<std::pair<pid_t, int>>{{101, SIGTERM}}));
    // The signal callback merely records, so the test itself has to report that the process ended.
    exit(101);
    advance(20s);
    EXPECT_FALSE(runner.pidOf("agent", "tess")) << "an unloaded job is not kept alive";
    EXPECT_EQ(runner.pidOf("agent", "ann"), 100) << "ann's instance is hers";
    EXPECT_EQ(runner.unloadForUser(agent, "tess").status, 0) << "nothing loaded is no failure";
    EXPECT_TRUE(runner.list("tess").empty());
    EXPECT_EQ(runner.list("ann"), (std::vector<LaunchRunner::Listed>{{"agent", 100}}));
    // Without a user the list covers everyone, so an agent's label carries its user's name; in a
    // user's own list the bare label is enough.
    EXPECT_EQ(runner.list(), (std::vector<LaunchRunner::Listed>{{"agent for ann", 100}, {"daemon", 102}}));

    ASSERT_EQ(runner.loadForUser(agent, "tess").status, 0);
    EXPECT_EQ(runner.pidOf("agent", "tess"), 103);
    EXPECT_EQ(runner.loadForUser(agent, "tess").message, "agent: already loaded");

    ASSERT_EQ(runner.loadForUser(own, "tess").status, 0);
    EXPECT_EQ(runner.pidOf("own", "tess"), 104);
    EXPECT_FALSE(runner.pidOf("own", "ann")) << "loaded by tess for herself";
    // The job is already loaded for tess, yet this counts as a new load and not as a repeated one:
    // ann gets a process and tess keeps hers.
    ASSERT_EQ(runner.load(own).status, 0) << "root's load makes it everyone's";
    EXPECT_EQ(runner.pidOf("own", "ann"), 105);
    EXPECT_EQ(runner.pidOf("own", "tess"), 104);

    // A process that unloads its own job finishes what it asked for: it is
    // not signalled, nor started again, and goes with its user's session.
    signals.clear();
    // The predicate picks out the instance the request came from; the runner program answers it by
    // walking up the caller's parent processes. Were 100 listed as stopping, the reply would wait
    // for the end of the very process that is asking.
    const auto itself = runner.unloadForUser(agent, "ann", [](pid_t pid) { return pid == 100; });
    EXPECT_EQ(itself.status, 0);
    EXPECT_TRUE(itself.stopping.empty());
    EXPECT_TRUE(signals.empty());
    runner.setSessionUsers({"tess"});
    // Both of ann's processes are signalled, also the one whose job she has unloaded, while those
    // of tess are left alone.
    EXPECT_EQ(signals, (std::vector<std::pair<pid_t, int>>{{100, SIGTERM}, {105, SIGTERM}}));
    exit(100);
    // Her unload outlasts her session: logging in again does not bring the agent back.
    runner.setSessionUsers({"ann", "tess"});
    EXPECT_FALSE(runner.pidOf("agent", "ann")) << "unloaded by ann";
}

TEST_F(LaunchRunnerTest, AKeptAliveDaemonIsStartedAgainAtMostOnceEveryTenSeconds) {
    addJob("/L/d.plist", "d", LaunchJob::Kind::daemon, true);
    EXPECT_EQ(runner.load("/L/d.plist").status, 0);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].user, "");

    advance(3s);
    exit(100, 1);
    EXPECT_EQ(started.size(), 1u) << "started 3 s ago";
    // The ten seconds count from the last start, not from the end: started at 0 s and ended at 3
    // s, the job is due at 10 s. The steps below reach 9.999 s, then exactly 10 s.
    EXPECT_EQ(runner.nextRestart(), LaunchRunner::Clock::time_point{} + 10s);
    advance(6999ms);
    EXPECT_EQ(started.size(), 1u);
    advance(1ms);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(runner.pidOf("d"), 101);

    advance(25s);
    exit(101);
    ASSERT_EQ(started.size(), 3u) << "the last start was long ago: at once";
    EXPECT_EQ(lines.back(), "Launch runner: Started d (pid 102)");
}

TEST_F(LaunchRunnerTest, AJobThatIsNotKeptAliveStaysEndedAndOneThatDoesNotRunAtLoadWaits) {
    addJob("/L/once.plist", "once", LaunchJob::Kind::daemon, false);
    // Kept alive but not run at load: keeping alive applies to a process that has ended, and this
    // job never had one.
    addJob("/L/idle.plist", "idle", LaunchJob::Kind::daemon, true, false);
    runner.load("/L/once.plist");
    runner.load("/L/idle.plist");
    ASSERT_EQ(started.size(), 1u);
    exit(100);
    advance(60s);
    runner.setSessionUsers({"ann"});
    EXPECT_EQ(started.size(), 1u);
    EXPECT_FALSE(runner.nextRestart());
    EXPECT_EQ(lines.back(), "Launch runner: once (pid 100) ended with status 0");
}

TEST_F(LaunchRunnerTest, AgentsRunOncePerSessionUserAndGetSigtermWhenTheUsersLastSessionEnds) {
    addJob("/A/ui.plist", "ui", LaunchJob::Kind::agent, true);
    runner.setSessionUsers({"ann"});
    runner.load("/A/ui.plist");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].user, "ann");

    runner.setSessionUsers({"ann", "bob"});
    // The runner program passes the users on again at each session event, changed or not, so a
    // repeated set must start nothing.
    runner.setSessionUsers({"ann", "bob"});
    ASSERT_EQ(started.size(), 2u) << "one process per user, however often the sessions are read";
    EXPECT_EQ(started[1].user, "bob");

    runner.setSessionUsers({"bob"});
    EXPECT_EQ(signals, (std::vector<std::pair<pid_t, int>>{{100, SIGTERM}}));
    exit(100);
    advance(60s);
    EXPECT_EQ(started.size(), 2u) << "a user without a session gets no restart";
    EXPECT_FALSE(runner.pidOf("ui", "ann"));

    // Back before the old process ended: it is started anew once it has.
    runner.setSessionUsers({});
    runner.setSessionUsers({"bob"});
    EXPECT_EQ(started.size(), 2u);
    // Process 101 started at 0 s and the clock stands at 60 s, so no throttling delays its
    // successor.
    exit(101);
    ASSERT_EQ(started.size(), 3u);
    EXPECT_EQ(started[2].user, "bob");

    // A crash while the user is there: started again, throttled.
    advance(1s);
    exit(102, 2);
    EXPECT_EQ(started.size(), 3u);
    // Process 102 started at 60 s and ended at 61 s; nine seconds more make the ten since its
    // start.
    advance(9s);
    EXPECT_EQ(started.size(), 4u);
}

TEST_F(LaunchRunnerTest, UnloadEndsTheJobsProcessesForGoodAndAPathNeverLoadedIsNoFailure) {
    addJob("/L/d.plist", "d", LaunchJob::Kind::daemon, true);
    EXPECT_EQ(runner.unload("/L/d.plist").status, 0);
    runner.load("/L/d.plist");
    EXPECT_EQ(runner.load("/L/d.plist").status, 1) << "already loaded";
    // The path is spelled differently from the one loaded, and still finds the same job.
    const auto result = runner.unload("/L/./d.plist");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.stopping, std::vector<pid_t>{100});
    EXPECT_EQ(signals, (std::vector<std::pair<pid_t, int>>{{100, SIGTERM}}));
    // The job counts as unloaded at once, while its process is still ending; the log line of that
    // end marks it as unloaded.
    EXPECT_FALSE(runner.loaded("d"));
    exit(100);
    advance(60s);
    EXPECT_EQ(started.size(), 1u);
    EXPECT_EQ(lines.back(), "Launch runner: d (unloaded) (pid 100) ended with status 0");

    runner.load("/L/d.plist");
    EXPECT_EQ(started.size(), 2u) << "loaded again, started again";
}

TEST_F(LaunchRunnerTest, ARefusedFileIsLoggedAndLoadsNothing) {
    files["/L/evil.plist"] = {std::nullopt, "owned by uid 1000, not by root"};
    const auto result = runner.load("/L/evil.plist");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.message, "/L/evil.plist: refused: owned by uid 1000, not by root");
    // The runner program tells refusals from ordinary lines by the opening words "Launch runner:
    // Refused ", so a change of wording here also changes which share of a user's log lines it
    // counts against.
    EXPECT_EQ(lines, std::vector<std::string>{
                         "Launch runner: Refused job file /L/evil.plist: owned by uid 1000, not by root"});
    EXPECT_TRUE(started.empty());
}

TEST_F(LaunchRunnerTest, AStartThatFailsIsTriedAgainTenSecondsLaterAndNothingStartsOnceTheRunnerStops) {
    addJob("/L/d.plist", "d", LaunchJob::Kind::daemon, true);
    addJob("/A/ui.plist", "ui", LaunchJob::Kind::agent, true);
    failStarts = true;
    runner.load("/L/d.plist");
    // The failed attempt at 0 s counts as a start for the throttle, so a job that cannot start is
    // not retried in a tight loop.
    EXPECT_EQ(runner.nextRestart(), LaunchRunner::Clock::time_point{} + 10s);
    failStarts = false;
    advance(10s);
    ASSERT_EQ(started.size(), 1u);

    runner.setSessionUsers({"ann"});
    runner.load("/A/ui.plist");
    const auto stopping = runner.stopAll();
    EXPECT_EQ(stopping, (std::vector<pid_t>{100, 101}));
    exit(100);
    exit(101);
    // Both jobs are kept alive and their ten seconds are long past, so a restart would show here
    // if stopping did not rule it out.
    advance(60s);
    EXPECT_EQ(started.size(), 2u);
}

TEST(LaunchControl, RequestsAndRepliesTravelAsOneLineAndNothingElseIsTaken) {
    // The first space ends the verb and the rest of the line is the path, so a path may hold
    // spaces unquoted.
    EXPECT_EQ(formatRequest({"load", "/a b/c.plist"}), "load /a b/c.plist\n");
    EXPECT_EQ(parseRequest("unload /a b/c.plist\n"), (ControlRequest{"unload", "/a b/c.plist"}));
    // A newline inside a path would put a second request on the wire, so such a path is not
    // formatted at all.
    for (const ControlRequest& bad : {ControlRequest{"load", "relative.plist"}, ControlRequest{"start", "/x"},
                                      ControlRequest{"load", "/x\nunload /y"}, ControlRequest{"load", ""}})
        EXPECT_FALSE(formatRequest(bad)) << bad.verb << " " << bad.path;
    // A line without its newline may have been cut short, so it is refused even though it looks
    // whole.
    for (const char* bad : {"load /x", "load\n", "remove /x\n", "load x\n"})
        EXPECT_FALSE(parseRequest(bad)) << bad;

    // A newline in the message becomes a space, since the first one ends the reply.
    EXPECT_EQ(formatReply({1, "two\nlines"}), "1 two lines\n");
    EXPECT_EQ(parseReply("0 \n"), (ControlReply{0, ""}));
    EXPECT_EQ(parseReply("37 already loaded\n"), (ControlReply{37, "already loaded"}));
    EXPECT_FALSE(parseReply("x y\n"));
    EXPECT_FALSE(parseReply("0 cut"));
}

}  // namespace runner_tests
}  // namespace qm::launchd
