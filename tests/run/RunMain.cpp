// qm-run [--keep-root]
//
// The agent's main road on this machine, without touching its system files:
// a fresh temporary system root, the test management server over HTTPS with
// the sample state, the agent started under the root with its Endpoint
// Security feed on, then, once the agent has its application policies, the
// feed's answers for the sample files (twice each). Everything started is
// stopped and the root removed at the end, also on Ctrl-C or SIGTERM; with
// --keep-root the root stays and its path and the agent's log are printed.
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "tests/run/AgentRun.h"
#include "tests/run/StopSignals.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kPoliciesUpdated = "Agent: Application policies finished updating.";

}  // namespace

int main(int argc, char** argv) {
    bool keepRoot = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--keep-root") {
            keepRoot = true;
        } else {
            std::cerr << "usage: qm-run [--keep-root]\n";
            return 2;
        }
    }

    // A stop signal only marks the run interrupted: the waits give up, and
    // the run is taken down in order.
    const qm::test::StopSignals stops;
    const int interrupt = stops.fd();

    int status = 0;
    try {
        qm::test::AgentRun run({keepRoot, interrupt});
        std::printf("System root: %s\n", run.root().c_str());
        std::printf("Test server: %s\n", run.server().httpsBaseUrl().c_str());
        std::fflush(stdout);

        const auto started = std::chrono::steady_clock::now();
        run.startAgent();
        if (!run.waitForLogLine(kPoliciesUpdated, 1, 120s)) {
            std::cerr << (run.interrupted() ? "qm-run: interrupted\n"
                                            : "qm-run: the agent did not finish its policy update\n");
            status = run.interrupted() ? 130 : 1;
        } else {
            const auto ready = std::chrono::steady_clock::now();
            std::printf("Agent ready after %.0f ms; its answers:\n",
                        std::chrono::duration<double, std::milli>(ready - started).count());
            std::fflush(stdout);
            const auto feed = run.feed(run.sampleFiles(), 2, qm::Subprocess::Output::inherited);
            status = run.interrupted() ? 130 : feed.status;
        }
        if (keepRoot) std::printf("Kept the system root; the agent's log: %s\n", run.agentLog().c_str());
        std::fflush(stdout);
    } catch (const std::exception& error) {
        std::cerr << "qm-run: " << error.what() << "\n";
        return 1;
    }
    return status;
}
