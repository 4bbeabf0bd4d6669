/*
 * Drives the authorization mechanism against a fake engine, a test agent and a clock moved by
 * hand, then checks the returned status, the engine's result and context, the agent's requests and
 * the log. A test first sets the agent's answer and, where needed, the host user, system version
 * or application lists, and then runs an evaluation, often through invokeOnce, which works on a
 * new mechanism. The plug-in object outlives those mechanisms and carries the previous answer and
 * credentials from one evaluation to the next. An answer is reused for the same client for two
 * seconds, so tests that need a fresh decision advance the clock first.
 */
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "auth-plugins/plugin/AuthView.h"
#include "auth-plugins/plugin/MacosVersionSpecificHelper.h"
#include "auth-plugins/plugin/testing/PluginTestFixture.h"
#include "shared/elevation/ElevationConfigurationDatabase.h"
#include "tests/support/TestAgentProcess.h"

namespace qm::authplugin::testing {
namespace {

using namespace std::chrono_literals;
using Call = FakeAuthorizationEngine::Call;

// Raw status numbers as they stand in the agent's answer, kept as plain integers so that a test
// can also send a number outside the known ones, such as the 5 in the table below.
constexpr std::int64_t kAllowed = 0;
constexpr std::int64_t kDenied = 1;
constexpr std::int64_t kIgnored = 2;
constexpr const char* kOtherRight = "com.example.right";
constexpr const char* kUsersPane = "/System/Library/ExtensionKit/Extensions/UsersGroups.appex";

class AuthMechanismTest : public PluginTestFixture {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so without root neither the fixture's own SetUp nor the
        // test body runs. TearDown still runs after a skip.
        if (::geteuid() != 0)
            GTEST_SKIP() << "the plug-in takes the agent's answer only from root: needs root";
        PluginTestFixture::SetUp();
    }
    // Counts requests of one selector. The default counts elevation decisions alone, so a test can
    // expect zero here although the agent was asked for credentials under the other selector.
    std::size_t agentRequests(
        const std::string& selector = AuthPluginCommunication::kElevationSelector) const {
        std::size_t n = 0;
        // The comparison yields a bool, which adds 1 for a matching request and 0 otherwise.
        for (const auto& request : agent->requests()) n += request.selector == selector;
        return n;
    }
    void expectAllowedWith(const std::string& username, const std::string& password) {
        // Comparing the whole vector also proves that the engine got one result: a second allow,
        // or a deny before it, fails here.
        EXPECT_EQ(engine.results, (std::vector<AuthorizationResult>{kAuthorizationResultAllow}));
        EXPECT_EQ(engine.context("username"), username);
        EXPECT_EQ(engine.context("password"), password);
    }
};

TEST_F(AuthMechanismTest, AnAllowedStandardUserGetsTheProductAccountAndTheAnswerIsReusedForTwoSeconds) {
    agent->setAnswer(Answer{kAllowed, "Quillmark", "product-pw"});
    EXPECT_EQ(invokeOnce(kAdminRight, kClient), 0);
    expectAllowedWith("Quillmark", "product-pw");
    // An assertion rather than an expectation, because the lines below index the first request and
    // must not run on an empty list.
    ASSERT_EQ(agent->requests().size(), 1u);
    EXPECT_EQ(agent->requests()[0].username, "bob");
    EXPECT_EQ(agent->requests()[0].processPath, kClient);
    EXPECT_EQ(agent->requests()[0].pid, 4321);
    // These fields live in the plug-in, not in the mechanism, which is what lets the next
    // evaluation repeat the answer although it runs on a new mechanism.
    EXPECT_EQ(plugin->previousUsername, "Quillmark");
    EXPECT_EQ(plugin->previousPassword, "product-pw");
    EXPECT_EQ(plugin->previousResponse, kAuthorizationResultAllow);
    EXPECT_EQ(plugin->previousClientPath, kClient);
    EXPECT_TRUE(
        logged("info", "AuthMechanism: Authorization status is allowed for " + std::string(kClient) + "."));
    EXPECT_TRUE(logged("debug", "AuthMechanism: Saving previous password (true) and username for Quillmark"));
    // The saving of credentials is logged with a flag in place of the password; no log line at any
    // level may contain the password itself.
    for (const auto& line : logger->lines()) EXPECT_EQ(line.message.find("product-pw"), std::string::npos);

    // Within the window the same client is answered again without asking;
    // the right is not compared.
    clock->advance(1999ms);
    EXPECT_EQ(invokeOnce(kOtherRight, kClient), 0);
    expectAllowedWith("Quillmark", "product-pw");
    EXPECT_EQ(agentRequests(), 1u);
    // Another client, or the window closed: the agent is asked.
    EXPECT_EQ(invokeOnce(kAdminRight, "/bin/other"), 0);
    EXPECT_EQ(agentRequests(), 2u);
    // The window is closed once the full two seconds have passed: 1999 ms after an answer it was
    // still reused, at 2000 ms the agent is asked a third time.
    clock->advance(2s);
    EXPECT_EQ(invokeOnce(kAdminRight, "/bin/other"), 0);
    EXPECT_EQ(agentRequests(), 3u);
}

// When the agent does not allow, the right, client path and system version choose between two
// endings: the credentials view is shown and no result is set yet, or the result is userCanceled
// and no view appears. Either way invoke returns 0.
TEST_F(AuthMechanismTest, TheAgentsAnswerDecidesBetweenCanceledAndTheView) {
    struct Case {
        std::int64_t status;
        const char* right;
        const char* client;
        QMOperatingSystemVersion version;
        bool view;
    } cases[] = {
        {kDenied, kAdminRight, kClient, {14, 1, 0}, true},
        {kDenied, kOtherRight, kClient, {14, 1, 0}, false},
        {kIgnored, "", kClient, {14, 1, 0}, true},
        {5, kOtherRight, kClient, {14, 1, 0}, false},  // an unknown status reads as ignored
        {kDenied,
         "system.preferences",
         "/System/Library/ExtensionKit/Extensions/LockScreen.appex",
         {13, 2, 0},
         true},
        {kDenied,
         "system.preferences",
         "/System/Library/ExtensionKit/Extensions/LockScreen.appex",
         {13, 3, 0},
         false},
        {kDenied,
         "system.preferences",
         "/System/Library/ExtensionKit/Extensions/VPN.appex",
         {14, 0, 0},
         true},
        {kDenied, "system.preferences.security", kClient, {13, 0, 0}, true},
        {kDenied, "system.preferences.security", kClient, {12, 9, 0}, false},
        {kDenied, "com.apple.DiskManagement.internal.eject", kClient, {14, 0, 0}, true},
    };
    int n = 0;
    // The version pairs sit on both sides of a boundary: the lock screen pane gets the view on
    // 13.2 but not on 13.3, and system.preferences.security gets it on 13.0 but not on 12.9.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(n) + " " + c.right);
        osVersion = c.version;
        agent->setAnswer(Answer{c.status, "Quillmark", "product-pw"});
        // Three seconds exceed the two-second window. Several cases share a client, and the right
        // is not compared, so a reused answer would hide the case under test.
        clock->advance(3s);
        ++n;
        EXPECT_EQ(invokeOnce(c.right, c.client), 0);
        EXPECT_EQ(engine.viewsShown.size(), c.view ? 1u : 0u);
        EXPECT_EQ(engine.results, c.view
                                      ? std::vector<AuthorizationResult>{}
                                      : std::vector<AuthorizationResult>{kAuthorizationResultUserCanceled});
        // The answer carries a username and password in every case, yet without an allowed status
        // they must not reach the engine's context.
        EXPECT_FALSE(engine.context("password"));
    }
    EXPECT_TRUE(
        logged("info", "AuthMechanism: Authorization status is ignored for " + std::string(kClient) + "."));
}

// Both evaluations happen at the same clock time, so the second falls inside the window: it sets
// userCanceled again from the plug-in's remembered response, and the request count stays at one.
TEST_F(AuthMechanismTest, ADenialIsRepeatedWithinTheWindowWithItsLine) {
    agent->setAnswer(Answer{kDenied, {}, {}});
    EXPECT_EQ(invokeOnce(kOtherRight, kClient), 0);
    EXPECT_EQ(invokeOnce(kOtherRight, kClient), 0);
    EXPECT_EQ(engine.results, (std::vector<AuthorizationResult>{kAuthorizationResultUserCanceled}));
    EXPECT_EQ(agentRequests(), 1u);
    EXPECT_TRUE(logged("info", "AuthMechanism: Handle deny after duplication. Will response userCanceled"));
    EXPECT_TRUE(
        logged("debug", "AuthMechanism: Same session for client " + std::string(kClient) + ". Skipping..."));
}

// An administrator is handled as if the agent had answered ignored, without a request being sent.
TEST_F(AuthMechanismTest, AnAdministratorIsNotAskedFor) {
    hostUser = "alice";
    EXPECT_EQ(invokeOnce(kOtherRight, kClient), 0);
    EXPECT_EQ(agentRequests(), 0u);
    EXPECT_TRUE(
        logged("info", "AuthMechanism: Authorization status is ignored for " + std::string(kClient) + "."));
    // A directory that cannot say counts as no administrator: the agent is asked.
    adminQueryFails = true;
    clock->advance(3s);
    EXPECT_EQ(invokeOnce(kOtherRight, kClient), 0);
    EXPECT_EQ(agentRequests(), 1u);
    EXPECT_TRUE(logged("debug", "AuthMechanism: Cannot check if alice is admin. directory down"));
}

// Credentials already in the engine's context are verified before the agent is consulted. They
// need not belong to an administrator: bob is the standard user of the first test.
TEST_F(AuthMechanismTest, TypedCredentialsOfAnyLocalUserAllowWithoutAskingWhenValid) {
    engine.setRequest(kAdminRight, kClient);
    const auto mechanism = newMechanism();
    engine.setContext("username", "bob");
    engine.setContext("password", "bob-pw");
    EXPECT_EQ(interface->MechanismInvoke(mechanism), 0);
    expectAllowedWith("bob", "bob-pw");
    EXPECT_EQ(agentRequests(), 0u);
    EXPECT_TRUE(logged("info", "AuthMechanism: Credentials are valid, allowing."));

    // The wrong password does not end the evaluation. It falls through to the agent, and since the
    // window has passed and the allow is not reused, one request is counted.
    clock->advance(3s);
    engine.newEvaluation();
    engine.setContext("username", "bob");
    engine.setContext("password", "wrong");
    EXPECT_EQ(interface->MechanismInvoke(mechanism), 0);
    EXPECT_TRUE(logged(
        "debug", "AuthMechanism: user provided username bob for authorization. Credentials are valid false"));
    EXPECT_EQ(agentRequests(), 1u);
}

TEST_F(AuthMechanismTest, AllowedApplicationsUseTheSavedThenTheAgentsCredentials) {
    lists = ElevationApplicationLists{{"/Applications/Tool.app/"}, {}};
    // No saved credentials: the agent's administrator credentials.
    agent->setAnswer(Answer{kDenied, "Quillmark", "product-pw"});
    EXPECT_EQ(invokeOnce(kOtherRight, kClient), 0);
    expectAllowedWith("Quillmark", "product-pw");
    EXPECT_EQ(agentRequests(AuthPluginCommunication::kCredentialsSelector), 1u);
    EXPECT_TRUE(logged("info", "AuthMechanism: Action for appliication at " + std::string(kClient) +
                                   ". Auth right " + kOtherRight));
    // Saved ones now: no request.
    EXPECT_EQ(invokeOnce(kOtherRight, kClient), 0);
    expectAllowedWith("Quillmark", "product-pw");
    EXPECT_EQ(agentRequests(AuthPluginCommunication::kCredentialsSelector), 1u);
    // The second evaluation used a new mechanism, which read the lists again, but sent no
    // credentials request. The lists are therefore kept per mechanism and the credentials per
    // plug-in.
    EXPECT_EQ(configurationReads, 2);  // once per mechanism
}

// A listed application still needs credentials to be allowed. With none saved and none from the
// agent, the engine is told undefined while invoke itself returns 0.
TEST_F(AuthMechanismTest, WithoutAnyCredentialsTheResultIsUndefined) {
    lists = ElevationApplicationLists{{""}, {}};  // an empty entry matches every client
    agent->setAnswer(Answer{kDenied, {}, {}});
    EXPECT_EQ(invokeOnce(kOtherRight, "/anything"), 0);
    EXPECT_EQ(engine.results, (std::vector<AuthorizationResult>{kAuthorizationResultUndefined}));
    EXPECT_TRUE(logged("error", "AuthMechanism: Can't get user credentals."));
}

TEST_F(AuthMechanismTest, TheBuiltReaderAppliesTheStoredConfigurationAndMakesNoFile) {
    const auto path = (root.path() / "ElevationConfigurationStorage.db").string();
    // Redirects the configuration storage to the test's own directory for this scope, so the
    // reader neither sees nor touches the machine's real file.
    ScopedElevationConfigurationStorageLocation location(
        std::make_shared<const ElevationConfigurationStorageLocation>(
            ElevationConfigurationStorageLocation{path}));
    // Takes just the reader from the default collaborators; the clock, users and link below remain
    // the fixture's.
    const auto builtReader = AuthPluginCollaborators::defaults().elevationConfiguration;

    // Nothing stored: reading leaves no file behind.
    builtReader();
    // The reader opens an existing database only and otherwise falls back to the default
    // configuration, so a read must not create the file.
    EXPECT_FALSE(std::filesystem::exists(path));

    ElevationConfiguration stored;
    stored.version = 3;
    stored.allowedApplications = {"/Applications/Tool.app/"};
    stored.skippedApplications = {"/opt/"};
    ElevationConfigurationDatabase(path).write(stored, 3);

    // The plug-in holds its collaborators as a const member, so the reader cannot be swapped in
    // place; a new plug-in has to be created with it.
    destroyPlugin();
    auto withBuiltReader = collaborators();
    withBuiltReader.elevationConfiguration = builtReader;
    ASSERT_EQ(authorizationPluginCreate(engine.callbacks(), &pluginRef, &interface, withBuiltReader), 0);
    // The engine's reference is a heap cell holding a shared pointer. Copying from it points the
    // fixture's plugin at the new object instead of the destroyed one.
    plugin = *static_cast<std::shared_ptr<AuthPlugin>*>(pluginRef);

    // With a denied status, the allow below can come only from the stored list of allowed
    // applications.
    agent->setAnswer(Answer{kDenied, "Quillmark", "product-pw"});
    EXPECT_EQ(invokeOnce(kOtherRight, kClient), 0);
    expectAllowedWith("Quillmark", "product-pw");
    EXPECT_EQ(agentRequests(), 0u);
    EXPECT_TRUE(logged("info", "AuthMechanism: Action for appliication at " + std::string(kClient) +
                                   ". Auth right " + kOtherRight));

    EXPECT_EQ(invokeOnce(kOtherRight, "/opt/tool"), 0);
    EXPECT_EQ(agentRequests(), 0u);
    EXPECT_TRUE(logged("debug", "AuthMechanism: Skipping application /opt/tool..."));
}

// A new plug-in starts with undefined as its previous response, so skipping a client on the first
// evaluation repeats exactly that, without a request.
TEST_F(AuthMechanismTest, SkippedApplicationsRepeatThePreviousAnswer) {
    lists = ElevationApplicationLists{{}, {"/opt/"}};
    EXPECT_EQ(invokeOnce(kOtherRight, "/opt/tool"), 0);
    EXPECT_EQ(engine.results, (std::vector<AuthorizationResult>{kAuthorizationResultUndefined}));
    EXPECT_EQ(agentRequests(), 0u);
    EXPECT_TRUE(logged("debug", "AuthMechanism: Skipping application /opt/tool..."));
}

// Both cases bypass the agent's decision: the answer's status is denied, yet the product account
// is allowed and no elevation request is counted. The second case is chosen by the host user's
// name, not by the right or client.
TEST_F(AuthMechanismTest, TheUsersPaneAndTheSecurityAgentsOwnActionsGetTheProductAccount) {
    agent->setAnswer(Answer{kDenied, "Quillmark", "product-pw"});
    EXPECT_EQ(invokeOnce("system.preferences", kUsersPane), 0);
    expectAllowedWith("Quillmark", "product-pw");
    EXPECT_TRUE(logged("info", "AuthMechanism: Found user creation or deletion."));
    hostUser = "_securityagent";
    EXPECT_EQ(invokeOnce(kAdminRight, "/bin/x"), 0);
    expectAllowedWith("Quillmark", "product-pw");
    EXPECT_EQ(agentRequests(), 0u);
    EXPECT_TRUE(
        logged("info", "AuthMechanism: Security agent user action for application /bin/x. Auth right " +
                           std::string(kAdminRight)));
}

TEST_F(AuthMechanismTest, AllowedWithoutCredentialsSetsNoResult) {
    agent->setAnswer(Answer{kAllowed, {}, {}});
    EXPECT_EQ(invokeOnce(kAdminRight, kClient), errAuthorizationInternal);
    EXPECT_TRUE(engine.results.empty());
    // The response is remembered as allow even though the empty username made the call fail and
    // left the engine without a result.
    EXPECT_EQ(plugin->previousResponse, kAuthorizationResultAllow);
    EXPECT_TRUE(logged("error", "AuthMechanism: Can't allow with credentials. Username is nil or empty."));
}

TEST_F(AuthMechanismTest, AMissingClientPathEndsWithoutResult) {
    // Sets the right alone, leaving out the client's path and pid. Both errors are logged, so the
    // pid is looked up even when the path is absent.
    engine.setHint("authorize-right", std::string(kAdminRight));
    EXPECT_EQ(interface->MechanismInvoke(newMechanism()), errAuthorizationInternal);
    EXPECT_TRUE(engine.results.empty());
    EXPECT_EQ(plugin->previousClientPath, "");
    EXPECT_TRUE(logged("error", "AuthMechanism: Cannot get client path from hint"));
    EXPECT_TRUE(logged("error", "AuthMechanism: Cannot get client pid from hint"));
}

// Recovery from a looping client never allows without a decision.
TEST_F(AuthMechanismTest, LoopRecoveryNeverAllowsWithoutADecision) {
    agent->setAnswer(Answer{kDenied, {}, {}});
    engine.setRequest(kOtherRight, kClient);
    // One mechanism serves the whole test because the retry counter is its member; a new mechanism
    // for each run would start counting again and never reach recovery.
    const auto mechanism = newMechanism();
    for (int i = 1; i <= 10; ++i) {
        engine.newEvaluation();
        // Stepping past the reuse window makes each of the first ten runs ask the agent, which
        // gives the ten requests checked further down.
        clock->advance(3s);
        EXPECT_EQ(interface->MechanismInvoke(mechanism), 0) << i;
        EXPECT_EQ(engine.results, (std::vector<AuthorizationResult>{kAuthorizationResultUserCanceled})) << i;
    }
    // Runs 11 to 19, each as the result set on the engine and the status invoke returns. The two
    // are independent: run 16 sets undefined but returns an internal error, and run 19 sets no
    // result at all.
    const std::pair<std::optional<AuthorizationResult>, OSStatus> expected[] = {
        {kAuthorizationResultDeny, 0},
        {kAuthorizationResultUserCanceled, 0},
        {kAuthorizationResultUndefined, 0},
        {kAuthorizationResultUndefined, 0},
        {kAuthorizationResultUndefined, errAuthorizationToolExecuteFailure},
        {kAuthorizationResultUndefined, errAuthorizationInternal},
        {kAuthorizationResultUserCanceled, errAuthorizationCanceled},
        {kAuthorizationResultDeny, errAuthorizationDenied},
        {std::nullopt, errAuthorizationToolEnvironmentError},
    };
    // The clock stands still here. Run 11 still yields deny rather than the remembered
    // userCanceled, so recovery takes precedence over reusing the previous answer.
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        engine.newEvaluation();
        EXPECT_EQ(interface->MechanismInvoke(mechanism), expected[i].second) << 11 + i;
        const auto want = expected[i].first ? std::vector<AuthorizationResult>{*expected[i].first}
                                            : std::vector<AuthorizationResult>{};
        EXPECT_EQ(engine.results, want) << 11 + i;
    }
    EXPECT_EQ(agentRequests(), 10u);
    EXPECT_FALSE(logged("error", "AuthMechanism: Attempting to recover from authorization loop. Allowing."));
    EXPECT_EQ(count("error", "AuthMechanism: Attempting to recover from authorization loop. Undefined."), 4u);
    // The twentieth runs normally again.
    engine.newEvaluation();
    clock->advance(3s);
    EXPECT_EQ(interface->MechanismInvoke(mechanism), 0);
    EXPECT_EQ(agentRequests(), 11u);

    // A change of the right starts the count afresh.
    auto& counter = mechanismOf(mechanism).authRetryCounter;
    // The twentieth run restarted the count at 1. The direct call with another right leaves it at
    // 1 instead of raising it to 2.
    EXPECT_EQ(counter.invokeRetryCount, 1);
    EXPECT_TRUE(counter.shouldInvoke(kClient, kAdminRight));
    EXPECT_EQ(counter.invokeRetryCount, 1);
}

TEST_F(AuthMechanismTest, ASilentAgentTimesOutAfterTenSecondsAndALateReplyAnswersNoOtherRequest) {
    agent->setAnswer(std::nullopt);
    engine.setRequest(kOtherRight, kClient);
    // Invoke blocks until the agent replies or the deadline passes, so it runs on another thread
    // while this one moves the clock.
    auto first = std::async(std::launch::async, [&] { return interface->MechanismInvoke(newMechanism()); });
    // The deadline is read before the request is sent. Once the request is seen, advancing by ten
    // seconds is certain to reach it; advancing earlier could shift the deadline too.
    ASSERT_TRUE(agent->waitForRequests(1));
    clock->advance(10s);
    // The 30 seconds are real time and only keep a broken wait from hanging here; the time-out
    // under test runs on the test clock.
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(first.get(), 0);
    EXPECT_EQ(count("error", "AuthMechanism: Request to Quillmark Agent has timed out"), 1u);
    EXPECT_EQ(engine.results, (std::vector<AuthorizationResult>{kAuthorizationResultUserCanceled}));

    // The next request waits its own ten seconds: the first one's late
    // allowed reply does not answer it.
    FakeAuthorizationEngine second;
    second.setRequest(kOtherRight, "/bin/second");
    auto next =
        std::async(std::launch::async, [&] { return interface->MechanismInvoke(newMechanism(second)); });
    ASSERT_TRUE(agent->waitForRequests(2));
    // Sent while the second request is waiting, so a reply matched to the wrong request would show
    // up as an allow on the second engine.
    agent->answerHeld(Answer{kAllowed, "Quillmark", "product-pw"}, 1);
    clock->advance(10s);
    ASSERT_EQ(next.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(next.get(), 0);
    EXPECT_EQ(count("error", "AuthMechanism: Request to Quillmark Agent has timed out"), 2u);
    EXPECT_EQ(second.results, (std::vector<AuthorizationResult>{kAuthorizationResultUserCanceled}));
    EXPECT_FALSE(second.context("password"));
}

TEST(AuthRequestCompletionTest, TheFirstEventCompletesLaterOnesAreDropped) {
    AuthRequestCompletion completion;
    // Completing without boxes stands for an end without a reply: the status reads ignored and
    // there is no password. The later allowed reply returns false and changes neither.
    EXPECT_TRUE(completion.complete());
    EXPECT_FALSE(completion.complete(AuthReplyBoxes{AuthorizationStatus::allowed, "Quillmark", "pw"}));
    EXPECT_EQ(completion.boxes().status, AuthorizationStatus::ignored);
    EXPECT_FALSE(completion.boxes().password);
    // A deadline of now makes the wait a poll, which succeeds only if the signal is already there.
    EXPECT_EQ(completion.wait(DispatchTime::now()), DispatchTimeoutResult::success);
    // One signal for one completion: a second wait is not answered.
    EXPECT_EQ(completion.wait(DispatchTime::now()), DispatchTimeoutResult::timedOut);
}

// One right matches as a prefix that includes its final dot, so the same text without the dot
// fails. The administrator right must match in full, so adding ".more" fails.
TEST(MacosVersionSpecificHelperTest, PrefixesAndExactRights) {
    const QMOperatingSystemVersion current{14, 0, 0};
    EXPECT_TRUE(MacosVersionSpecificHelper::needsCredentialsView("com.apple.DiskManagement.internal.", "/x",
                                                                 current));
    EXPECT_TRUE(MacosVersionSpecificHelper::needsCredentialsView("com.apple.wifi.power", "/x", current));
    EXPECT_FALSE(
        MacosVersionSpecificHelper::needsCredentialsView("system.privilege.admin.more", "/x", current));
    EXPECT_FALSE(
        MacosVersionSpecificHelper::needsCredentialsView("com.apple.DiskManagement.internal", "/x", current));
}

// The same decisions with the test agent, which answers as the agent does.
class AuthMechanismWithTestAgentTest : public AuthMechanismTest {};

TEST_F(AuthMechanismWithTestAgentTest, TheTestAgentsAnswerDecides) {
    // The fixture's agent has to go first, so that the requests are answered by the test agent
    // started next.
    agent->stop();
    agent.reset();
    test::TestAgentProcess testAgent({"authPlugin", std::nullopt});
    // Waiting for the acknowledgement ensures that the new answer is in force before the
    // evaluation asks for it.
    ASSERT_TRUE(testAgent.commandAcknowledged("answer pluginStatus allowed"));
    EXPECT_EQ(invokeOnce(kAdminRight, kClient), 0);
    EXPECT_EQ(engine.results, (std::vector<AuthorizationResult>{kAuthorizationResultAllow}));
    EXPECT_EQ(engine.context("username"), "Quillmark");
    EXPECT_EQ(engine.context("password"), "secret");
    EXPECT_TRUE(testAgent.waitForLine("event checkPluginPolicy bob " + std::string(kClient) + " 4321"));

    ASSERT_TRUE(testAgent.commandAcknowledged("answer pluginStatus denied"));
    clock->advance(3s);
    EXPECT_EQ(invokeOnce(kAdminRight, kClient), 0);
    EXPECT_EQ(engine.viewsShown.size(), 1u);
    EXPECT_TRUE(engine.results.empty());
    // The client is unchanged and a different right does not end the reuse window, so the clock
    // must move for this evaluation to be decided anew.
    clock->advance(3s);
    EXPECT_EQ(invokeOnce(kOtherRight, kClient), 0);
    EXPECT_EQ(engine.results, (std::vector<AuthorizationResult>{kAuthorizationResultUserCanceled}));
}

}  // namespace
}  // namespace qm::authplugin::testing
