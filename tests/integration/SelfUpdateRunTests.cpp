// The self-update from the update server to the agent's install: the UI
// agent's update manager downloads, proves and unpacks the archive, and the
// agent's own update call (its application, under a temporary system root)
// asks the server which archive it offers, copies that archive from beside
// the unpacked application, checks its copy's signed manifest and installs
// it. The agent installs as root what belongs to the user, so these run
// only as root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include <nlohmann/json.hpp>

#include "agent/sync/UpdateManifest.h"
#include "agent/sync/testing/UpdateBundleFixture.h"
#include "agent/wiring/testing/ApplicationRoleFixture.h"
#include "platform/root/Base64.h"
#include "shared/foundation/QMArchiver.h"
#include "shared/foundation/QMFileDigest.h"
#include "shared/server/QMServerSettings.h"
#include "shared/ui/testing/RecordingAlertPresenter.h"
#include "tests/server/TestServerProcess.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "ui-agent/SessionStorage.h"
#include "ui-agent/UpdateManager.h"
#include "ui-agent/testing/RecordingUpdateDelegates.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The hub's part, with the agent's update call in place of the link: what
// the UI agent unpacked is handed over as the user's own folder.
class AgentUpdateHub : public uiagent::UpdateManagerDelegate {
  public:
    explicit AgentUpdateHub(std::shared_ptr<Application> application)
        : application_(std::move(application)) {}

    // Stands in for the agent's side of the link and runs the whole install inside the call. The
    // owner set on the files and the ids in the peer credentials are the same 4242, so the agent
    // sees a user asking for files that are his own. Any outcome other than `failed` is reported
    // to the manager as success; the version comparison plays no part.
    bool updateApplication(const std::string& path, uiagent::VersionCompareResult) override {
        // For a path a/b/c the walk starts at a, so it also covers what lies beside the unpacked
        // bundle. The starting folder itself is not among the entries and keeps its owner. lchown
        // changes a symbolic link itself instead of the file it points to.
        for (const auto& item : fs::recursive_directory_iterator(fs::path(path).parent_path().parent_path()))
            ::lchown(item.path().c_str(), 4242, 4242);
        // The user's UI agent asks.
        return application_->updateApplication(path, XPCPeerCredentials{1000, 4242, 4242, 0}) !=
               ApplicationUpdateOutcome::failed;
    }
    // Empty until the first save, which lets the tests tell an accepted update from a refused one.
    std::optional<std::string> savedUpdateHash() override {
        std::lock_guard lock(mutex_);
        return hash_;
    }
    void saveUpdateHash(const std::string& hash) override {
        std::lock_guard lock(mutex_);
        hash_ = hash;
    }

  private:
    std::shared_ptr<Application> application_;
    std::mutex mutex_;
    std::optional<std::string> hash_;
};

// Writes a minimal Info.plist in which only the short version differs between bundles: 4.0 for the
// installed one, 5.0 for those served. The build number stays 1. Both callers write it before
// signing, because the seal covers this file and a later change would break it.
void selfUpdateInfoPlist(const fs::path& bundle, const std::string& version) {
    test::UpdateBundleFixture::writeText(
        bundle / "Contents/Info.plist",
        R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
        "<key>CFBundleExecutable</key><string>Quillmark</string>"
        "<key>CFBundleShortVersionString</key><string>" +
            version + "</string><key>CFBundleVersion</key><string>1</string></dict></plist>");
}

// Ties a scripted update server to a real manager and agent. A test puts an archive on offer with
// serve(), runs one check with checkAndWait(), then reads the result from four places: the text of
// the installed version.txt, the hash saved in the hub, the recorded calls to the main application
// and the recorded alerts.
class SelfUpdateRunTest : public test::ApplicationRoleFixture {
  protected:
    void SetUp() override {
        // Skipping returns before the base SetUp, so `manager` stays null, and TearDown uses that
        // to leave the base fixture alone too.
        if (::geteuid() != 0)
            GTEST_SKIP() << "the agent installs as root a bundle of another user: needs root";
        ApplicationRoleFixture::SetUp();
        // Owner and group of the installed bundle resolve by name under the root.
        fs::create_directories(systemPath("/etc"));
        // These lines are reached only with effective uid 0, so "owner" maps to uid 0, and "staff"
        // to the group the process runs with.
        std::ofstream(systemPath("/etc/passwd"))
            << "owner:x:" << ::geteuid() << ":" << ::getegid() << "::/nonexistent:/usr/sbin/nologin\n";
        std::ofstream(systemPath("/etc/group")) << "staff:x:" << ::getegid() << ":\n";
        installed = test::UpdateBundleFixture::makeBundle(systemPath("/Applications"));
        selfUpdateInfoPlist(installed, "4.0");
        test::UpdateBundleFixture::writeText(installed / "Contents/Resources/version.txt", "installed\n");
        // Signing comes last, after the plist and version.txt are in place, so that the installed
        // bundle carries a valid seal for TEAMA12345. That is the team an offered update is
        // compared with.
        update.signBundle(installed, teamA, {&update.chain.intermediate});

        storage->setUpdatePath("stable");
        // The agent's check-in names the same path.
        server.scriptAnswer("checkin", 200,
                            R"({"shouldRestart":false,"policyRefreshIntervalSeconds":30,"policyVersion":-1,)"
                            R"("storagePolicyVersion":-1,"nacPolicyVersion":-1,"organizationId":"org-1",)"
                            R"("updatePath":"stable"})");
        // The answer has to be scripted before this check-in, since it is how the agent learns the
        // update path; the UI agent's side got the same "stable" through `storage`.
        ASSERT_TRUE(application->checkinReporter()->sendInitialCheckin());
        uiagent::UpdateManager::Collaborators collaborators;
        collaborators.storage = storage;
        collaborators.mainApplication = mainApplication;
        manager = uiagent::UpdateManager::create(collaborators);
        hub = std::make_shared<AgentUpdateHub>(application);
        manager->setDelegate(hub);
    }
    void TearDown() override {
        if (!manager) return;
        // The order matters: the check under way ends first, then what it queued for the main loop
        // runs while the manager, the hub and the fixture's members still exist.
        EXPECT_TRUE(manager->waitUntilIdle(60s));
        drainMainQueue();
        // The hub holds the agent, which must go before the fixture ends.
        manager.reset();
        hub.reset();
        ApplicationRoleFixture::TearDown();
    }

    // Serves the archive of a bundle at version 5.0, signed for `team`,
    // then spoiled; its hash.
    std::string serve(const test::TestIdentity& signer,
                      const std::function<void(const fs::path&)>& spoil = {}) {
        // The counter keeps the folders and archives of one test apart: the first call uses
        // source-1 and update-1.zip, the second source-2 and update-2.zip.
        const fs::path source = update.userFolder.path() / ("source-" + std::to_string(++served));
        const fs::path bundle = test::UpdateBundleFixture::makeBundle(source);
        selfUpdateInfoPlist(bundle, "5.0");
        test::UpdateBundleFixture::writeText(bundle / "Contents/Resources/version.txt", "new\n");
        update.signBundle(bundle, signer, {&update.chain.intermediate});
        // Runs after signing and before archiving, so a change made here breaks the bundle's seal
        // while the archive's hash still matches the bytes served.
        if (spoil) spoil(bundle);
        const std::string name = "update-" + std::to_string(served);
        QMArchiver::createArchive(source.string(), update.userFolder.path().string(), name);
        const std::string archive = update.userFolder / (name + ".zip");
        const std::string bytes = test::UpdateBundleFixture::readText(archive);
        // The offered hash and the download body come from the same zip file, so the download
        // itself is consistent and a refusal must come from the bundle's contents. The body is
        // base64 because the zip's bytes cannot stand in JSON text.
        updateServer.loadState(nlohmann::json{{"updateCheck", QMFileDigest::sha256Hex(archive)}}.dump());
        updateServer.script(
            nlohmann::json{{"endpoint", "updateDownload"}, {"bodyBase64", base64Encode(bytes)}}.dump());
        return QMFileDigest::sha256Hex(archive);
    }
    // Reads the marker text, not the plist: "installed\n" from SetUp, or "new\n" once a bundle
    // from serve() has replaced it. The newline is part of the comparison.
    std::string installedVersion() const {
        return test::UpdateBundleFixture::readText(installed / "Contents/Resources/version.txt");
    }
    // Waits for the manager's work only. Alerts arrive through the main loop, so a test that
    // expects one runs that loop afterwards.
    void checkAndWait() {
        manager->checkForUpdate();
        ASSERT_TRUE(manager->waitUntilIdle(60s));
    }

    // Declaration order counts from here on: `teamA` is made by `update`, `tmpdir` needs the path
    // of `downloads`, and `updateSettings` needs the port and certificate file of a running
    // `updateServer`. Destruction goes the other way, so each dependent goes before what it uses.
    test::UpdateBundleFixture update;
    test::TestIdentity teamA = update.teamSigner("TEAMA12345");
    fs::path installed;
    test::TemporaryDirectory downloads;
    test::ScopedEnvironmentVariable tmpdir{"TMPDIR", downloads.path().string()};
    test::TestServerProcess updateServer{test::TestServerProcess::Options::withHttps()};
    ScopedServerSettings updateSettings{[this] {
        // Works on a copy of the settings in force, so that only the update host and the CA file
        // change and every other value is kept.
        QMServerSettings values = *QMServerSettings::current();
        values.updateHost = "127.0.0.1:" + std::to_string(updateServer.httpsPort());
        values.caFile = updateServer.caFile().string();
        return std::make_shared<const QMServerSettings>(values);
    }()};
    std::shared_ptr<test::RecordingAlertPresenter> alerts = std::make_shared<test::RecordingAlertPresenter>();
    AlertDialogs::Scoped scopedAlerts{alerts};
    std::shared_ptr<uiagent::SessionStorage> storage =
        std::make_shared<uiagent::SessionStorage>(std::nullopt);
    std::shared_ptr<uiagent::test::RecordingMainApplicationControl> mainApplication =
        std::make_shared<uiagent::test::RecordingMainApplicationControl>();
    std::shared_ptr<uiagent::UpdateManager> manager;
    std::shared_ptr<AgentUpdateHub> hub;
    int served = 0;
};

TEST_F(SelfUpdateRunTest, ABundleSealedForTheInstalledTeamIsInstalled) {
    const std::string hash = serve(teamA);
    checkAndWait();
    EXPECT_EQ(installedVersion(), "new\n");
    // The saved hash is that of the zip archive on offer, not of anything inside the installed
    // bundle.
    EXPECT_EQ(hub->savedUpdateHash(), hash);
    EXPECT_EQ(mainApplication->calls(), (std::vector<std::string>{"list", "launch"}));
    EXPECT_TRUE(test::UpdateBundleFixture::stagingLeftovers().empty());
    EXPECT_EQ(alerts->alerts(), std::vector<Alert>{});
}

TEST_F(SelfUpdateRunTest, ASpoiledOrForeignBundleIsRefusedAndTheFailureShown) {
    const struct Case {
        const char* name;
        test::TestIdentity signer;
        std::function<void(const fs::path&)> spoil;
        const char* reason;
    } cases[] = {
        {"file changed after sealing", teamA,
         [](const fs::path& bundle) {
             test::UpdateBundleFixture::writeText(bundle / "Contents/Resources/version.txt", "evil\n");
         },
         "Agent: Update refused. "},
        {"another team under the anchor",
         update.teamSigner("OTHERTEAM1"),
         {},
         "Agent: Update refused. the update is signed for team \"OTHERTEAM1\", the installed application for "
         "team \"TEAMA12345\""},
    };
    // Alerts pile up over both cases, so each waits for more than were there before: the first for
    // more than 0, the second for more than 1.
    std::size_t shown = 0;
    for (const auto& c : cases) {
        // Each case offers a new archive. With the same one again, the second check would do
        // nothing, as a refused update is not retried.
        serve(c.signer, c.spoil);
        checkAndWait();
        EXPECT_EQ(installedVersion(), "installed\n") << c.name;
        EXPECT_EQ(hub->savedUpdateHash(), std::nullopt) << c.name;
        EXPECT_TRUE(runMainLoopUntil([&] { return alerts->alerts().size() > shown; }, 20s)) << c.name;
        shown = alerts->alerts().size();
        EXPECT_EQ(alerts->alerts().back(),
                  (Alert{"Update failed", "Error occured while updating Quillmark application",
                         AlertStyle::critical}))
            << c.name;
        bool refused = false;
        // The first reason is just the common prefix, so any refusal fits. The second names both
        // teams, so a line left by the first case cannot satisfy it.
        for (const auto& line : logger->messages("error")) refused |= line.starts_with(c.reason);
        EXPECT_TRUE(refused) << c.name;
        // The application closed for the hand-over is started again.
        const auto calls = mainApplication->calls();
        ASSERT_FALSE(calls.empty()) << c.name;
        EXPECT_EQ(calls.back(), "launch") << c.name;
    }
    EXPECT_TRUE(test::UpdateBundleFixture::stagingLeftovers().empty());
}

// A refused update was downloaded, handed over and alerted again at every
// hourly check, the user's application closed each time. It waits until the
// server offers another.
TEST_F(SelfUpdateRunTest, ARefusedUpdateIsNeitherTriedNorAlertedAgainUntilTheServerOffersAnother) {
    const auto foreign = update.teamSigner("OTHERTEAM1");
    serve(foreign);
    checkAndWait();
    ASSERT_TRUE(runMainLoopUntil([&] { return alerts->alerts().size() == 1; }, 20s));
    // Inside this test the name hides the fixture's temporary folder `downloads`. Each comparison
    // adds 0 or 1, giving the number of archive downloads the server has seen.
    const auto downloads = [&] {
        std::size_t count = 0;
        for (const auto& request : updateServer.requests()) count += request.endpoint == "updateDownload";
        return count;
    };
    const auto launches = [&] {
        const auto calls = mainApplication->calls();
        return std::count(calls.begin(), calls.end(), "launch");
    };
    ASSERT_EQ(downloads(), 1u);
    ASSERT_EQ(launches(), 1);

    // The same archive is still on offer, so both counts must stay at 1: nothing is fetched, and
    // the user's application is not launched again.
    checkAndWait();
    EXPECT_EQ(downloads(), 1u);
    EXPECT_EQ(launches(), 1);

    // Another archive on offer is tried, and its refusal shown.
    serve(foreign, [](const fs::path& bundle) {
        // The different text gives the archive a different hash, which makes it another offer. The
        // signer is still the foreign team, so it is refused as well.
        test::UpdateBundleFixture::writeText(bundle / "Contents/Resources/version.txt", "another\n");
    });
    checkAndWait();
    EXPECT_EQ(downloads(), 2u);
    EXPECT_TRUE(runMainLoopUntil([&] { return alerts->alerts().size() == 2; }, 20s));
    EXPECT_EQ(launches(), 2);
    // The wait above ends as soon as the second alert is there. Running what is still queued would
    // bring out a surplus third one before the final count.
    drainMainQueue();
    EXPECT_EQ(alerts->alerts().size(), 2u);
}

}  // namespace
}  // namespace qm
