#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/proc/Subprocess.h"
#include "platform/root/UniqueFd.h"
#include "platform/security/keychain/Keychain.h"
#include "platform/system-extensions/SystemExtensionRecordBackend.h"
#include "shared/elevation/KeychainManager.h"
#include "tests/integration/ApplicationRunSupport.h"
#include "tests/integration/RecordServiceRun.h"
#include "tests/run/AgentRun.h"
#include "tests/run/StandardUser.h"
#include "tests/support/FileText.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

namespace registrationrun {

constexpr const char* kGroupKey = "group-key-5e1d";

fs::path applicationLog(const StandardUser& user) {
    return user.logFile("Quillmark-App.log");
}

// When each of `lines` was first seen at the end of a line of `file`, on the
// monotonic clock, watching its folder for every write; a line not seen
// within `bound` is left out.
std::map<std::string, long long> firstSeen(const fs::path& file, const std::vector<std::string>& lines,
                                           std::chrono::milliseconds bound) {
    std::map<std::string, long long> seen;
    UniqueFd changes(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    fs::create_directories(file.parent_path());
    ::inotify_add_watch(changes.get(), file.parent_path().c_str(), IN_MODIFY | IN_CREATE);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const std::string text = apprun::readText(file);
        const long long now = apprun::monotonicNow();
        for (const auto& line : lines)
            if (!seen.contains(line) && text.find(line + "\n") != std::string::npos) seen[line] = now;
        if (seen.size() == lines.size()) return seen;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return seen;
        pollfd watched{changes.get(), POLLIN, 0};
        ::poll(&watched, 1, static_cast<int>(left.count()));
        char events[4096];
        while (::read(changes.get(), events, sizeof events) > 0) {
        }
    }
}

}  // namespace registrationrun

// A first installation: the application starts with a group key before the
// agent runs. It registers the computer with the management server, asks for
// the extension's activation, which waits for the user's approval; once the
// installer has activated the extension and the agent runs unregistered, the
// agent asks for the group key and the application hands it the identity
// the server gave, and the agent starts monitoring with it. The key reaches
// neither log.
TEST(ApplicationRegistrationRunTest,
     AGroupKeyAtLaunchRegistersTheComputerAndTheUnregisteredAgentStartsMonitoring) {
    if (const auto why = StandardUser::unavailableBecause()) GTEST_SKIP() << *why;
    AgentRun::Options options;
    options.registered = false;
    AgentRun run(options);
    run.server().scriptAnswer(
        "registerComputer", 200,
        std::string("ComputerId:") + AgentRun::kComputerId + "\r\nAuthKey:" + AgentRun::kAuthKey);
    ASSERT_TRUE(apprun::installApplication(run));
    apprun::placeDriver(run);
    ASSERT_FALSE(sysext::RecordBackend::activeExtension("com.quillmark.app.agent"));
    const StandardUser user(run);
    const apprun::ApplicationEnvironment environment(run, user);

    const long long started = apprun::monotonicNow();
    auto application =
        user.start(std::string(installed::applicationExecutable), {"-groupKey", registrationrun::kGroupKey});
    const bool requested = apprun::waitForChange(
        environment.recordFolder(), [&] { return environment.first("activation-requested").has_value(); });
    if (requested)
        apprun::printLatencies(
            "launch with a valid -groupKey to the activation request",
            {static_cast<double>(environment.first("activation-requested")->time - started) / 1e6});

    // The installer's part: the extension active at the carried version, the agent started.
    ASSERT_TRUE(apprun::activateCarriedExtension(run));
    run.startAgent();
    // The agent keeps the identity it was handed in its keychain, and asks
    // the server for its policies with it: monitoring has started.
    KeychainManager keychain(std::make_shared<FileKeychain>(defaultKeychainFolder()));
    const bool identified = run.waitUntil(run.agentLog().parent_path(), [&] {
        return keychain.loadComputerId() == std::optional<std::string>(AgentRun::kComputerId) &&
               keychain.loadAuthKey() == std::optional<std::string>(AgentRun::kAuthKey);
    });
    const bool monitoring = identified &&
                            run.waitForLogLine("Agent: Application policies finished updating.") &&
                            run.waitUntil(run.agentLog().parent_path(), [&] {
                                for (const auto& request : run.server().requests())
                                    if (request.header("ComputerId") == std::string(AgentRun::kComputerId) &&
                                        request.header("AuthKey") == std::string(AgentRun::kAuthKey))
                                        return true;
                                return false;
                            });
    ::kill(application.pid(), SIGTERM);
    const int status = application.waitUntilExit();
    const std::string appLog = apprun::readText(registrationrun::applicationLog(user));
    if (!requested || !identified || !monitoring) run.keepRoot();
    ASSERT_TRUE(requested) << appLog;
    ASSERT_TRUE(identified) << "agent's errors: " << ::testing::PrintToString(run.lastErrorLines())
                            << "\napplication's log:\n"
                            << appLog;
    EXPECT_TRUE(monitoring) << ::testing::PrintToString(run.lastErrorLines());
    EXPECT_EQ(status, 0);

    // One registration, with the key, before the activation was asked for.
    const auto requests = run.server().requests();
    std::vector<RecordedRequest> registrations;
    for (const auto& request : requests)
        if (request.endpoint == "registerComputer") registrations.push_back(request);
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_NE(registrations[0].query.find(std::string("key=") + registrationrun::kGroupKey),
              std::string::npos)
        << registrations[0].query;
    EXPECT_NE(appLog.find("[INFO] Group Key Verifier: Group Key successfully verified."), std::string::npos);
    EXPECT_EQ(run.countLogLines("Agent: Computer has not been registered yet. Retrieving group key."), 1u);
    // The application handed the identity over when the agent asked.
    EXPECT_NE(appLog.find("[INFO] Sending computer register info to Quillmark Agent..."), std::string::npos);
    EXPECT_EQ(appLog.find(registrationrun::kGroupKey), std::string::npos);
    EXPECT_EQ(apprun::readText(run.agentLog()).find(registrationrun::kGroupKey), std::string::npos);
}

// An update offered at launch, to the console user, a standard user: the UI
// agent had the agent install the application's bundle (verified under the
// build's anchor) over an older release, and the extension is active at
// another version than the one the application carries, so the activation
// becomes a replacement offer; the application, run by that user, asks the
// running agent to stop for the update and answers "replace" as soon as the
// agent agreed, and the system's record service, the record's one writer,
// records the extension the installed application carries. The agent the
// record then names judges. The time from the offer to the answer is printed
// for each launch, never asserted.
TEST(ApplicationRegistrationRunTest, AReplacementOfferIsAnsweredOnceTheRunningAgentStopped) {
    if (const auto why = StandardUser::unavailableBecause()) GTEST_SKIP() << *why;
    AgentRun run;
    ASSERT_TRUE(apprun::installApplication(run));
    const StandardUser user(run);
    const apprun::ApplicationEnvironment environment(run, user);
    user.own(registrationrun::applicationLog(user).parent_path());
    SystemDaemonsRun daemons(run.root());
    daemons.start();
    apprun::trustDevelopmentAnchor(run);
    // The server names the update path at check-in; each launch's update is
    // the one it offers then.
    apprun::offerUpdate(run, "stable", "");
    run.startAgent();
    ASSERT_TRUE(run.waitForLogLine("Agent: Application policies finished updating."));
    const auto carried = sysext::RecordBackend::bundledExtension(
        (run.root() / "Applications/Quillmark.app").string(), "com.quillmark.app.agent");
    ASSERT_TRUE(carried);
    const fs::path downloads = run.root() / "update-downloads";

    const std::string offer = "Got System Extension upgrade request. Stopping Agent for update...";
    const std::string replacing = "Got System Extension upgrade request, replacing...";
    const std::string updated = "Application: Quillmark Agent updated successfully.";
    constexpr int launches = 5;
    std::vector<double> answered;
    for (int launch = 0; launch < launches; ++launch) {
        SCOPED_TRACE(launch);
        auto older = *carried;
        older.bundleShortVersion = "0.9." + std::to_string(launch);
        ASSERT_TRUE(sysext::RecordBackend::setActiveExtension("com.quillmark.app.agent", older));
        // The installed application is an older release than the update:
        // only another version in place lets the agent pause for it.
        apprun::makeInstalledReleaseOlder(run, "0.9." + std::to_string(launch));
        // The update the UI agent downloaded, unpacked where it unpacks.
        const fs::path source = downloads / ("source-" + std::to_string(launch));
        apprun::builtApplicationCopy(source);
        const auto update = UpdateBundleFixture::layOutDownload(source, downloads / std::to_string(launch));
        apprun::offerUpdate(run, "stable", update.sha256);
        ASSERT_EQ(apprun::updateThroughTheUIAgent(run, user, update.application),
                  "updateQuillmarkAppV2WithUpdateFilePath:withReply: reply [true]\ndone\n")
            << ::testing::PrintToString(run.lastErrorLines(3));
        fs::remove(registrationrun::applicationLog(user));
        auto application = apprun::startApplication(user);
        const auto seen = registrationrun::firstSeen(registrationrun::applicationLog(user),
                                                     {offer, replacing, updated}, std::chrono::seconds(60));
        // The agent, told to stop for the update, waits for the application
        // to go and then starts its monitors again.
        ::kill(application.pid(), SIGTERM);
        EXPECT_EQ(application.waitUntilExit(), 0);
        ASSERT_TRUE(seen.contains(offer) && seen.contains(replacing) && seen.contains(updated))
            << apprun::readText(registrationrun::applicationLog(user)) << fileText(daemons.runnerLog());
        answered.push_back(static_cast<double>(seen.at(replacing) - seen.at(offer)) / 1e6);
        EXPECT_TRUE(
            run.waitForLogLine("Agent: Stop for update failed. Quillmark app has been closed. Timeout: "
                               "false. Restarting Quillmark Agent",
                               static_cast<size_t>(launch) + 1));
        EXPECT_EQ(sysext::RecordBackend::activeExtension("com.quillmark.app.agent"), carried);
    }
    apprun::printLatencies("replacement offer to the answer, the agent stopped", answered);

    // The system ends the replaced extension's program and starts the one
    // the record names, from where it keeps the active extensions: the agent
    // the update installed, which judges.
    const auto recorded = sysext::RecordBackend::activeExtension("com.quillmark.app.agent");
    ASSERT_TRUE(recorded);
    EXPECT_TRUE(fs::path(recorded->executablePath)
                    .string()
                    .starts_with((run.root() / "Applications/Quillmark.app/").string()))
        << recorded->executablePath;
    run.stopAgent();
    fs::remove(run.agentProgram());
    fs::copy_file(recorded->executablePath, run.agentProgram());
    fs::permissions(run.agentProgram(), fs::perms(0755));
    fs::remove(run.agentLog());
    run.startAgent();
    ASSERT_TRUE(run.waitForLogLine("Endpoint Security Events Client: Clearing cache."))
        << ::testing::PrintToString(run.lastErrorLines());
    EXPECT_TRUE(apprun::judgesAFreshDenial(run, 0)) << ::testing::PrintToString(run.lastErrorLines());
}

}  // namespace
}  // namespace qm::test
