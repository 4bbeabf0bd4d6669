// The settings a user's programs keep with the running agent, as two
// standard users at one machine meet them: each user's programs read back
// only what his own programs stored.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/defaults/UserDefaults.h"
#include "shared/base/InstalledPaths.h"
#include "tests/integration/ApplicationRunSupport.h"
#include "tests/run/AgentRun.h"
#include "tests/run/StandardUser.h"
#include "tests/support/ScopedEnvironmentVariable.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

// An installed program started by `user` with the test peer preloaded into
// it, speaking the program's protocol with `words`; what it printed.
std::string userSettingsAsk(const AgentRun& run, const StandardUser& user, std::string_view program,
                            const std::vector<std::string>& words) {
    std::string arguments;
    for (const auto& word : words) arguments += word + "\n";
    auto process = user.start(
        std::string(program), {},
        {apprun::peerPreloadSetting(apprun::userReadablePreload(run)), "QM_TEST_PEER_ARGUMENTS=" + arguments},
        true);
    const std::string said = process.readOutputToEnd();
    process.waitUntilExit();
    return said;
}

// One argument of data, given as its text.
std::string userSettingsData(const nlohmann::json& record) {
    return nlohmann::json::array({record.dump()}).dump();
}

// The settings the UI agent and the application sent were kept for the whole
// device: one user who stored the server's current update hash held back
// every user's self-update, his e-mail filled the others' request form, and
// his application's last known UI agent version decided whether the other
// users' applications reinstalled the UI agent's job. A value an earlier
// version kept for the whole device reaches nobody.
TEST(UserSettingsRunTest, OneUsersSettingsAreInvisibleToAnotherUsersPrograms) {
    if (const auto why = StandardUser::unavailableBecause()) GTEST_SKIP() << *why;
    AgentRun run;
    ASSERT_TRUE(apprun::installApplication(run));
    StandardUser alex(run);
    StandardUser blake(run, "blake", StandardUser::kUid + 1);
    const ScopedEnvironmentVariable console("QUILLMARK_CONSOLE_USER", alex.name());
    UserDefaults agentDomain("com.quillmark.app.agent");
    for (const char* key : {"LastKnownUIAgentVersion", "LastKnownUIAgentBuild", "RequestEmail", "UpdateHash"})
        agentDomain.setString(key, "device-wide");
    run.startAgent();
    ASSERT_TRUE(run.waitForLogLine("Agent: Application policies finished updating."));

    const auto uiAgent = installed::uiAgentExecutable;
    const auto application = installed::applicationExecutable;
    EXPECT_EQ(
        userSettingsAsk(
            run, alex, uiAgent,
            {"ask", "uiAgent", "saveSettingsWithSettings:withReply:",
             userSettingsData({{"requestEmail", "alex@example.com"}, {"updateHash", "the-current-hash"}})}),
        "saveSettingsWithSettings:withReply: reply []\ndone\n");
    EXPECT_EQ(userSettingsAsk(
                  run, alex, application,
                  {"ask", "app", "saveSettingsWithSettings:withReply:",
                   userSettingsData({{"lastKnownUIAgentVersion", "9.9"}, {"lastKnownUIAgentBuild", "99"}})}),
              "saveSettingsWithSettings:withReply: reply []\ndone\n");

    // Each user's application reads back its own user's.
    const auto loaded = [&](const StandardUser& user) {
        return userSettingsAsk(run, user, application, {"ask", "app", "loadSettingsWithReply:", "[]"});
    };
    EXPECT_NE(loaded(alex).find("9.9"), std::string::npos) << loaded(alex);
    const std::string blakes = loaded(blake);
    EXPECT_TRUE(blakes.starts_with("loadSettingsWithReply: reply [")) << blakes;
    for (const char* foreign : {"9.9", "99", "device-wide"})
        EXPECT_EQ(blakes.find(foreign), std::string::npos) << blakes;

    // Each user's UI agent, once linked, is sent the check-in data with its
    // own user's update hash and e-mail. Blake, not at the console, links
    // while alex's UI agent does not run.
    const auto checkinDataOf = [&](const StandardUser& user) {
        const fs::path folder = run.root() / ("ui-agent-calls-" + user.name());
        user.own(folder);
        const fs::path file = folder / "calls";
        auto linked = user.start(std::string(uiAgent), {},
                                 {apprun::peerPreloadSetting(apprun::userReadablePreload(run)),
                                  "QM_TEST_PEER_ARGUMENTS=link-ui-agent\n" + file.string() + "\n"});
        std::string line;
        const bool sent = run.waitUntil(file.parent_path(), [&] {
            std::ifstream in(file);
            for (std::string seen; std::getline(in, seen);)
                if (seen.starts_with("called saveCheckinDataWithComputerId:")) {
                    line = seen;
                    return true;
                }
            return false;
        });
        EXPECT_TRUE(sent) << ::testing::PrintToString(run.lastErrorLines());
        ::kill(linked.pid(), SIGTERM);
        linked.waitUntilExit();
        return line;
    };
    const std::string toBlake = checkinDataOf(blake);
    for (const char* foreign : {"alex@example.com", "the-current-hash", "device-wide"})
        EXPECT_EQ(toBlake.find(foreign), std::string::npos) << toBlake;
    const std::string toAlex = checkinDataOf(alex);
    EXPECT_TRUE(toAlex.ends_with("\tthe-current-hash\talex@example.com")) << toAlex;
}

}  // namespace
}  // namespace qm::test
