#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "agent/sync/UpdateManifest.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/network-extension/NEFilterManager.h"
#include "platform/network-extension/NEFlowFeedDriver.h"
#include "platform/proc/Subprocess.h"
#include "platform/root/testing/FeedSocketClient.h"
#include "platform/security/codesign/SecCertificate.h"
#include "platform/system-extensions/SystemExtensionRecordBackend.h"
#include "shared/base/AgentGlobalSettings.h"
#include "shared/base/InstalledPaths.h"
#include "tests/integration/ApplicationRunSupport.h"
#include "tests/run/AgentRun.h"
#include "tests/run/RunCompanions.h"
#include "tests/run/StandardUser.h"
#include "tests/run/UIAgentSession.h"
#include "tests/support/ScopedEnvironmentVariable.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

std::string applicationRunReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The bundle as built: every item listed in its manifest, the manifest signed
// under the build's development anchor, the identity the agent recognises.
TEST(ApplicationBundleTest, TheBuiltBundleIsSealedUnderTheDevelopmentAnchor) {
    const fs::path bundle = QM_APPLICATION_BUNDLE;
    const std::string info = applicationRunReadText(bundle / "Contents/Info.plist");
    EXPECT_NE(info.find("<string>com.quillmark.app</string>"), std::string::npos);
    EXPECT_NE(info.find("<key>CFBundleExecutable</key>\n\t<string>Quillmark</string>"), std::string::npos);
    for (const char* item :
         {"Contents/MacOS/Quillmark", "Contents/Resources/StatusBar-icon-black.png",
          "Contents/Resources/AppIcon.png", "Contents/Resources/com.quillmark.app.plist",
          "Contents/Resources/Quillmark Health Service", "Contents/Resources/QuillmarkUninstaller",
          "Contents/Resources/QuillmarkLogCollector",
          "Contents/Resources/Quillmark Baseline Scanner.app/Contents/Info.plist"})
        EXPECT_TRUE(fs::exists(bundle / item)) << item;

    const std::string manifest = applicationRunReadText(bundle / UpdateManifest::kManifestPath);
    EXPECT_EQ(UpdateManifest::parse(manifest), UpdateManifest::describe(bundle));
    const std::string signature = applicationRunReadText(bundle / UpdateManifest::kSignaturePath);
    const std::string anchorPEM = applicationRunReadText(QM_DEVELOPMENT_ANCHOR);
    const std::vector<SecCertificateRef> anchors = SecCertificate::createAllWithFileContent(anchorPEM);
    ASSERT_FALSE(anchors.empty());
    EXPECT_NO_THROW(UpdateManifest::verifySignature(
        manifest, std::span(reinterpret_cast<const uint8_t*>(signature.data()), signature.size()), anchors));
    // A manifest changed after sealing no longer matches its signature.
    EXPECT_THROW(
        UpdateManifest::verifySignature(
            manifest + "file\t" + std::string(64, '0') + "\t1\tContents/added\n",
            std::span(reinterpret_cast<const uint8_t*>(signature.data()), signature.size()), anchors),
        UpdateVerificationError);
}

// The installed application with the real agent under one temporary root,
// started by the console user, a standard user, in both orders a machine
// sees (the agent at boot and the application at login, or the application
// of a user already logged in when the agent starts after an installation):
// the agent takes it for the product's application, and the two exchange
// the UI agent's last known version and build.
TEST(ApplicationRunTest, TheInstalledApplicationLinksWithTheAgentAndTakesItsSettings) {
    if (const auto why = StandardUser::unavailableBecause()) GTEST_SKIP() << *why;
    for (const bool agentFirst : {true, false}) {
        SCOPED_TRACE(agentFirst ? "the agent first" : "the application first");
        AgentRun run;
        ASSERT_TRUE(apprun::installApplication(run));
        // The agent's extension is active at the version the application
        // carries, as after an earlier activation: the launch's activation
        // request completes at once and brings the link up.
        ASSERT_TRUE(apprun::activateCarriedExtension(run));
        const StandardUser user(run);
        const apprun::ApplicationEnvironment environment(run, user);
        AgentGlobalSettings agentSettings(std::make_shared<UserDefaults>("com.quillmark.app.agent"));
        agentSettings.setLastKnownUIAgentVersion(user.uid(), "7.0");
        agentSettings.setLastKnownUIAgentBuild(user.uid(), "70");
        UserDefaults appSettings("com.quillmark.app", user.homeInSystemTerms() + "/Library/Preferences");
        appSettings.setString("LastKnownUIAgentVersion", "1.0");
        appSettings.setString("LastKnownUIAgentBuild", "10");
        ASSERT_EQ(::chown(appSettings.filePath().c_str(), user.uid(), user.uid()), 0);

        // The agent puts the authentication components in only while the
        // device's modules have elevation on.
        auto state = nlohmann::json::parse(AgentRun::sampleStateJson());
        state["checkin"]["products"] = {"appcontrol", "appaudit", "elevation"};
        run.server().loadState(state.dump());
        std::optional<Subprocess> application;
        if (agentFirst) {
            run.startAgent();
            ASSERT_TRUE(run.waitForLogLine("Agent: Application policies finished updating."));
            application.emplace(apprun::startApplication(user));
        } else {
            application.emplace(apprun::startApplication(user));
            run.startAgent();
        }
        const bool linked = run.waitForLogLine("Agent: Quillmark Application connection established");
        const fs::path preferences = fs::path(appSettings.filePath()).parent_path();
        const bool taken = run.waitUntil(preferences, [&] {
            return appSettings.stringForKey("LastKnownUIAgentVersion") == std::optional<std::string>("7.0") &&
                   appSettings.stringForKey("LastKnownUIAgentBuild") == std::optional<std::string>("70");
        });
        // No launch job was there, so the companion check asked the agent to
        // install the components: both job files as the bundle carries them,
        // then the authentication plug-in and module the bundle carries.
        const fs::path jobs = run.root() / "Library/LaunchAgents";
        const fs::path applicationJob = jobs / "com.quillmark.app.plist";
        const fs::path uiAgentJob = jobs / "com.quillmark.app.UIAgent.plist";
        const fs::path installedBundle = run.root() / "Applications/Quillmark.app";
        const bool jobsWritten = run.waitUntil(jobs, [&] {
            return applicationRunReadText(applicationJob) ==
                       applicationRunReadText(installedBundle /
                                              "Contents/Resources/com.quillmark.app.plist") &&
                   applicationRunReadText(uiAgentJob) ==
                       applicationRunReadText(installedBundle /
                                              "Contents/Resources/Quillmark UIAgent.app/Contents/"
                                              "Resources/com.quillmark.app.UIAgent.plist");
        });
        const fs::path installedModule = run.root() / fs::path(installed::authModule).relative_path();
        const fs::path installedPlugin = run.root() / fs::path(installed::authPluginBundle).relative_path();
        const std::string authFailure = "Agent: Could not install auth components. Elevation not possible";
        // An application that asks before the agent's first check-in stored
        // the device's modules gets no authentication components: nothing
        // says yet that the device elevates.
        const bool componentsAnswered = !agentFirst || run.waitUntil(run.agentLog().parent_path(), [&] {
            return (fs::exists(installedModule) && fs::exists(installedPlugin / "Contents/Info.plist")) ||
                   run.countLogLines(authFailure) > 0;
        });
        ::kill(application->pid(), SIGTERM);
        const int status = application->waitUntilExit();
        application.reset();
        const std::string appLog = applicationRunReadText(user.logFile("Quillmark-App.log"));
        if (!linked || !taken) run.keepRoot();
        ASSERT_TRUE(linked) << "agent's errors: " << ::testing::PrintToString(run.lastErrorLines())
                            << "\napplication's log:\n"
                            << appLog;
        EXPECT_TRUE(taken) << appLog;
        EXPECT_TRUE(jobsWritten) << appLog;
        EXPECT_TRUE(componentsAnswered);
        EXPECT_EQ(run.countLogLines(authFailure), 0u) << ::testing::PrintToString(run.lastErrorLines());
        if (agentFirst) {
            EXPECT_TRUE(fs::exists(installedModule));
            EXPECT_TRUE(fs::exists(installedPlugin / "Contents/Info.plist"));
        }
        for (const auto& job : {applicationJob, uiAgentJob}) {
            const auto permissions = fs::status(job).permissions();
            EXPECT_EQ(permissions & (fs::perms::group_write | fs::perms::others_write), fs::perms::none)
                << job;
        }
        EXPECT_EQ(status, 0);
        EXPECT_NE(appLog.find("[INFO] ------------------------------"), std::string::npos);
        EXPECT_NE(appLog.find("[INFO] Application: Starting Quillmark application. Version: 1.0.0, build 1"),
                  std::string::npos);
        // What the application sent back is what it holds.
        EXPECT_EQ(agentSettings.lastKnownUIAgentVersion(user.uid()), std::optional<std::string>("7.0"));
        EXPECT_EQ(agentSettings.lastKnownUIAgentBuild(user.uid()), std::optional<std::string>("70"));
    }
}

// What a user waits for at login, with the agent running and its extension
// active: the status menu shown, then its agent items enabled once the link
// is up. Each launch is a fresh process of the program's own entry (the
// scripted stand-in notes the two moments); the figures are printed, never
// asserted.
TEST(ApplicationRunTest, LaunchToMenuShownAndToMenuEnabledWithTheAgentRunning) {
    if (const auto why = StandardUser::unavailableBecause()) GTEST_SKIP() << *why;
    AgentRun run;
    ASSERT_TRUE(apprun::installApplication(run));
    ASSERT_TRUE(apprun::activateCarriedExtension(run));
    apprun::placeDriver(run);
    const StandardUser user(run);
    const apprun::ApplicationEnvironment environment(run, user);
    run.startAgent();

    constexpr int launches = 10;
    std::vector<double> shown;
    std::vector<double> enabled;
    for (int launch = 0; launch < launches; ++launch) {
        SCOPED_TRACE(launch);
        environment.clearRecord();
        const long long started = apprun::monotonicNow();
        auto application = apprun::startApplication(user);
        const bool linked = apprun::waitForChange(
            environment.recordFolder(), [&] { return environment.first("menu-enabled").has_value(); });
        // Every launch brings its own link up before it ends.
        EXPECT_TRUE(run.waitForLogLine("Agent: Quillmark Application connection established",
                                       static_cast<size_t>(launch) + 1));
        ::kill(application.pid(), SIGTERM);
        EXPECT_EQ(application.waitUntilExit(), 0);
        ASSERT_TRUE(linked) << apprun::readText(environment.recordFile());
        const auto menuShown = environment.first("menu-shown");
        ASSERT_TRUE(menuShown);
        // The program's icon, which its windows show, from the installed
        // bundle's resources: it once set none.
        const auto icon = environment.first("window-icon");
        ASSERT_TRUE(icon);
        EXPECT_EQ(icon->detail, "256x256");
        shown.push_back(static_cast<double>(menuShown->time - started) / 1e6);
        enabled.push_back(static_cast<double>(environment.first("menu-enabled")->time - started) / 1e6);
    }
    apprun::printLatencies("start to menu shown", shown);
    apprun::printLatencies("start to menu enabled, agent running", enabled);
}

// The agent told the application that Endpoint Security started only when it
// created its client. An agent started at boot did so before any user's
// application linked, and told nobody ("Cannot send Endpoint Security Started
// message"): the application never turned the network filter on, no filter
// configuration was saved, and no flow was judged for that whole start.
// The application runs as on a machine: started by the launch runner from its
// job at the console user's login, as that user, a standard one, who saves
// the configuration through the system's service (his process may not write
// it) and reloads his own UI agent's job.
TEST(ApplicationRunTest, AnApplicationStartedAfterTheAgentTurnsTheNetworkFilterOnAndItsFlowsAreJudged) {
    if (const auto why = UIAgentSession::unavailableBecause()) GTEST_SKIP() << *why;
    AgentRun run;
    installCompanions(run);
    UIAgentSession session(run);
    session.endUserSession();
    session.start();
    ScopedEnvironmentVariable flowFeed(ne::FlowFeedDriver::kSettingName, "on");
    const fs::path filterConfiguration = run.root() / fs::path(NEFilterManager::recordPath).relative_path();

    // The start order of a machine: the agent at boot, the user's application at login.
    run.startAgent();
    ASSERT_TRUE(run.waitForLogLine("Agent: Application policies finished updating."));
    EXPECT_EQ(
        run.countLogLines(
            "App Communication: Cannot send Endpoint Security Started message. Service is not initialized"),
        1u);
    EXPECT_FALSE(fs::exists(filterConfiguration));
    session.switchTo(UIAgentSession::kSession);

    const auto judged = judgeFlow(run, "flow outbound 10.0.0.1 443");
    const fs::path appLogFile = session.home() / "Library/Logs/Quillmark/Quillmark-App.log";
    if (!judged.verdict) run.keepRoot();
    ASSERT_TRUE(judged.verdict) << judged.failure
                                << "\nagent's errors: " << ::testing::PrintToString(run.lastErrorLines())
                                << "\napplication's log:\n"
                                << applicationRunReadText(appLogFile) << "\nlaunch runner's log:\n"
                                << applicationRunReadText(session.runnerLog());
    // No policy confines the asking program: the agent's filter lets its flow go.
    EXPECT_EQ(*judged.verdict, "allow");
    const auto record = NEFilterManager::storedRecord();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->providerConfiguration, (NEFilterProviderConfiguration{true, false}));
    EXPECT_EQ(record->localizedDescription, std::optional<std::string>("Quillmark"));
    const std::string runnerLog = applicationRunReadText(session.runnerLog());
    EXPECT_NE(runnerLog.find("Launch runner: Started com.quillmark.app for alex (pid "), std::string::npos)
        << runnerLog;
    EXPECT_NE(runnerLog.find("NE configuration: Saved for uid 4242 (pid "), std::string::npos) << runnerLog;

    // The application's reload of its user's UI agent job reaches the runner
    // and fails nowhere.
    const std::string appLog = applicationRunReadText(appLogFile);
    EXPECT_EQ(appLog.find("[ERROR] Plist Loader"), std::string::npos) << appLog;
    if (appLog.find("Installer: Updating Quillmark UIAgent...") != std::string::npos) {
        EXPECT_TRUE(session.waitForRunnerText("Launch runner: Unloaded com.quillmark.app.UIAgent for alex"))
            << applicationRunReadText(session.runnerLog());
    }
    EXPECT_EQ(runnerLog.find("Launch runner: Refused"), std::string::npos) << runnerLog;
}

}  // namespace
}  // namespace qm::test
