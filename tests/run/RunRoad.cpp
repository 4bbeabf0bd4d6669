#include "tests/run/RunRoad.h"

#include <poll.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iomanip>
#include <sstream>

#include "platform/network-extension/NEFlowFeedDriver.h"
#include "tests/run/RunCompanions.h"
#include "tests/run/UIAgentSession.h"
#include "tests/support/ScopedEnvironmentVariable.h"

namespace qm::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPoliciesUpdated = "Agent: Application policies finished updating.";
// A flow of the run's own, outbound to an address no policy names.
constexpr const char* kSampleFlow = "flow outbound 10.0.0.1 443";
constexpr const char* kUsage =
    "usage: qm-run [--keep-root] [--keep-running] [--exec FILE...]\n"
    "  --keep-root     keep the temporary system root and print where the agent's log is\n"
    "  --keep-running  leave the agent and the test server up after the feed, until Ctrl-C\n"
    "  --exec FILE...  ask about these files instead of the samples\n";

bool interruptReadable(int fd) {
    if (fd < 0) return false;
    pollfd watched{fd, POLLIN, 0};
    return ::poll(&watched, 1, 0) > 0;
}

// A word a shell takes as it is.
std::string quoted(const std::string& word) {
    std::ostringstream out;
    out << std::quoted(word, '\'', '\\');
    return out.str();
}

// The cause, the agent's last error lines, and the root kept to be read,
// with the launch runner's log when the companions ran (none: empty): their
// programs' own output is there.
int fail(AgentRun& run, const std::string& cause, std::ostream& error, const fs::path& runnerLog) {
    error << "qm-run: " << cause << "\n";
    const auto errors = run.lastErrorLines();
    if (!errors.empty()) {
        error << "The last errors of the agent's log:\n";
        for (const auto& line : errors) error << "  " << line << "\n";
    }
    run.keepRoot();
    error << "Kept the system root: " << run.root().string() << "\n"
          << "The agent's log: " << run.agentLog().string() << "\n";
    if (!runnerLog.empty())
        error << "The launch runner's log, with its programs' output: " << runnerLog.string() << "\n";
    return 1;
}

}  // namespace

bool isUnrecoverableLogLine(const std::string& line) {
    if (line.find(" [ERROR] Checkin Reporter: Error sending initial checkin. ") == std::string::npos)
        return false;
    return line.find("Bad status code received from server 401.") != std::string::npos ||
           line.find("Bad status code received from server 403.") != std::string::npos;
}

std::optional<RoadOptions> parseRoadArguments(int argc, const char* const* argv, std::ostream& error) {
    RoadOptions options;
    bool files = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--keep-root") {
            options.keepRoot = true;
            files = false;
        } else if (argument == "--keep-running") {
            options.keepRunning = true;
            files = false;
        } else if (argument == "--exec") {
            files = true;
        } else if (files && !argument.starts_with("--")) {
            std::error_code failed;
            const fs::path file = fs::absolute(argument, failed).lexically_normal();
            if (failed || !fs::is_regular_file(file, failed)) {
                error << "qm-run: --exec " << argument << ": no such file\n" << kUsage;
                return std::nullopt;
            }
            options.files.push_back(file.string());
        } else {
            error << "qm-run: unknown argument " << argument << "\n" << kUsage;
            return std::nullopt;
        }
    }
    if (files && options.files.empty()) {
        error << "qm-run: --exec needs at least one file\n" << kUsage;
        return std::nullopt;
    }
    return options;
}

int runRoad(const RoadOptions& options, std::ostream& output, std::ostream& error) {
    const auto interrupted = [&] { return interruptReadable(options.interruptFd); };
    AgentRun::Options runOptions;
    runOptions.keepRoot = options.keepRoot;
    runOptions.interruptFd = options.interruptFd;
    runOptions.authKey = options.authKey;
    std::optional<AgentRun> run;
    try {
        run.emplace(runOptions);
    } catch (const std::exception& failure) {
        // Ctrl-C reaches the whole process group: a server that was starting
        // ends with it, and that is no failure of its own.
        if (interrupted()) {
            error << "qm-run: interrupted\n";
            return 130;
        }
        error << "qm-run: " << failure.what() << "\n";
        return 1;
    }
    // Where the companions' output goes once they run.
    fs::path runnerLog;
    try {
        output << "System root: " << run->root().string() << "\n"
               << "Test server: " << run->server().httpsBaseUrl() << "\n"
               << std::flush;

        // As root, the companions run beside the agent as on a machine: the
        // launch runner is up before the agent, so that the agent starts the
        // health service through its daemon job; the console user's session
        // comes to the front once the agent is ready, and the runner starts
        // the UI agent and the main application for that user, offscreen.
        std::optional<UIAgentSession> companions;
        // The application turns the agent's network filter on; one flow is
        // handed to it once it runs.
        std::optional<ScopedEnvironmentVariable> flowFeed;
        if (const auto why = UIAgentSession::unavailableBecause()) {
            output << "Companions not started (health service, UI agent, main application): " << *why
                   << ". Run as root to start them too: " << kRootRunCommand << "\n"
                   << std::flush;
        } else {
            installCompanions(*run);
            companions.emplace(*run);
            runnerLog = companions->runnerLog();
            companions->endUserSession();
            companions->start();
            flowFeed.emplace(ne::FlowFeedDriver::kSettingName, "on");
        }

        const auto started = std::chrono::steady_clock::now();
        run->startAgent();
        std::string fatal;
        const bool ended = run->waitUntil(
            run->agentLog().parent_path(),
            [&] {
                for (const auto& line : run->logLines()) {
                    if (line.ends_with(kPoliciesUpdated)) return true;
                    if (isUnrecoverableLogLine(line)) {
                        fatal = line;
                        return true;
                    }
                }
                return false;
            },
            options.readyBound);
        if (interrupted()) {
            error << "qm-run: interrupted\n";
            return 130;
        }
        if (!fatal.empty())
            return fail(*run, "the server refused the agent's registration", error, runnerLog);
        if (!ended) {
            // Short of the bound, only the agent's end gives the wait up.
            if (std::chrono::steady_clock::now() - started < options.readyBound)
                return fail(*run, "the agent ended before it got its application policies", error, runnerLog);
            return fail(
                *run,
                "the agent did not get its application policies within " +
                    std::to_string(
                        std::chrono::duration_cast<std::chrono::seconds>(options.readyBound).count()) +
                    " s",
                error, runnerLog);
        }
        const auto ready = std::chrono::steady_clock::now();

        if (companions) {
            if (!run->waitForLogLine("Agent: Looks like Quillmark Agent is healthy. Starting..."))
                return fail(*run, "the health service did not answer the agent", error, runnerLog);
            output << "Health service: started by the agent through its daemon job\n";
            companions->switchTo(UIAgentSession::kSession);
            if (!run->waitForLogLine("Agent: Quillmark UI Agent connection established"))
                return fail(*run, "the UI agent did not connect to the agent", error, runnerLog);
            output << "UI agent: started offscreen for " << UIAgentSession::kUser << " (pid "
                   << companions->uiAgentPid().value_or(-1) << ")\n";
            if (!run->waitForLogLine("Agent: Quillmark Application connection established"))
                return fail(*run, "the main application did not connect to the agent", error, runnerLog);
            output << "Main application: started offscreen for " << UIAgentSession::kUser << "\n"
                   << std::flush;
            // The application's first start installs a newer UI agent: it
            // reloads the user's UI agent job, whose new process links again.
            // The feed's denial with a request waits for it, or it would reach
            // no UI agent. On a loaded machine the first process may be ended
            // before it linked, and the link seen above was the new one's: past
            // a short wait, a link that is up (more links than losses) will do.
            if (companions->waitForRunnerText("Launch runner: Started com.quillmark.app.UIAgent for " +
                                                  std::string(UIAgentSession::kUser),
                                              20s, 2)) {
                const std::string linked = "Agent: Quillmark UI Agent connection established";
                const std::string lost = "Agent: Quillmark UI Agent connection lost";
                const fs::path logs = run->agentLog().parent_path();
                const auto linkedAgain = [&] { return run->countLogLines(linked) >= 2; };
                const auto linkUp = [&] {
                    const auto links = run->countLogLines(linked);
                    return links >= 2 || links > run->countLogLines(lost);
                };
                if (!run->waitUntil(logs, linkedAgain, 10s) && !run->waitUntil(logs, linkUp, 50s))
                    return fail(*run, "the reloaded UI agent did not connect to the agent", error, runnerLog);
            }
            const auto judged = judgeFlow(*run, kSampleFlow);
            if (!judged.verdict) return fail(*run, judged.failure, error, runnerLog);
            output << "Network filter: turned on by the main application; a flow \"" << kSampleFlow
                   << "\": " << *judged.verdict << "\n"
                   << std::flush;
        }
        output << "Agent ready after " << std::fixed << std::setprecision(0)
               << std::chrono::duration<double, std::milli>(ready - started).count() << " ms; its answers:\n"
               << std::flush;

        std::vector<fs::path> files;
        for (const auto& file : options.files) files.emplace_back(file);
        if (files.empty()) files = run->sampleFiles();
        const auto feed = run->feed(
            files, 2, options.feedToTerminal ? Subprocess::Output::inherited : Subprocess::Output::captured);
        output << feed.output << std::flush;
        if (interrupted()) {
            error << "qm-run: interrupted\n";
            return 130;
        }
        if (feed.status != 0) return fail(*run, "the feed did not get every answer", error, runnerLog);
        if (companions) {
            // The samples hold a denial with a request, which the user is shown.
            if (options.files.empty()) companions->waitForBanners(1, 20s);
            for (const auto& line : companions->bannerLines()) output << "Banner: " << line << "\n";
            if (options.keepRoot)
                output << "The banners' pictures: " << companions->bannerFolder().string() << "\n";
            output << std::flush;
        }

        if (options.keepRunning) {
            std::string paths;
            for (const auto& file : files) paths += " " + quoted(file.string());
            output << "The agent and the test server stay up; Ctrl-C ends both. Ask again:\n"
                   << "  QUILLMARK_ROOT=" << quoted(run->root().string()) << " "
                   << quoted(AgentRun::feedProgram().string()) << " --passes 1" << paths << "\n"
                   << "Follow the agent's log:\n"
                   << "  tail -f " << quoted(run->agentLog().string()) << "\n"
                   << std::flush;
            run->waitUntil(
                run->root(), [] { return false; }, std::chrono::hours(24 * 365));
            if (!interrupted()) return fail(*run, "the agent ended", error, runnerLog);
        }
        // The runner ends the programs it started before it ends itself.
        const bool withCompanions = companions.has_value();
        companions.reset();
        run->stopAgent();
        const auto left = processesUnder(run->root());
        if (!left.empty()) {
            std::string lines;
            for (const auto& line : left) lines += "\n  " + line;
            return fail(*run, "programs of the run are still running:" + lines, error, runnerLog);
        }
        output << (withCompanions ? "Stopped the companions and the agent" : "Stopped the agent")
               << ": no program of the run is left\n";
        if (options.keepRoot)
            output << "Kept the system root; the agent's log: " << run->agentLog().string() << "\n";
        output << std::flush;
        return 0;
    } catch (const std::exception& failure) {
        if (interrupted()) {
            error << "qm-run: interrupted\n";
            return 130;
        }
        return fail(*run, failure.what(), error, runnerLog);
    }
}

}  // namespace qm::test
