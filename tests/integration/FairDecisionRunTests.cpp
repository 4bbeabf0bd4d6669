// The running agent under one standard user's flood of executions, delivered
// side by side as the machine delivers them: each a fresh sparse copy just
// under the hash bound, which costs him 4 KiB of disk and the agent a read
// of a whole GiB. His flood takes his own decisions' time: root's and
// another user's executions are answered in about their quiet time, his own
// program denied by hash is denied by the policy, not allowed by the guard,
// and the copies the agent had no time to read are judged without their
// hash, in time, with one line for all of them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/endpoint-security/QMESFeedDriver.h"
#include "platform/root/testing/FeedSocketClient.h"
#include "platform/security/codesign/testing/QMTestSigning.h"
#include "shared/files/HashUtils.h"
#include "tests/integration/ApplicationRunSupport.h"
#include "tests/run/AgentRun.h"
#include "tests/run/StandardUser.h"

namespace qm::test::fair_decision_run_tests {
namespace {

namespace fs = std::filesystem;

// Enough copies that, read one after another, they would hold the agent's
// workers for minutes.
constexpr int kFloodCopies = 64;
constexpr uid_t kFlooder = 5555;
constexpr uint64_t kSecond = 1'000'000'000;
// The deadline every message of the test is given; the guard answers allow a
// second before it.
constexpr int kDeadlineMs = 40'000;
// What "about their quiet time" allows on a busy machine of two cores.
constexpr uint64_t kQuietEnough = 5 * kSecond;

struct Answer {
    std::string verdict;  // "allow fresh", "deny fresh", or what came instead
    uint64_t took = UINT64_MAX;
};

Answer ask(uid_t uid, const fs::path& path) {
    FeedSocketClient feed(es::FeedDriver::socketPath());
    if (!feed.connected()) return {"no feed"};
    const std::string line = feed.ask("exec-within " + std::to_string(kDeadlineMs) + " " +
                                      std::to_string(uid) + " " + path.string());
    const size_t last = line.rfind(' ');
    if (last == std::string::npos || !(line.starts_with("allow fresh ") || line.starts_with("deny fresh ")))
        return {line};
    return {line.substr(0, last), std::stoull(line.substr(last + 1))};
}

TEST(FairDecisionRunTest, OneUsersFloodOfLargeFilesDelaysNeitherRootNorAnotherUserNorReachesTheGuard) {
    if (const auto why = StandardUser::unavailableBecause()) GTEST_SKIP() << *why;
    AgentRun run;
    const StandardUser alex(run);
    const StandardUser flooder(run, "sam", kFlooder);
    int freshFiles = 0;
    ASSERT_TRUE(apprun::startUntilJudging(run, freshFiles));

    // His copies: a small program each, extended to just under the bound.
    MachOOptions options;
    options.identifier = "com.example.flood";
    const std::vector<uint8_t> image = makeMachO(options).bytes;
    const fs::path folder = flooder.home() / "Downloads/flood";
    flooder.own(folder);
    std::vector<fs::path> copies;
    for (int i = 0; i < kFloodCopies; ++i) {
        copies.push_back(folder / ("tool-" + std::to_string(i)));
        writeFile(copies.back().string(), image, true);
        ASSERT_EQ(::truncate(copies.back().c_str(), HashUtils::decisionHashLimit - 4096), 0);
        ASSERT_EQ(::chown(copies.back().c_str(), kFlooder, kFlooder), 0);
    }

    std::mutex mutex;
    std::vector<Answer> flood(kFloodCopies);
    std::vector<std::thread> flooding;
    for (int i = 0; i < kFloodCopies; ++i)
        flooding.emplace_back([&, i] {
            Answer answer = ask(kFlooder, copies[i]);
            std::lock_guard lock(mutex);
            flood[i] = std::move(answer);
        });
    // His lane is full, and the copies beyond it go without their hash.
    const std::string refused = " decisions of uid " + std::to_string(kFlooder) +
                                " judged without their hash: too much work in flight";
    const bool laneFull = run.waitForLogLine(refused);

    // Root's program denied by path, alex's program permitted by hash, and
    // his own program denied by hash, side by side while his flood is read.
    const std::vector<fs::path> samples = run.sampleFiles();
    const struct {
        const char* name;
        uid_t uid;
        fs::path path;
        const char* verdict;
    } others[] = {
        {"root's program denied by path", 0, samples[2], "deny fresh"},
        {"alex's program permitted by hash", alex.uid(), samples[0], "allow fresh"},
        {"his own program denied by hash", kFlooder, samples[3], "deny fresh"},
    };
    std::vector<Answer> answers(std::size(others));
    std::vector<std::thread> asking;
    for (size_t i = 0; i < std::size(others); ++i)
        asking.emplace_back([&, i] { answers[i] = ask(others[i].uid, others[i].path); });
    for (auto& thread : asking) thread.join();
    for (auto& thread : flooding) thread.join();

    EXPECT_TRUE(laneFull);
    for (size_t i = 0; i < std::size(others); ++i) {
        SCOPED_TRACE(others[i].name);
        EXPECT_EQ(answers[i].verdict, others[i].verdict);
        EXPECT_LT(answers[i].took, kQuietEnough);
    }
    // Every copy answered by the agent, none after its deadline.
    for (int i = 0; i < kFloodCopies; ++i) {
        SCOPED_TRACE(copies[i]);
        EXPECT_EQ(flood[i].verdict, "allow fresh");
        EXPECT_LT(flood[i].took, static_cast<uint64_t>(kDeadlineMs) * 1'000'000);
    }
    EXPECT_EQ(
        run.countLogLines("Endpoint Security Events Client: Event exec wasn't responded before deadline. "
                          "Default response was Allow."),
        0u);
    EXPECT_TRUE(
        run.waitForLogLine("Application Control: Process " + samples[3].string() +
                           " has been blocked from execution. Policy name: Sample denied with request. "
                           "Is monitor mode enabled: false"));
    // A line a minute for all the copies judged without their hash (the test
    // lasts less than two), none for each of them.
    EXPECT_GE(run.countLogLines(refused), 1u);
    EXPECT_LE(run.countLogLines(refused), 2u);
    size_t perCopy = 0;
    for (const std::string& line : run.logLines())
        perCopy += line.find("SHA256 hash is empty for process " + folder.string()) != std::string::npos;
    EXPECT_EQ(perCopy, 0u);
    if (::testing::Test::HasFailure())
        for (const auto& line : run.logLines()) std::cerr << line << "\n";
}

}  // namespace
}  // namespace qm::test::fair_decision_run_tests
