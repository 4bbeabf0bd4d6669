// The running agent judges a standard user's program in a bundle he made,
// whatever he put in the bundle's Info.plist.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/defaults/QMPropertyListLimits.h"
#include "platform/endpoint-security/QMESFeedDriver.h"
#include "platform/root/testing/FeedSocketClient.h"
#include "platform/security/codesign/testing/QMTestSigning.h"
#include "shared/foundation/QMDigest.h"
#include "tests/integration/ApplicationRunSupport.h"
#include "tests/run/AgentRun.h"
#include "tests/run/StandardUser.h"
#include "tests/support/QMPropertyListFixtures.h"

namespace qm::test::info_plist_run_tests {
namespace {

namespace fs = std::filesystem;

// The time the execution is given to be judged: the linear reading of the
// list takes milliseconds, the quadratic one took 45 s on a quiet machine.
// The guard answers allow a second before it ends.
constexpr int kDeadlineMs = 12'000;

// A bundle of the user's own on his desktop: `list` as its Info.plist and
// its program, signed ad hoc over the list, whose image goes to `image`.
fs::path makeUsersBundle(const StandardUser& user, const std::string& name, const std::string& list,
                         std::vector<uint8_t>& image) {
    MachOOptions options;
    options.identifier = "com.example." + name;
    options.infoPlist = std::vector<uint8_t>(list.begin(), list.end());
    image = makeMachO(options).bytes;
    const fs::path bundle = user.home() / ("Desktop/" + name + ".app");
    const fs::path program = bundle / "Contents/MacOS/sketch";
    user.own(program.parent_path());
    writeFile(program.string(), image, true);
    std::ofstream(bundle / "Contents/Info.plist", std::ios::binary) << list;
    for (const fs::path& file : {program, bundle / "Contents/Info.plist"})
        EXPECT_EQ(::chown(file.c_str(), user.uid(), user.uid()), 0);
    return program;
}

// Runs the agent with the organisation denying, by its hash, a standard
// user's program ad-hoc signed over `list`, the Info.plist of its bundle, and
// expects the policy's deny within kDeadlineMs, not the guard's allow.
void expectDeniedByThePolicy(const std::string& list) {
    AgentRun run;
    const StandardUser user(run);

    // His bundle: the list, and the program signed ad hoc over it.
    std::vector<uint8_t> image;
    const fs::path program = makeUsersBundle(user, "Sketch", list, image);
    ASSERT_FALSE(::testing::Test::HasFailure());

    // The organisation denies the program by its hash.
    apprun::startDenyingByHash(
        run, sha256HexStr(std::string_view(reinterpret_cast<const char*>(image.data()), image.size())));
    ASSERT_FALSE(::testing::Test::HasFailure());
    FeedSocketClient feed(es::FeedDriver::socketPath());
    ASSERT_TRUE(feed.connected());
    const std::string answer = feed.ask("exec-within " + std::to_string(kDeadlineMs) + " " +
                                        std::to_string(user.uid()) + " " + program.string());
    EXPECT_TRUE(answer.starts_with("deny fresh ")) << answer;
    // A block's line follows its answer, once the agent knows the block took effect.
    const std::string blocked = "Application Control: Process " + program.string() +
                                " has been blocked from execution. Policy name: Sample denied with request. "
                                "Is monitor mode enabled: false";
    EXPECT_TRUE(run.waitForLogLine(blocked));
    EXPECT_EQ(run.countLogLines(blocked), 1u);
    if (::testing::Test::HasFailure())
        for (const auto& line : run.logLines()) std::cerr << line << "\n";
}

// The library decoded the entities of one string in time quadratic in their
// number: the largest Info.plist the agent reads, one string of "&lt;", held
// the verdict on the ad-hoc signed program of its bundle, which the signature
// binds to the list, for half a minute on a quiet machine, and on a busy one
// past the deadline, when the guard answers allow in the policy's place.
// Asked with a deadline the quadratic reading misses, a deny shows that the
// policy answered in time.
TEST(InfoPlistRunTest, AProgramDeniedByHashInABundleWithTheWorstInfoPlistAtTheCapIsDeniedByThePolicy) {
    if (const auto why = StandardUser::unavailableBecause()) GTEST_SKIP() << *why;
    expectDeniedByThePolicy(
        plistfixture::xmlInfoPlistOfSize("sketch", propertylist::kMaximumInfoPlistBytes, "&lt;"));
}

// The library files a large dictionary's keys in a fixed table of 4,096
// buckets of its own hash, never grown: a 2 MiB Info.plist of keys of one
// bucket held the verdict for over a minute, and the guard answered allow.
TEST(InfoPlistRunTest, AProgramDeniedByHashBesideAnInfoPlistOfKeysOfOneBucketIsDeniedByThePolicy) {
    if (const auto why = StandardUser::unavailableBecause()) GTEST_SKIP() << *why;
    expectDeniedByThePolicy(
        plistfixture::xmlInfoPlistOfKeys("sketch", 2 << 20, plistfixture::OneBucketKeys()));
}

// Under a sanitizer the agent's peak holds the runtime's own memory for all
// it touches, which says nothing of the readers'.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kPeakIsTheReaders = false;
#else
constexpr bool kPeakIsTheReaders = true;
#endif

// The most the agent may hold while a user floods it with the costliest
// Info.plists: what it holds at rest, and the budget its readers share.
constexpr uint64_t kFloodPeakBound = uint64_t{512} << 20;

// Each read of a user's Info.plist kept within its own bound, but reads side
// by side added up: 32 of the costliest at once took the agent to 4.2 GB.
// A user asks for his bundles with the costliest Info.plists to be judged
// from many connections at once, then for his program that the organisation
// denies: the agent's memory stays under a fixed bound, every request is
// answered, and his program is denied by the policy.
TEST(InfoPlistRunTest,
     AFloodOfTheCostliestInfoPlistsLeavesTheAgentUnderAFixedBoundAndTheDeniedProgramDenied) {
    if (const auto why = StandardUser::unavailableBecause()) GTEST_SKIP() << *why;
    AgentRun run;
    const StandardUser user(run);

    // Distinct bundles, so that no answer comes from a cache: lists of the
    // shapes that hold the most, each at the cap.
    const std::size_t cap = propertylist::kMaximumInfoPlistBytes;
    const std::string shapes[] = {
        plistfixture::manyReferencesBinary(cap, 64 << 10),
        plistfixture::xmlInfoPlistOfKeys("sketch", cap, plistfixture::plainKey),
        plistfixture::xmlInfoPlistOfSize("sketch", cap, "&lt;"),
    };
    constexpr int kConnections = 8;
    constexpr int kBundlesEach = 3;
    std::vector<std::vector<fs::path>> flood(kConnections);
    for (int i = 0; i < kConnections * kBundlesEach; ++i) {
        std::vector<uint8_t> image;
        flood[i % kConnections].push_back(
            makeUsersBundle(user, "Flood" + std::to_string(i),
                            shapes[static_cast<std::size_t>(i) % std::size(shapes)], image));
    }
    std::vector<uint8_t> deniedImage;
    const fs::path denied = makeUsersBundle(user, "Sketch", shapes[0], deniedImage);
    ASSERT_FALSE(HasFailure());

    apprun::startDenyingByHash(
        run, sha256HexStr(
                 std::string_view(reinterpret_cast<const char*>(deniedImage.data()), deniedImage.size())));
    ASSERT_FALSE(HasFailure());

    std::atomic<int> answered{0};
    std::vector<std::string> unanswered;
    std::mutex unansweredLock;
    std::vector<std::thread> connections;
    for (const auto& programs : flood) {
        connections.emplace_back([&] {
            FeedSocketClient feed(es::FeedDriver::socketPath());
            for (const auto& program : programs) {
                const std::string answer =
                    feed.connected()
                        ? feed.ask("exec-within 60000 " + std::to_string(user.uid()) + " " + program.string())
                        : "<not connected>";
                if (answer.starts_with("allow ") || answer.starts_with("deny ")) {
                    ++answered;
                } else {
                    const std::lock_guard lock(unansweredLock);
                    unanswered.push_back(program.string() + ": " + answer);
                }
            }
        });
    }
    for (auto& connection : connections) connection.join();
    EXPECT_EQ(answered.load(), kConnections * kBundlesEach);
    EXPECT_TRUE(unanswered.empty()) << unanswered.front();

    FeedSocketClient feed(es::FeedDriver::socketPath());
    ASSERT_TRUE(feed.connected());
    const std::string answer = feed.ask("exec-within " + std::to_string(kDeadlineMs) + " " +
                                        std::to_string(user.uid()) + " " + denied.string());
    EXPECT_TRUE(answer.starts_with("deny fresh ")) << answer;

    ASSERT_TRUE(run.agentRunning());
    const auto peak = apprun::statusBytes(run.agentPid(), "VmHWM");
    ASSERT_TRUE(peak);
    RecordProperty("agent_peak_bytes", std::to_string(*peak));
    if (kPeakIsTheReaders) {
        EXPECT_LE(*peak, kFloodPeakBound) << "the agent's peak";
    }
    if (HasFailure())
        for (const auto& line : run.logLines()) std::cerr << line << "\n";
}

}  // namespace
}  // namespace qm::test::info_plist_run_tests
