// The running agent judges a standard user's program by the file he runs,
// not by the verdict it gave another file of the same size, head and tail
// at that path: a permitted large tool written over, replaced by a rename,
// or replaced by a hard link to a look-alike with another middle is denied
// by the look-alike's own hash.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/endpoint-security/QMESFeedDriver.h"
#include "platform/root/testing/FeedSocketClient.h"
#include "shared/files/HashUtils.h"
#include "tests/integration/ApplicationRunSupport.h"
#include "tests/run/AgentRun.h"
#include "tests/run/StandardUser.h"

namespace qm::test::look_alike_program_run_tests {
namespace {

namespace fs = std::filesystem;

// Larger than the head and tail the MD5 of a large file covers together.
constexpr int64_t kSize = 2'100'000;

std::string lookAlike(char middle) {
    std::string content(kSize, 'h');
    std::fill(content.begin() + HashUtils::largeFileLimit, content.end() - HashUtils::largeFileLimit, middle);
    return content;
}

// His file, as he writes it: over the one there, if any, in place.
void writeHis(const StandardUser& user, const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    fs::permissions(path, fs::perms(0755));
    ASSERT_EQ(::chown(path.c_str(), user.uid(), user.uid()), 0);
}

struct timespec changeTime(const fs::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_ctim;
}

// Written over in place, again until the file system gives it a change time
// of its own: two writes within one tick of its clock leave it the same.
void rewriteHis(const StandardUser& user, const fs::path& path, const std::string& content) {
    const struct timespec before = changeTime(path);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        writeHis(user, path, content);
        const struct timespec after = changeTime(path);
        if (after.tv_sec != before.tv_sec || after.tv_nsec != before.tv_nsec) return;
        if (std::chrono::steady_clock::now() > deadline) return;
    }
}

std::string ask(const StandardUser& user, const fs::path& path) {
    FeedSocketClient feed(es::FeedDriver::socketPath());
    if (!feed.connected()) return "no feed";
    return feed.ask("exec " + std::to_string(user.uid()) + " " + path.string());
}

TEST(LookAlikeProgramRunTest, ALookAlikeOfAPermittedLargeToolPutAtItsPathIsDeniedByItsOwnHash) {
    if (const auto why = StandardUser::unavailableBecause()) GTEST_SKIP() << *why;
    AgentRun run;
    const StandardUser user(run);
    const std::string permitted = lookAlike('p');
    const std::string denied = lookAlike('b');

    // Root's policy on the server: the one permitted by its hash, the other
    // denied by its hash.
    auto state = nlohmann::json::parse(AgentRun::sampleStateJson());
    nlohmann::json permit = state["applicationFilesForOrg"][0];
    ASSERT_EQ(permit["applicationId"], "sample-permitted-app");
    permit["applicationFileId"] = 301;
    permit["hash"] = *HashUtils::sha256String(permitted);
    nlohmann::json deny = state["applicationFilesForOrg"][1];
    ASSERT_EQ(deny["applicationId"], "sample-denied-path-app");
    deny["applicationFileId"] = 302;
    deny["fullPath"] = "";
    deny["hash"] = *HashUtils::sha256String(denied);
    state["applicationFilesForOrg"].push_back(permit);
    state["applicationFilesForOrg"].push_back(deny);
    run.server().loadState(state.dump());
    run.startAgent();
    ASSERT_TRUE(run.waitForLogLine("Agent: Application policies finished updating."));
    int freshFiles = 0;
    ASSERT_TRUE(apprun::waitUntilJudging(run, freshFiles));

    user.own(user.home() / "Downloads");
    const fs::path tool = user.home() / "tool";
    const fs::path lookAlikeCopy = user.home() / "Downloads/look-alike";
    const fs::path incoming = user.home() / "Downloads/incoming";
    writeHis(user, lookAlikeCopy, denied);
    EXPECT_TRUE(ask(user, lookAlikeCopy).starts_with("deny ")) << "the look-alike alone";

    const struct {
        const char* name;
        void (*put)(const StandardUser&, const fs::path& tool, const fs::path& incoming,
                    const fs::path& lookAlike, const std::string& content);
    } changes[] = {
        {"written over in place",
         [](const StandardUser& user, const fs::path& tool, const fs::path&, const fs::path&,
            const std::string& content) { rewriteHis(user, tool, content); }},
        {"replaced by a rename",
         [](const StandardUser& user, const fs::path& tool, const fs::path& incoming, const fs::path&,
            const std::string& content) {
             writeHis(user, incoming, content);
             fs::rename(incoming, tool);
         }},
        {"replaced by a hard link",
         [](const StandardUser&, const fs::path& tool, const fs::path&, const fs::path& lookAlike,
            const std::string&) {
             fs::remove(tool);
             fs::create_hard_link(lookAlike, tool);
         }},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        // His copy of the permitted tool, new at the path each time.
        fs::remove(tool);
        writeHis(user, tool, permitted);
        for (int time = 1; time <= 2; ++time) EXPECT_TRUE(ask(user, tool).starts_with("allow ")) << time;
        change.put(user, tool, incoming, lookAlikeCopy, denied);
        ASSERT_EQ(*HashUtils::sha256(tool.string()), *HashUtils::sha256String(denied));
        for (int time = 1; time <= 2; ++time) EXPECT_TRUE(ask(user, tool).starts_with("deny ")) << time;
    }
    if (::testing::Test::HasFailure())
        for (const auto& line : run.logLines()) std::cerr << line << "\n";
}

}  // namespace
}  // namespace qm::test::look_alike_program_run_tests
