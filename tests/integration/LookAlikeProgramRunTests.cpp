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

using apprun::changeTimeOf;
using apprun::kLookAlikeSize;
using apprun::lookAlike;
using apprun::rewriteHis;
using apprun::writeHis;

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
    apprun::startWithPermitAndDenyByHash(run, *HashUtils::sha256String(permitted),
                                         *HashUtils::sha256String(denied), 301);

    user.own(user.home() / "Downloads");
    const fs::path tool = user.home() / "tool";
    const fs::path lookAlikeCopy = user.home() / "Downloads/look-alike";
    const fs::path incoming = user.home() / "Downloads/incoming";
    writeHis(user, lookAlikeCopy, denied);
    EXPECT_TRUE(ask(user, lookAlikeCopy).starts_with("deny ")) << "the look-alike alone";

    for (const auto& change : apprun::lookAlikeChanges()) {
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
