// The running agent judges a standard user's program in a bundle he made,
// whatever he put in the bundle's Info.plist.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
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

// Runs the agent with the organisation denying, by its hash, a standard
// user's program ad-hoc signed over `list`, the Info.plist of its bundle, and
// expects the policy's deny within kDeadlineMs, not the guard's allow.
void expectDeniedByThePolicy(const std::string& list) {
    AgentRun run;
    const StandardUser user(run);

    // His bundle: the list, and the program signed ad hoc over it.
    MachOOptions options;
    options.identifier = "com.example.sketch";
    options.infoPlist = std::vector<uint8_t>(list.begin(), list.end());
    const std::vector<uint8_t> image = makeMachO(options).bytes;
    const fs::path bundle = user.home() / "Desktop/Sketch.app";
    const fs::path program = bundle / "Contents/MacOS/sketch";
    user.own(program.parent_path());
    writeFile(program.string(), image, true);
    std::ofstream(bundle / "Contents/Info.plist", std::ios::binary) << list;
    for (const fs::path& file : {program, bundle / "Contents/Info.plist"})
        ASSERT_EQ(::chown(file.c_str(), user.uid(), user.uid()), 0);

    // The organisation denies the program by its hash.
    auto state = nlohmann::json::parse(AgentRun::sampleStateJson());
    nlohmann::json file = state["applicationFilesForOrg"][2];
    ASSERT_EQ(file["applicationId"], "sample-request-app");
    file["applicationFileId"] = 104;
    file["hash"] = sha256HexStr(std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
    state["applicationFilesForOrg"].push_back(file);
    run.server().loadState(state.dump());

    run.startAgent();
    ASSERT_TRUE(run.waitForLogLine("Agent: Application policies finished updating."));
    int freshFiles = 0;
    ASSERT_TRUE(apprun::waitUntilJudging(run, freshFiles));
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

}  // namespace
}  // namespace qm::test::info_plist_run_tests
