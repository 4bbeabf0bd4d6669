// The application update a user's UI agent hands the running agent, as a
// machine runs them (UpdateHandOverRun.h). The agent asks the server itself which archive it offers and
// installs only that one, newer or older; a signed release the server does
// not offer is refused, and nothing a refusal follows pauses enforcement.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/InstalledPaths.h"
#include "shared/foundation/QMBundleVersion.h"
#include "tests/integration/ApplicationRunSupport.h"
#include "tests/integration/UpdateHandOverRun.h"
#include "tests/run/AgentRun.h"

namespace qm::test {
namespace update_offer_run {

namespace fs = std::filesystem;

using updaterun::kAlex;
using updaterun::kFirstForm;
using updaterun::kSecondForm;

const std::string kStopForUpdate = "stopForUpdateWithAppPid:withReply:";
const std::string kResumed =
    "Agent: Stop for update failed. Quillmark app has been closed. Timeout: false. Restarting Quillmark "
    "Agent";

class UpdateOfferRunTest : public updaterun::UpdateHandOverRunTest {
  protected:
    std::optional<std::string> installedVersion() const {
        return getCurrentVersion(installed(installed::applicationBundle) / "Contents/Info.plist");
    }
    // alex's UI agent hands the agent the update in the given form.
    std::vector<std::string> handOver(const std::string& form, const UpdateBundleFixture::Download& update) {
        return startHandOver(kAlex, form, update).finish();
    }
    // alex's application asks the agent to stop for the update.
    std::vector<std::string> stopForUpdate() {
        return apprun::UserProgram(kAlex, installed(installed::applicationExecutable), preload,
                                   {"ask", "app", kStopForUpdate, "[0]"})
            .finish();
    }
};

// uid 5555 handed a newer signed release while the server offered another
// archive; the agent installed it, and his application's stop for the update
// then left executions unjudged. A release the server does not offer,
// newer or older, is refused in both forms and opens no pause.
TEST_F(UpdateOfferRunTest, AReleaseTheServerDoesNotOfferIsRefusedNewerOrOlderAndOpensNoPause) {
    apprun::offerUpdate(*run, "stable", std::string(64, 'e'));
    startAgent();
    ASSERT_TRUE(judging());
    const auto release = download();
    const struct Case {
        const char* name;
        const char* installedRelease;
    } cases[] = {{"a newer release", "0.9"}, {"an older release", "9.0"}};
    for (const auto& c : cases) {
        apprun::makeInstalledReleaseOlder(*run, c.installedRelease);
        for (const auto& form : {kSecondForm, kFirstForm})
            EXPECT_EQ(handOver(form, release), replied(form, false)) << c.name << " " << form;
        EXPECT_EQ(installedVersion(), c.installedRelease) << c.name;
        EXPECT_EQ(stopForUpdate(), replied(kStopForUpdate, false)) << c.name;
        EXPECT_TRUE(judging()) << c.name;
    }
    EXPECT_EQ(
        run->countLogLines("Agent: Update refused. the update's archive is not the one the server offers"),
        4u);
    EXPECT_EQ(updateChecks(), 4u) << "one question to the server per hand-over";
    EXPECT_EQ(run->countLogLines("Agent: Stopping Quillmark Agent..."), 0u);
    EXPECT_TRUE(run->agentRunning());
}

// With updates turned off for the device the agent installs nothing, even
// the archive the update check would name, and asks the server nothing.
TEST_F(UpdateOfferRunTest, UpdatesTurnedOffForTheDeviceInstallNothing) {
    apprun::makeInstalledReleaseOlder(*run, "0.9");
    const auto release = download();
    apprun::offerUpdate(*run, "noupdate", release.sha256);
    startAgent();
    for (const auto& form : {kSecondForm, kFirstForm})
        EXPECT_EQ(handOver(form, release), replied(form, false)) << form;
    EXPECT_EQ(installedVersion(), "0.9");
    EXPECT_EQ(run->countLogLines("Agent: Update refused. updates are turned off for this computer"), 2u);
    EXPECT_EQ(updateChecks(), 0u);
    EXPECT_EQ(stopForUpdate(), replied(kStopForUpdate, false));
    EXPECT_TRUE(judging());
}

// A downgrade the server pushed failed for every user: the agent took an
// older version only from root or an administrator, and only below 3.1. The
// archive the server offers goes in for the standard user at the console in
// both forms the UI agent uses for going back, and the pause for the update
// follows it once; his first form stops nothing for good.
TEST_F(UpdateOfferRunTest, AServerOfferedDowngradeIsInstalledForAStandardConsoleUserInBothForms) {
    const auto built = getCurrentVersion(fs::path(QM_APPLICATION_BUNDLE) / "Contents/Info.plist");
    ASSERT_TRUE(built);
    apprun::offerUpdate(*run, "stable", std::string(64, 'e'));
    startAgent();
    const struct Case {
        const char* name;
        std::string form;
        std::string version;  // empty: the build's own
    } cases[] = {
        {"below 3.1, the first form", kFirstForm, ""},
        {"from 3.1 on, the second form", kSecondForm, "5.0"},
    };
    std::size_t resumed = 0;
    for (const auto& c : cases) {
        apprun::makeInstalledReleaseOlder(*run, "9.0");
        const auto offered = download(c.version);
        apprun::offerUpdate(*run, "stable", offered.sha256);
        EXPECT_EQ(handOver(c.form, offered), replied(c.form, true)) << c.name;
        EXPECT_EQ(installedVersion(), c.version.empty() ? *built : c.version) << c.name;
        EXPECT_EQ(run->countLogLines("Agent: Stopping Quillmark Agent..."), 0u) << c.name;
        EXPECT_EQ(stopForUpdate(), replied(kStopForUpdate, true)) << c.name;
        EXPECT_TRUE(run->waitForLogLine(kResumed, ++resumed)) << c.name;
        EXPECT_TRUE(judgingAgain()) << c.name;
    }
    EXPECT_EQ(run->countLogLines("Agent: Update refused. "), 0u);
    EXPECT_TRUE(run->agentRunning());
}

}  // namespace update_offer_run
}  // namespace qm::test
