#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "auth-plugins/AuthModule.h"
#include "auth-plugins/testing/TestAgentPeer.h"
#include "bench/BenchLatencies.h"
#include "shared/base/BaseLogger.h"
#include "shared/base/Logger.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// What pam_sm_authenticate does for a standard user's sudo, short of PAM
// handing over the user name: the log's lines written to the module's file,
// the administrator check over the root's account files, a link to the agent
// made, asked and joined. The user waits for all of it before his command
// runs (goal: p99 within 20 ms with the agent answering at once, within 5 ms
// with no agent running).
struct AuthModuleFixture {
    AuthModuleFixture() {
        fs::create_directories(root.path() / "etc");
        std::ofstream(root.path() / "etc/passwd") << "root:x:0:0:root:/root:/bin/sh\n"
                                                     "alice:x:1001:1001::/home/alice:/bin/sh\n"
                                                     "carol:x:1003:1003::/home/carol:/bin/sh\n";
        std::ofstream(root.path() / "etc/group") << "root:x:0:\nsudo:x:27:alice\n";
    }

    int authenticate() const {
        return pam::AuthModule(pam::AuthModule::Collaborators::defaults()).authenticate([] {
            return std::string("carol");
        });
    }

    test::TemporarySystemRoot root;
    Logger::Scoped logger{std::make_shared<BaseLogger>(pam::AuthModule::kLogFileName, false, false)};
};

void BM_PamAuthenticateAgentAnswers(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root: the agent's answer is taken only from a peer of root's");
        return;
    }
    AuthModuleFixture fixture;
    const auto agent = pam::testing::TestAgentPeer::start(0);
    {
        benchmarks::Latencies latencies(state);
        for (auto _ : state)
            latencies.time([&] {
                if (fixture.authenticate() != pam::kPamSuccess) state.SkipWithError("not allowed");
                return 0;
            });
    }
    agent->stop();
}
BENCHMARK(BM_PamAuthenticateAgentAnswers)->Unit(benchmark::kMicrosecond);

void BM_PamAuthenticateNoAgent(benchmark::State& state) {
    AuthModuleFixture fixture;
    benchmarks::Latencies latencies(state);
    for (auto _ : state)
        latencies.time([&] {
            if (fixture.authenticate() != pam::kPamIgnore) state.SkipWithError("not ignored");
            return 0;
        });
}
BENCHMARK(BM_PamAuthenticateNoAgent)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qm
