// The running agent keeps a confined launcher to what its confinement lets
// it start, the file it starts judged as that file: a standard user's
// look-alike of the launcher's associated program (same size, head and
// tail, another middle), written over, renamed over or hard-linked in where
// the associated program ran, is denied; and a forbidden program the
// launcher starts while his lane is full is denied then and again once it is
// not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/endpoint-security/QMESFeedDriver.h"
#include "platform/root/testing/FeedSocketClient.h"
#include "shared/files/HashUtils.h"
#include "tests/integration/ApplicationRunSupport.h"
#include "tests/run/AgentRun.h"
#include "tests/run/StandardUser.h"

namespace qm::test::confined_launcher_run_tests {
namespace {

namespace fs = std::filesystem;

using apprun::changeTimeOf;
using apprun::kLookAlikeSize;
using apprun::lookAlike;
using apprun::rewriteHis;
using apprun::writeHis;

// The launcher: a copy of the feed program, which the feed names as the
// launching process of the executions it asks about, his as he would keep
// it.
fs::path copyLauncher(const StandardUser& user, const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::copy_file(AgentRun::feedProgram(), path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms(0755));
    EXPECT_EQ(::chown(path.c_str(), user.uid(), user.uid()), 0);
    return path;
}

// The verdict on `launcher` starting `child` as the user: "allow", "deny",
// or what came instead.
std::string launch(const fs::path& launcher, uid_t uid, const fs::path& child) {
    auto feed =
        Subprocess::spawn(launcher.string(), {"--passes", "1", "--uid", std::to_string(uid), child.string()},
                          Subprocess::Output::captured);
    const std::string output = feed.readOutputToEnd();
    if (feed.waitUntilExit() != 0) return "failed: " + output;
    std::vector<std::string> fields;
    std::istringstream columns(output.substr(0, output.find('\n')));
    for (std::string field; std::getline(columns, field, '\t');) fields.push_back(field);
    return fields.size() >= 3 ? fields[2] : "unreadable: " + output;
}

// Root's policies: the sample ones, and the launcher (by its SHA-256)
// confined to start only its associated program (by its SHA-256), or, with
// `onlyAssociated` false, anything but that program.
std::string confinementState(const fs::path& launcher, const std::string& associatedSHA256,
                             bool onlyAssociated = true) {
    auto state = nlohmann::json::parse(AgentRun::sampleStateJson());
    state["checkin"]["products"].push_back("pinfolding");
    nlohmann::json confined = state["applicationPolicies"][0];
    confined["policyId"] = "run-confined-launcher";
    confined["policyName"] = "Confined launcher";
    confined["applicationId"] = "run-confined-launcher-app";
    confined["applicationName"] = "Launcher";
    confined["logAction"] = true;
    confined["pinFold"] = true;
    confined["advPFPolicy"] = {
        {"restrictApplicationSpawning", onlyAssociated},
        {"restrictFileAccess", false},
        {"restrictNetworkAccess", false},
        {"pfFilePolicy", nlohmann::json::array()},
        {"pfNetworkPolicy", nlohmann::json::array()},
        {"pfAssociatedApplicationPolicy",
         nlohmann::json::array({{{"name", "Associated"}, {"applicationId", "run-associated-app"}}})}};
    nlohmann::json associated = state["applicationPolicies"][0];
    associated["policyId"] = "run-associated";
    associated["policyName"] = "Associated program";
    associated["applicationId"] = "run-associated-app";
    associated["applicationName"] = "Associated";
    state["applicationPolicies"].push_back(confined);
    state["applicationPolicies"].push_back(associated);

    nlohmann::json launcherFile = state["applicationFilesForOrg"][0];
    launcherFile["applicationFileId"] = 401;
    launcherFile["applicationId"] = "run-confined-launcher-app";
    launcherFile["hash"] = *HashUtils::sha256(launcher.string());
    nlohmann::json associatedFile = state["applicationFilesForOrg"][0];
    associatedFile["applicationFileId"] = 402;
    associatedFile["applicationId"] = "run-associated-app";
    associatedFile["hash"] = associatedSHA256;
    state["applicationFilesForOrg"].push_back(launcherFile);
    state["applicationFilesForOrg"].push_back(associatedFile);
    return state.dump();
}

// `state` without the sample's files known by their hash to a denying
// policy: application control denies every program judged without its
// content while one is there, so the verdict left is the confinement's own.
std::string withoutDenialsByHash(const std::string& state) {
    auto parsed = nlohmann::json::parse(state);
    std::set<std::string> denying;
    for (const auto& policy : parsed["applicationPolicies"])
        if (policy["actionId"] != "1") denying.insert(policy["applicationId"].get<std::string>());
    auto& files = parsed["applicationFilesForOrg"];
    for (auto file = files.begin(); file != files.end();) {
        const bool byHash = file->contains("hash") && !(*file)["hash"].get<std::string>().empty();
        if (byHash && denying.contains((*file)["applicationId"].get<std::string>()))
            file = files.erase(file);
        else
            ++file;
    }
    return parsed.dump();
}

void startJudging(AgentRun& run, const std::string& state) {
    run.server().loadState(state);
    run.startAgent();
    ASSERT_TRUE(run.waitForLogLine("Agent: Application policies finished updating."));
    int freshFiles = 0;
    ASSERT_TRUE(apprun::waitUntilJudging(run, freshFiles));
}

TEST(ConfinedLauncherRunTest, ALookAlikeOfItsAssociatedProgramPutWhereThatRanIsDenied) {
    if (const auto why = StandardUser::unavailableBecause()) GTEST_SKIP() << *why;
    AgentRun run;
    const StandardUser user(run);
    const std::string associated = lookAlike('a');
    const std::string other = lookAlike('b');
    const fs::path launcher = copyLauncher(user, user.home() / "Applications/launcher");
    startJudging(run, confinementState(launcher, *HashUtils::sha256String(associated)));

    user.own(user.home() / "Downloads");
    const fs::path tool = user.home() / "tool";
    const fs::path lookAlikeCopy = user.home() / "Downloads/look-alike";
    const fs::path incoming = user.home() / "Downloads/incoming";
    writeHis(user, lookAlikeCopy, other);
    EXPECT_EQ(launch(launcher, user.uid(), lookAlikeCopy), "deny") << "the look-alike alone";

    for (const auto& change : apprun::lookAlikeChanges()) {
        SCOPED_TRACE(change.name);
        fs::remove(tool);
        writeHis(user, tool, associated);
        for (int time = 1; time <= 2; ++time) EXPECT_EQ(launch(launcher, user.uid(), tool), "allow") << time;
        change.put(user, tool, incoming, lookAlikeCopy, other);
        ASSERT_EQ(*HashUtils::sha256(tool.string()), *HashUtils::sha256String(other));
        for (int time = 1; time <= 2; ++time) EXPECT_EQ(launch(launcher, user.uid(), tool), "deny") << time;
    }
    if (::testing::Test::HasFailure())
        for (const auto& line : run.logLines()) std::cerr << line << "\n";
}

// Enough of his large programs asked at once, again and again, that his lane
// has no room left for the read of the program the launcher starts.
constexpr int kFloodCopies = 32;
// The deadline each flooding message is given.
constexpr int kFloodDeadlineMs = 40'000;

TEST(ConfinedLauncherRunTest, AForbiddenProgramStartedWhileItsUsersLaneIsFullIsDeniedThenAndAfter) {
    if (const auto why = StandardUser::unavailableBecause()) GTEST_SKIP() << *why;
    AgentRun run;
    const StandardUser user(run);
    const fs::path launcher = copyLauncher(user, user.home() / "Applications/launcher");
    // The program the launcher may not start, known by its SHA-256 alone,
    // and larger than is read at once off every lane.
    const fs::path forbidden = user.home() / "forbidden";
    writeHis(user, forbidden, std::string(4096, 'f'));
    fs::resize_file(forbidden, uintmax_t{32} << 20);
    startJudging(
        run, withoutDenialsByHash(confinementState(launcher, *HashUtils::sha256(forbidden.string()), false)));

    const fs::path folder = user.home() / "Downloads/flood";
    user.own(folder);
    std::vector<fs::path> copies;
    for (int i = 0; i < kFloodCopies; ++i) {
        copies.push_back(folder / ("large-" + std::to_string(i)));
        writeHis(user, copies.back(), std::string(4096, 'l'));
        ASSERT_EQ(::truncate(copies.back().c_str(), HashUtils::decisionHashLimit - 4096), 0);
    }

    std::atomic<bool> flooding{true};
    std::vector<std::thread> flood;
    for (int i = 0; i < kFloodCopies; ++i)
        flood.emplace_back([&, i] {
            while (flooding) {
                // Touched each time, so that no record of an earlier read
                // answers for it and each ask is a read on his lane.
                ::utimensat(AT_FDCWD, copies[i].c_str(), nullptr, 0);
                FeedSocketClient feed(es::FeedDriver::socketPath());
                if (!feed.connected()) return;
                feed.ask("exec-within " + std::to_string(kFloodDeadlineMs) + " " +
                         std::to_string(user.uid()) + " " + copies[i].string());
            }
        });
    const std::string refused = " decisions of uid " + std::to_string(user.uid()) +
                                " judged without their hash: too much work in flight";
    const bool laneFull = run.waitForLogLine(refused);
    const std::string duringTheFlood = launch(launcher, user.uid(), forbidden);
    flooding = false;
    for (auto& thread : flood) thread.join();

    EXPECT_TRUE(laneFull);
    // Judged without the program's SHA-256, by which alone the confinement
    // knows it, the start is denied all the same: reading could deny it.
    EXPECT_EQ(duringTheFlood, "deny");
    // And kept by no cache: it is read this time and recognised.
    for (int time = 1; time <= 2; ++time) EXPECT_EQ(launch(launcher, user.uid(), forbidden), "deny") << time;
    if (::testing::Test::HasFailure())
        for (const auto& line : run.logLines()) std::cerr << line << "\n";
}

}  // namespace
}  // namespace qm::test::confined_launcher_run_tests
