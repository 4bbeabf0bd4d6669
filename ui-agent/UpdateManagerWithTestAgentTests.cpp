// The update manager end to end: the update server over HTTPS, the hand-over
// to the agent's side of the link (the test agent, a separate program
// installed as root's file at the agent's path, so these run only as root),
// and the main application started again from the installed bundle.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/dispatch/RunLoop.h"
#include "platform/root/Base64.h"
#include "platform/root/SystemPath.h"
#include "shared/base/InstalledPaths.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/foundation/QMArchiver.h"
#include "shared/foundation/QMFileDigest.h"
#include "shared/server/QMServerSettings.h"
#include "shared/ui/testing/RecordingAlertPresenter.h"
#include "tests/server/TestServerProcess.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"
#include "tests/support/TestAgentProcess.h"
#include "ui-agent/MainApplicationControl.h"
#include "ui-agent/SessionStorage.h"
#include "ui-agent/UIAgentCommunication.h"
#include "ui-agent/UpdateManager.h"
#include "ui-agent/testing/RecordingUIAgentDelegates.h"

namespace qm::uiagent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::test::TestAgentProcess;

// The hub's side of the update: the hand-over and the hash go over the link.
class LinkUpdateHub : public UpdateManagerDelegate {
  public:
    LinkUpdateHub(std::shared_ptr<UIAgentCommunication> link, std::shared_ptr<SessionStorage> storage)
        : link_(std::move(link)), storage_(std::move(storage)) {}

    // Turns the link's callback into a blocking answer, so it must run on a thread the callback
    // doesn't need. The promise is shared with the callback: an answer that arrives after the 30
    // seconds still finds it alive, although this function has returned.
    bool updateApplication(const std::string& path, VersionCompareResult compareResult) override {
        auto answer = std::make_shared<std::promise<bool>>();
        auto future = answer->get_future();
        link_->updateQuillmarkApp(path, compareResult,
                                  [answer](bool updated) { answer->set_value(updated); });
        // The order of the two operands matters. get() is reached only when the answer is there,
        // otherwise it would block without limit; a timeout therefore counts as a refusal.
        return future.wait_for(30s) == std::future_status::ready && future.get();
    }
    std::optional<std::string> savedUpdateHash() override { return storage_->uiAgentSettings().updateHash; }
    void saveUpdateHash(const std::string& hash) override {
        // Works on a copy of the whole settings and changes one field, so the request email
        // survives the save.
        UIAgentSettings settings = storage_->uiAgentSettings();
        settings.updateHash = hash;
        storage_->setUIAgentSettings(settings);
        auto sent = std::make_shared<std::promise<void>>();
        auto future = sent->get_future();
        link_->saveSettings(settings, [sent] { sent->set_value(); });
        // Stopping comes only after the wait, so the agent has up to 30 seconds to confirm the
        // settings before the connection goes. A timeout is not reported, and the link is stopped
        // either way.
        future.wait_for(30s);
        link_->stop();
    }

  private:
    std::shared_ptr<UIAgentCommunication> link_;
    std::shared_ptr<SessionStorage> storage_;
};

// Reads the whole file as raw bytes. A file that can't be opened gives an empty string, not an
// error.
std::string handOverRead(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Quillmark.app in `folder` at that version; its program writes `marker`
// when it runs.
void handOverBundle(const fs::path& folder, const std::string& version, const std::string& build,
                    const fs::path& marker) {
    const fs::path bundle = folder / "Quillmark.app";
    fs::create_directories(bundle / "Contents/MacOS");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // script before chmod and before anything tries to run it.
    std::ofstream(bundle / "Contents/MacOS/Quillmark")
        << "#!/bin/sh\necho started > '" << marker.string() << "'\n";
    ::chmod((bundle / "Contents/MacOS/Quillmark").c_str(), 0755);
    // The CFBundleExecutable value must match the script's file name above. Version and build are
    // inserted without XML escaping, so pass plain version text.
    std::ofstream(bundle / "Contents/Info.plist")
        << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
        << "<key>CFBundleExecutable</key><string>Quillmark</string>"
        << "<key>CFBundleShortVersionString</key><string>" << version << "</string>"
        << "<key>CFBundleVersion</key><string>" << build << "</string></dict></plist>";
}

class UpdateManagerWithTestAgentTest : public ::testing::Test {
  protected:
    // A skip returns from here with link, hub and manager still null. TearDown runs even then,
    // which is why it tests the pointers.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the agent is root's program at a root-owned path: needs root";
        // The installed copy is 4.0 build 120, the baseline for every version the tests serve: 4.0
        // build 121 is newer by build alone, 3.0.5 is older, 5.0 is newer.
        handOverBundle(fs::path(systemPath(installed::applicationBundle)).parent_path(), "4.0", "120",
                       marker);
        storage->setUpdatePath("stable");
        // This text can't equal a SHA-256 in hex, so the served hash always differs from the saved
        // one. The refusal test also looks for it unchanged.
        storage->setUIAgentSettings({"user@example.com", "old hash"});
        UIAgentCommunication::Collaborators linkCollaborators;
        linkCollaborators.clock = clock;
        message->setDelegate(application);
        link = UIAgentCommunication::create(message, linkCollaborators);
        link->setDelegate(linkHub);
        hub = std::make_shared<LinkUpdateHub>(link, storage);
        UpdateManager::Collaborators collaborators;
        collaborators.storage = storage;
        collaborators.clock = clock;
        manager = UpdateManager::create(collaborators);
        manager->setDelegate(hub);
    }
    // The manager is waited for first, because its work calls the hub, which uses the link. The
    // main queue is drained last, while the fixture's members still exist for whatever is queued
    // there.
    void TearDown() override {
        if (manager) {
            EXPECT_TRUE(manager->waitUntilIdle(30s));
        }
        if (link) link->stop();
        drainMainQueue();
    }
    static TestAgentProcess::Options installedAgent() { return TestAgentProcess::installedFor("uiAgent"); }
    // The agent must already be running, so each test creates it before calling this. A failed
    // assertion here leaves only this helper, not the test that called it.
    void linkUp() {
        link->connect();
        auto sent = std::make_shared<std::promise<void>>();
        auto future = sent->get_future();
        link->sendReverseEndpoint([sent] { sent->set_value(); });
        ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    }
    // Serves an archive of Quillmark.app at that version; its hash.
    std::string serve(const std::string& version, const std::string& build) {
        // Version and build go into the folder and archive names, for example source-4.0-121 and
        // update-4.0-121.zip, so two served versions don't collide in the work directory.
        const fs::path source = work.path() / ("source-" + version + "-" + build);
        // The served bundle writes the same marker as the installed one. The marker thus shows
        // that the application ran, not which copy of it.
        handOverBundle(source, version, build, marker);
        const std::string name = "update-" + version + "-" + build;
        QMArchiver::createArchive(source.string(), work.path().string(), name);
        const std::string archive = work / (name + ".zip");
        const std::string hash = QMFileDigest::sha256Hex(archive);
        // The hash is computed from the very archive that is scripted as the download below, so
        // the two agree. The archive travels as Base64 because JSON strings can't carry arbitrary
        // bytes.
        server.loadState(nlohmann::json{{"updateCheck", hash}}.dump());
        server.script(nlohmann::json{{"endpoint", "updateDownload"},
                                     {"bodyBase64", base64Encode(handOverRead(archive))}}
                          .dump());
        return hash;
    }
    // Polls up to 2000 times with 10 ms between, about 20 seconds, because the program runs in a
    // process of its own and gives no other signal.
    bool started() const {
        for (int round = 0; round < 2000; ++round) {
            if (fs::exists(marker)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Members are built in this order and destroyed in reverse, and several initialisers read
    // earlier ones: tmpdir needs downloads, marker needs work, and scopedSettings needs the
    // server's port and certificate file. Keep that order when adding or moving members.
    qm::test::TemporarySystemRoot root;
    qm::test::TemporaryDirectory work;
    qm::test::TemporaryDirectory downloads;
    qm::test::ScopedEnvironmentVariable tmpdir{"TMPDIR", downloads.path().string()};
    fs::path marker = work.path() / "main-application-started";
    qm::test::TestServerProcess server{qm::test::TestServerProcess::Options::withHttps()};
    ScopedServerSettings scopedSettings{[this] {
        QMServerSettings settings;
        settings.updateHost = "127.0.0.1:" + std::to_string(server.httpsPort());
        settings.caFile = server.caFile().string();
        return std::make_shared<const QMServerSettings>(settings);
    }()};
    std::shared_ptr<qm::test::RecordingLogger> logger = std::make_shared<qm::test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<qm::test::RecordingAlertPresenter> alerts =
        std::make_shared<qm::test::RecordingAlertPresenter>();
    AlertDialogs::Scoped scopedAlerts{alerts};
    // Shared by the link and the manager. No test here advances it.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<SessionStorage> storage = std::make_shared<SessionStorage>(std::nullopt);
    std::shared_ptr<test::RecordingMessageDelegate> application =
        std::make_shared<test::RecordingMessageDelegate>();
    // Given a global queue, not the main one: the test's thread blocks on futures in linkUp and
    // doesn't run the main queue meanwhile.
    std::shared_ptr<UIAgentMessage> message = std::make_shared<UIAgentMessage>(DispatchQueue::global());
    std::shared_ptr<test::RecordingLinkDelegate> linkHub = std::make_shared<test::RecordingLinkDelegate>();
    std::shared_ptr<UIAgentCommunication> link;
    std::shared_ptr<LinkUpdateHub> hub;
    std::shared_ptr<UpdateManager> manager;
};

TEST_F(UpdateManagerWithTestAgentTest, AnUpgradeGoesOverTheSecondVersionAndTheHashFollows) {
    TestAgentProcess agent(installedAgent());
    linkUp();
    const std::string hash = serve("4.0", "121");
    // Makes the later check that the link is closed meaningful: it was open before the update.
    ASSERT_TRUE(link->isRunning());
    manager->checkForUpdate();
    ASSERT_TRUE(manager->waitUntilIdle(30s));

    const auto handOver = agent.waitForLine(
        [](const std::string& line) { return line.starts_with("event updateApplication "); });
    ASSERT_TRUE(handOver);
    // Only the end of the path is compared, since the part before it depends on the temporary
    // directory.
    EXPECT_TRUE(handOver->ends_with("/QuillmarkUpdate/Quillmark.app")) << *handOver;
    // The whole line is matched, email included, which shows that saving the hash didn't drop the
    // other setting.
    EXPECT_TRUE(agent.waitForLine(
        R"(event saveUIAgentSettings {"requestEmail":"user@example.com","updateHash":")" + hash + "\"}"));
    // The link is closed: no connection, no listener of its own.
    EXPECT_FALSE(link->isRunning());
    EXPECT_EQ(link->listener()->xpcListener(), nullptr);
    EXPECT_EQ(storage->uiAgentSettings().updateHash, hash);
    EXPECT_TRUE(started());
    // An absence proves something only once the rest has happened, so this comes after the
    // settings line and the start were seen.
    for (const auto& line : agent.lines()) EXPECT_FALSE(line.starts_with("event stopAgent")) << line;
    EXPECT_EQ(alerts->alerts(), std::vector<Alert>{});
}

TEST_F(UpdateManagerWithTestAgentTest, ADowngradeBelowTheFirstVersionLimitUsesTheFirstVersion) {
    TestAgentProcess agent(installedAgent());
    linkUp();
    serve("3.0.5", "1");
    manager->checkForUpdate();
    ASSERT_TRUE(manager->waitUntilIdle(30s));
    const auto handOver = agent.waitForLine(
        [](const std::string& line) { return line.starts_with("event updateApplication "); });
    ASSERT_TRUE(handOver);
    // Only the first version stops the agent as well.
    EXPECT_TRUE(agent.waitForLine("event stopAgent false"));
}

// The main application, closed for the hand-over, is started again: a
// refusal used to leave the user without it.
TEST_F(UpdateManagerWithTestAgentTest,
       ARefusedHandOverShowsTheAlertKeepsTheOldHashAndStartsTheApplicationAgain) {
    TestAgentProcess agent(installedAgent());
    // The refusal must be acknowledged before the check starts, or the hand-over could be answered
    // before the agent knows to refuse.
    ASSERT_TRUE(agent.commandAcknowledged("answer updateApplication false"));
    linkUp();
    // 5.0 is above the installed 4.0 although its build, 1, is below 120.
    serve("5.0", "1");
    manager->checkForUpdate();
    ASSERT_TRUE(manager->waitUntilIdle(30s));

    // The alert is awaited by running the main loop on this thread; the manager being idle doesn't
    // mean the alert has been shown yet.
    EXPECT_TRUE(runMainLoopUntil([&] { return !alerts->alerts().empty(); }, 20s));
    EXPECT_EQ(alerts->alerts(),
              (std::vector<Alert>{{"Update failed", "Error occured while updating Quillmark application",
                                   AlertStyle::critical}}));
    EXPECT_EQ(storage->uiAgentSettings().updateHash, "old hash");
    for (const auto& line : agent.lines())
        EXPECT_FALSE(line.starts_with("event saveUIAgentSettings")) << line;
    // The hand-over was refused, so the copy that SetUp installed is the one expected to write the
    // marker.
    EXPECT_TRUE(started());
}

}  // namespace
}  // namespace qm::uiagent
