/*
 * Drives ElevationControlManager through a testbed whose database, clock, log and delegate the
 * tests control. Policies and elevation modes are stored first, then a manager is built and asked
 * for decisions. A plug-in check decides and leaves its answer waiting under the user and process,
 * and a later module check for the same user takes that answer at most once, while a sudo check is
 * decided afresh. The audit and report steps reach the delegate separately from the returned
 * answer, so tests wait for a number of them before reading what was recorded. The last test sends
 * the same questions through the exported message objects and a real connection.
 */
#include "agent/elevation/ElevationControlManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <future>
#include <thread>

#include "agent/core/AuthModuleMessage.h"
#include "agent/core/AuthPluginMessage.h"
#include "agent/core/testing/RecordingAgentDelegates.h"
#include "agent/elevation/testing/ElevationTestbed.h"
#include "platform/xpc/XPCConnection.h"
#include "platform/xpc/XPCListener.h"
#include "shared/files/HashUtils.h"
#include "shared/ipc/AgentMessageProtocols.h"

namespace qm {
namespace {

using Kind = test::RecordingElevationDelegate::Kind;
using Rule = test::ElevationTestbed::ElevationRule;

// Passes the file's full size along with the path, so the expected hash is taken from the file as
// it stands on disk. A failed hash gives nullopt, but a missing file makes file_size throw and
// fails the calling test.
std::optional<MD5Hash> md5Of(const std::string& path) {
    const auto hex = HashUtils::md5(path, static_cast<int64_t>(std::filesystem::file_size(path)));
    if (!hex) return std::nullopt;
    return MD5Hash::fromHexStrWithoutSizeCheck(*hex);
}

// GoogleTest builds a new fixture for each test, so database, log, clock and delegate start afresh
// there. Within one test they are shared, which is why report counts and log lines add up over its
// cases.
class ElevationControlManagerTest : public ::testing::Test {
  protected:
    void SetUp() override { bed.loadDatabase(); }

    // Waits for the report steps of that many decisions in all.
    void waitForReports(std::size_t count) { ASSERT_TRUE(bed.elevationDelegate->waitForAudits(count)); }

    test::ElevationTestbed bed;
};

// These numbers are also what crosses the connection: the last test reads the same statuses back
// as "0", "1" and "2". A code without a status must give nullopt rather than an enum value that no
// case handles.
TEST_F(ElevationControlManagerTest, AnAuthorizationStatusComesOnlyFromItsThreeCodes) {
    EXPECT_EQ(fromRawValue<AuthorizationStatus>(0), AuthorizationStatus::allowed);
    EXPECT_EQ(fromRawValue<AuthorizationStatus>(1), AuthorizationStatus::denied);
    EXPECT_EQ(fromRawValue<AuthorizationStatus>(2), AuthorizationStatus::ignored);
    // -1 and 3 lie directly outside the valid range on either side, so a check that is off by one
    // at either end shows up here.
    for (std::int64_t code : {-1, 3, 255})
        EXPECT_EQ(fromRawValue<AuthorizationStatus>(code), std::nullopt) << code;
}

TEST_F(ElevationControlManagerTest, TheDecisionFollowsThePolicyOrTheElevationModeAndReportsIt) {
    // One row holds the stored state and everything expected to follow from it. The reported and
    // the notified action are separate fields because they differ in one row: under the mode in
    // force the delegate is told permit, while the report keeps none.
    struct Case {
        std::string name;
        std::optional<Rule> rule;  // none: no policy at all, not even a default one
        std::optional<std::vector<std::string>> modeUsers;
        bool modeFlag;
        AuthorizationStatus status;
        // Empty means that the delegate is not called before the report, as for elevateSilently.
        // Otherwise allowed goes with notify, and both denied and ignored go with request.
        std::optional<Kind> delegateCall;
        QMPolicyActionId reportedAction;
        QMPolicyActionId notifiedAction;
        std::string maintenanceId;
    };
    const auto permit = QMPolicyActionIdStr::permit;
    // The two elevation mode rows store the same deny policy and differ in the flag. With the flag
    // set, "ALICE" covers the user "alice" and turns denied into allowed. With it clear, even an
    // empty list, which means everyone, leaves the deny in place.
    const Case cases[] = {
        {"permit allowElevation", Rule{"", permit, QMElevationStatus::allowElevation}, std::nullopt, false,
         AuthorizationStatus::allowed, Kind::notify, QMPolicyActionId::permit, QMPolicyActionId::permit, ""},
        {"permit elevateSilently", Rule{"", permit, QMElevationStatus::elevateSilently}, std::nullopt, false,
         AuthorizationStatus::allowed, std::nullopt, QMPolicyActionId::permit, QMPolicyActionId::permit, ""},
        {"permit doNotElevate", Rule{"", permit, QMElevationStatus::doNotElevate}, std::nullopt, false,
         AuthorizationStatus::ignored, Kind::request, QMPolicyActionId::permit, QMPolicyActionId::permit, ""},
        {"denyWithRequest", Rule{"", QMPolicyActionIdStr::denyWithRequest}, std::nullopt, false,
         AuthorizationStatus::denied, Kind::request, QMPolicyActionId::none, QMPolicyActionId::none, ""},
        {"deny under an elevation mode naming the user in other letters", Rule{"", QMPolicyActionIdStr::deny},
         std::vector<std::string>{"ALICE"}, true, AuthorizationStatus::allowed, Kind::notify,
         QMPolicyActionId::none, QMPolicyActionId::permit, "m-7"},
        {"deny under an elevation mode for everyone that is not in force",
         Rule{"", QMPolicyActionIdStr::deny}, std::vector<std::string>{}, false, AuthorizationStatus::denied,
         Kind::request, QMPolicyActionId::none, QMPolicyActionId::none, ""},
        {"no policy", std::nullopt, std::nullopt, false, AuthorizationStatus::denied, Kind::request,
         QMPolicyActionId::none, QMPolicyActionId::none, ""},
    };
    const std::string program = bed.writeProgram("Installer");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The table leaves the path empty because the program is written only at run time, so a
        // copy of the rule gets the real path. Without a rule the stored list is emptied, or the
        // policy of the previous row would still apply.
        if (c.rule) {
            Rule rule = *c.rule;
            rule.path = program;
            bed.setElevationPolicies({rule});
        } else {
            bed.setElevationPolicies({});
        }
        if (c.modeUsers)
            bed.setElevationMode("m-7", *c.modeUsers);
        else
            bed.database->maintenanceModeStorage()->replaceMaintenanceModes({});
        // A new delegate for each row lets the checks below expect exactly one audit and one
        // report. It has to be in the bed before makeManager runs, and the manager is rebuilt in
        // each round for the same reason.
        auto elevationDelegate = std::make_shared<test::RecordingElevationDelegate>();
        bed.elevationDelegate = elevationDelegate;
        const auto manager = bed.makeManager();
        // The flag is set by hand because storing a mode does not put it in force: the row with a
        // clear flag has a mode for everyone in the database and is still denied.
        manager->isElevateAlwaysEnabled.store(c.modeFlag);

        EXPECT_EQ(manager->checkElevationPolicy(program, test::ElevationTestbed::noProcess, "alice"),
                  c.status);
        // Policies and the built-in answer alike ask for the report, which
        // comes last.
        ASSERT_TRUE(elevationDelegate->waitForReported(1));

        // The wait above ended on the last step, so the notification and audit lists are complete
        // and can be read without further waiting. The size assertions guard the index 0 accesses
        // that follow.
        const auto notifications = elevationDelegate->notifications();
        if (c.delegateCall) {
            ASSERT_EQ(notifications.size(), 1u);
            EXPECT_EQ(notifications[0].kind, *c.delegateCall);
            EXPECT_EQ(notifications[0].info.actionId(), c.notifiedAction);
            EXPECT_EQ(notifications[0].info.fullPath(), program);
        } else {
            EXPECT_TRUE(notifications.empty());
        }
        const auto audited = elevationDelegate->audited();
        ASSERT_EQ(audited.size(), 1u);
        const QMProcessEvent& event = audited[0];
        // For the row with mode "m-7" this is none although access was granted. What shows the
        // reason in the event is the maintenance id, which stays empty when the policy alone
        // decided.
        EXPECT_EQ(event.actionId(), c.reportedAction);
        EXPECT_EQ(event.maintenanceId(), c.maintenanceId);
        EXPECT_EQ(event.eventType(), QMEventActionType::elevate);
        EXPECT_EQ(event.path(), program);
        EXPECT_EQ(event.pid(), test::ElevationTestbed::noProcess);
        EXPECT_EQ(event.username(), "alice");
        // The clock moves only when a test advances it, so the start time can be compared for
        // equality instead of within a tolerance.
        EXPECT_EQ(event.timeStarted(), QMTimeFormatter(bed.clock).getUTCNowTime());
        EXPECT_EQ(event.executableHashInfo().md5Hash, md5Of(program));
        EXPECT_EQ(event.executableHashInfo().cdhash, std::nullopt);
        // The bed names policies by their place in the list passed to it: the only rule here
        // becomes "policy 1" with access id "1", and the second rule of the sudo test becomes
        // "policy 2".
        EXPECT_EQ(event.policyName(), c.rule ? "policy 1" : "");
        EXPECT_EQ(event.applicationAccessId(), c.rule ? "1" : "");
        ASSERT_EQ(elevationDelegate->reported().size(), 1u);
        EXPECT_EQ(elevationDelegate->reported()[0].actionId(), c.reportedAction);
    }

    // The log belongs to the bed and not to a manager, so it holds the lines of all rows by now.
    // The denyWithRequest line looked for has an empty policy name, which matches the row without
    // a policy: the built-in answer is logged as denyWithRequest too.
    const auto debug = bed.log.messages(OSLogType::debug);
    EXPECT_NE(std::ranges::find(debug, "ElevationControlManager: Elevation for process " + program +
                                           " is permit, show notification is false, status allowed. "
                                           "Policy name \"policy 1\""),
              debug.end());
    EXPECT_NE(std::ranges::find(debug, "ElevationControlManager: Elevation for process " + program +
                                           " is denyWithRequest, show notification is true, status denied. "
                                           "Policy name \"\""),
              debug.end());
    const auto info = bed.log.messages(OSLogType::info);
    // Two of the three permit rows elevate, allowElevation and elevateSilently, while doNotElevate
    // ends as ignored and adds no line. The elevation mode row is also allowed but logs its own
    // wording, hence the separate count of one.
    EXPECT_EQ(std::ranges::count(info, "ElevationControlManager: Process " + program +
                                           " has been elevated. Policy name: policy 1"),
              2);
    EXPECT_EQ(std::ranges::count(info, "ElevationControlManager: Process " + program +
                                           " has been elevated by Elevation Mode"),
              1);
}

TEST_F(ElevationControlManagerTest, AnElevationModeCoversItsUsersOnlyWhileItIsInForce) {
    // The covered and status fields are kept apart because they answer different questions.
    // isUserInElevationMode looks at the stored users alone, so with a mode for everyone and a
    // clear flag it returns true while the decision is still denied.
    struct Case {
        std::string name;
        std::optional<std::vector<std::string>> users;  // none: no mode stored
        bool flag;
        std::string user;
        bool covered;  // by isUserInElevationMode
        AuthorizationStatus status;
    };
    const Case cases[] = {
        {"everyone", std::vector<std::string>{}, true, "bob", true, AuthorizationStatus::allowed},
        {"listed in other letters", std::vector<std::string>{"carol", "Bob"}, true, "BOB", true,
         AuthorizationStatus::allowed},
        {"not listed", std::vector<std::string>{"carol"}, true, "bob", false, AuthorizationStatus::denied},
        {"stored but not in force", std::vector<std::string>{}, false, "bob", true,
         AuthorizationStatus::denied},
        {"none stored", std::nullopt, true, "bob", false, AuthorizationStatus::denied},
    };
    const std::string program = bed.writeProgram("Tool");
    // With a deny policy underneath, an allowed answer can come only from the elevation mode.
    bed.setElevationPolicies({{program, QMPolicyActionIdStr::deny}});
    // One manager serves all rows, so it has to pick up each change to the stored modes and to the
    // flag without being rebuilt.
    const auto manager = bed.makeManager();
    std::size_t decisions = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.users)
            bed.setElevationMode("m-1", *c.users);
        else
            bed.database->maintenanceModeStorage()->replaceMaintenanceModes({});
        manager->isElevateAlwaysEnabled.store(c.flag);
        EXPECT_EQ(manager->isUserInElevationMode(c.user), c.covered);
        EXPECT_EQ(manager->checkElevationPolicy(program, test::ElevationTestbed::noProcess, c.user),
                  c.status);
        // The delegate is shared by the rows and the wait takes a running total: the first row
        // waits for one audit, the fifth for five. Waiting for one each time would return at once
        // from the second row on.
        waitForReports(++decisions);
    }
}

TEST_F(ElevationControlManagerTest, AGoneDelegateLeavesTheAnswerAsItIs) {
    const std::string program = bed.writeProgram("Tool");
    bed.setElevationPolicies({{program, QMPolicyActionIdStr::permit, QMElevationStatus::allowElevation}});
    const auto manager = bed.makeManager();
    // Dropped only after the manager was built, so the manager has had a delegate and lost it.
    // allowElevation is used because it would normally notify the delegate, which makes this the
    // path that has to cope with its absence.
    bed.elevationDelegate.reset();
    EXPECT_EQ(manager->checkElevationPolicy(program, test::ElevationTestbed::noProcess, "alice"),
              AuthorizationStatus::allowed);
    EXPECT_EQ(manager->checkPluginPolicy("alice", program, test::ElevationTestbed::noProcess),
              AuthorizationStatus::allowed);
}

TEST_F(ElevationControlManagerTest, ThePamModuleGetsThePluginsLastAnswerOnce) {
    const std::string program = bed.writeProgram("Tool");
    bed.setElevationPolicies({{program, QMPolicyActionIdStr::deny}});
    const auto manager = bed.makeManager();
    // Before any plug-in check there is nothing waiting, and that state reads as ignored, the same
    // value a module check gets once the answer has been taken.
    EXPECT_EQ(manager->authorizationStatus(), AuthorizationStatus::ignored);
    EXPECT_EQ(manager->checkPluginPolicy("alice", program, test::ElevationTestbed::noProcess),
              AuthorizationStatus::denied);
    // The first call takes the waiting denied and the second finds nothing. A refusal is used up
    // in the same way as a grant.
    EXPECT_EQ(manager->checkModulePolicy("alice", false), AuthorizationStatus::denied);
    EXPECT_EQ(manager->checkModulePolicy("alice", false), AuthorizationStatus::ignored);
    EXPECT_EQ(bed.log.messages(OSLogType::debug).back(),
              "ElevationControlManager: Checking module policy for alice. Is sudo: false");
    const auto debug = bed.log.messages(OSLogType::debug);
    EXPECT_NE(
        std::ranges::find(debug, "ElevationControlManager: Checking plugin policy for alice and process " +
                                     program + ". Authorization status denied"),
        debug.end());
    waitForReports(1);
}

TEST_F(ElevationControlManagerTest, SudoIsJudgedAsUsrBinSudoWithoutTouchingThePluginsAnswer) {
    // Places the sudo file below the bed's root. The manager reports the plain path
    // "/usr/bin/sudo", yet the hash expected further down is that of the file under the root, so
    // lookup and reporting use different paths.
    bed.writeSudo();
    const std::string program = bed.writeProgram("Tool");
    bed.setElevationPolicies({{program, QMPolicyActionIdStr::permit, QMElevationStatus::allowElevation},
                              {"/usr/bin/sudo", QMPolicyActionIdStr::deny}});
    const auto manager = bed.makeManager();
    EXPECT_EQ(manager->checkPluginPolicy("alice", program, test::ElevationTestbed::noProcess),
              AuthorizationStatus::allowed);
    // bob has no plug-in answer and alice has an allowed one, and both are denied: with the sudo
    // flag set, the policy for sudo decides and the waiting answer is not consulted.
    EXPECT_EQ(manager->checkModulePolicy("bob", true), AuthorizationStatus::denied);
    EXPECT_EQ(manager->checkModulePolicy("alice", true), AuthorizationStatus::denied);
    EXPECT_EQ(manager->authorizationStatus(), AuthorizationStatus::allowed);
    // One plug-in check and two sudo checks are three decisions. A module check without sudo only
    // hands over an earlier answer and adds no report.
    waitForReports(3);
    const auto audited = bed.elevationDelegate->audited();
    // alice has two events, one for the program and one for sudo, and their order is not relied
    // upon. bob asked only through sudo, so his name picks out one event.
    const auto sudo =
        std::ranges::find_if(audited, [](const auto& event) { return event.username() == "bob"; });
    ASSERT_NE(sudo, audited.end());
    EXPECT_EQ(sudo->path(), "/usr/bin/sudo");
    // A module request carries no process id, so the event of a sudo decision has -1.
    EXPECT_EQ(sudo->pid(), -1);
    EXPECT_EQ(sudo->policyName(), "policy 2");
    EXPECT_EQ(sudo->executableHashInfo().md5Hash, md5Of((bed.root.path() / "usr/bin/sudo").string()));
    EXPECT_EQ(manager->checkModulePolicy("alice", false), AuthorizationStatus::allowed);
}

// Two PAM requests that read the plug-in's answer before either reset it
// would both be granted on one decision.
TEST_F(ElevationControlManagerTest, OnePluginAllowedIsTakenByOneOfTwoRacingModuleRequests) {
    const std::string program = bed.writeProgram("Tool");
    bed.setElevationPolicies({{program, QMPolicyActionIdStr::permit, QMElevationStatus::elevateSilently}});
    const auto manager = bed.makeManager();
    constexpr int rounds = 1000;
    for (int round = 0; round < rounds; ++round) {
        ASSERT_EQ(manager->checkPluginPolicy("alice", program, test::ElevationTestbed::noProcess),
                  AuthorizationStatus::allowed);
        // Holds both threads until each has started, so that their calls overlap as closely as
        // possible. A single round could miss the overlap, hence the many repetitions.
        std::barrier together(2);
        AuthorizationStatus answers[2];
        std::jthread first([&] {
            together.arrive_and_wait();
            answers[0] = manager->checkModulePolicy("alice", false);
        });
        std::jthread second([&] {
            together.arrive_and_wait();
            answers[1] = manager->checkModulePolicy("alice", false);
        });
        // The answers are plain variables written by the threads. Joining here makes the writes
        // visible before they are counted, since the destructors would join only at the end of the
        // round.
        first.join();
        second.join();
        // Counting one allowed and one ignored accepts either thread as the winner, but neither
        // two grants nor a lost answer.
        ASSERT_EQ(std::ranges::count(answers, AuthorizationStatus::allowed), 1) << "round " << round;
        ASSERT_EQ(std::ranges::count(answers, AuthorizationStatus::ignored), 1) << "round " << round;
    }
    waitForReports(rounds);
}

// The answer the plug-in gave one user is that user's: another user's PAM
// request in between must not collect it.
TEST_F(ElevationControlManagerTest, APluginAnswerForOneUserIsNotTakenByAnotherUsersModuleRequest) {
    const std::string program = bed.writeProgram("Tool");
    bed.setElevationPolicies({{program, QMPolicyActionIdStr::permit, QMElevationStatus::allowElevation}});
    const auto manager = bed.makeManager();
    EXPECT_EQ(manager->checkPluginPolicy("alice", program, test::ElevationTestbed::noProcess),
              AuthorizationStatus::allowed);
    EXPECT_EQ(manager->checkModulePolicy("bob", false), AuthorizationStatus::ignored);
    // authorizationStatus only looks: the answer is still there for alice on the next line. This
    // also shows that bob's request did not clear it.
    EXPECT_EQ(manager->authorizationStatus(), AuthorizationStatus::allowed);
    EXPECT_EQ(manager->checkModulePolicy("alice", false), AuthorizationStatus::allowed);
    EXPECT_EQ(manager->checkModulePolicy("alice", false), AuthorizationStatus::ignored);
    waitForReports(1);
}

// The plug-in reads its answer back after storing it; another prompt of the
// same user that stores its own "allowed" in between must not hand the
// product account's credentials to a program the policy refuses.
TEST_F(ElevationControlManagerTest, ARefusedPromptIsNeverAllowedByAConcurrentPromptsAnswer) {
    const std::string refused = bed.writeProgram("Refused", 64);
    const std::string permitted = bed.writeProgram("Permitted", 96);
    bed.setElevationPolicies({{refused, QMPolicyActionIdStr::deny},
                              {permitted, QMPolicyActionIdStr::permit, QMElevationStatus::elevateSilently}});
    const auto manager = bed.makeManager();
    constexpr int rounds = 5000;
    std::atomic<bool> done{false};
    // Needs no atomic: only the other thread changes it, and it is read after that thread has been
    // joined.
    std::size_t others = 0;
    std::jthread other([&] {
        for (; !done.load(); ++others)
            manager->checkPluginPolicy("alice", permitted, test::ElevationTestbed::noProcess);
    });
    int granted = 0;
    for (int round = 0; round < rounds; ++round)
        if (manager->checkPluginPolicy("alice", refused, test::ElevationTestbed::noProcess) ==
            AuthorizationStatus::allowed)
            ++granted;
    done.store(true);
    other.join();
    EXPECT_EQ(granted, 0);
    // Both threads make decisions that are reported, so the total is the fixed number of refused
    // prompts plus however many permitted ones the other thread managed.
    waitForReports(rounds + others);
}

// The hand-over was one cell per user: of two prompts of one user at once,
// the PAM step of the refused one could take the other's "allowed".
TEST_F(ElevationControlManagerTest, TwoPromptsOfOneUserNeverSwapAnswersAtThePamStep) {
    const std::string refused = bed.writeProgram("Refused", 64);
    const std::string permitted = bed.writeProgram("Permitted", 96);
    const std::string alsoPermitted = bed.writeProgram("AlsoPermitted", 128);
    bed.setElevationPolicies(
        {{refused, QMPolicyActionIdStr::deny},
         {permitted, QMPolicyActionIdStr::permit, QMElevationStatus::elevateSilently},
         {alsoPermitted, QMPolicyActionIdStr::permit, QMElevationStatus::elevateSilently}});
    const auto manager = bed.makeManager();
    // Two different process ids make the manager keep two waiting answers for alice. With one id
    // the second prompt would replace the first, and there would be nothing to disagree.
    constexpr pid_t first = 1'900'000'001;
    constexpr pid_t second = 1'900'000'002;
    using S = AuthorizationStatus;

    // Answers that disagree: neither PAM step can tell which is its own, so
    // none is handed over, in either order of the prompts.
    for (const bool refusedFirst : {true, false}) {
        SCOPED_TRACE(refusedFirst);
        if (refusedFirst) {
            EXPECT_EQ(manager->checkPluginPolicy("alice", refused, first), S::denied);
            EXPECT_EQ(manager->checkPluginPolicy("alice", permitted, second), S::allowed);
        } else {
            EXPECT_EQ(manager->checkPluginPolicy("alice", permitted, second), S::allowed);
            EXPECT_EQ(manager->checkPluginPolicy("alice", refused, first), S::denied);
        }
        EXPECT_EQ(manager->checkModulePolicy("alice", false), S::ignored);
        EXPECT_EQ(manager->checkModulePolicy("alice", false), S::ignored);
    }
    EXPECT_EQ(bed.log.messages(OSLogType::info).back(),
              "ElevationControlManager: Several elevation requests of alice are waiting with different "
              "answers. None is handed over");

    // Answers that agree go one to each PAM step.
    EXPECT_EQ(manager->checkPluginPolicy("alice", permitted, first), S::allowed);
    EXPECT_EQ(manager->checkPluginPolicy("alice", alsoPermitted, second), S::allowed);
    EXPECT_EQ(manager->checkModulePolicy("alice", false), S::allowed);
    EXPECT_EQ(manager->checkModulePolicy("alice", false), S::allowed);
    // Two allowed answers were waiting and the two calls before took one each, so the third finds
    // none. Agreement does not turn one answer into an unlimited grant.
    EXPECT_EQ(manager->checkModulePolicy("alice", false), S::ignored);

    // A process that asks again replaces its own answer, not another's.
    EXPECT_EQ(manager->checkPluginPolicy("alice", permitted, first), S::allowed);
    EXPECT_EQ(manager->checkPluginPolicy("alice", refused, first), S::denied);
    // The second prompt of the same process overwrote its allowed with denied. One answer is left,
    // so there is no disagreement and the refusal is handed over. Had both been kept, this would
    // be ignored.
    EXPECT_EQ(manager->checkModulePolicy("alice", false), S::denied);
    EXPECT_EQ(manager->checkModulePolicy("alice", false), S::ignored);
    // Four prompts in the loop, two that agree and two from the process that asked again make
    // eight. The module checks add none.
    waitForReports(8);
}

// An "allowed" that no PAM request took stayed for ever, for any later
// authorization of that user to collect.
TEST_F(ElevationControlManagerTest, AnAnswerNoPamRequestTookExpiresAfterSixtySeconds) {
    const std::string program = bed.writeProgram("Tool");
    bed.setElevationPolicies({{program, QMPolicyActionIdStr::permit, QMElevationStatus::elevateSilently}});
    const auto manager = bed.makeManager();
    using S = AuthorizationStatus;
    // The limit itself counts as expired: an answer 59 seconds old is still handed over, one
    // exactly 60 seconds old is not.
    const std::pair<std::chrono::seconds, S> cases[] = {
        {std::chrono::seconds(59), S::allowed},
        {std::chrono::seconds(60), S::ignored},
        {std::chrono::hours(24), S::ignored},
    };
    for (const auto& [waited, expected] : cases) {
        SCOPED_TRACE(waited.count());
        EXPECT_EQ(manager->checkPluginPolicy("alice", program, 1'900'000'001), S::allowed);
        // Moves the bed's clock, so even the 24 hour case takes no real time. Each round asks the
        // plug-in question again first, which starts a new answer with a new age.
        bed.clock->advance(waited);
        // Looking at the status applies the same age limit as taking the answer. It runs first
        // because the module check after it uses the answer up.
        EXPECT_EQ(manager->authorizationStatus(), expected);
        EXPECT_EQ(manager->checkModulePolicy("alice", false), expected);
        EXPECT_EQ(manager->checkModulePolicy("alice", false), S::ignored);
    }
    waitForReports(3);
}

// The agent's application as the message objects reach it, answering the
// elevation questions with the manager and the session's password.
class ElevationAnsweringApplication final : public test::RecordingCommunicationDelegate {
  public:
    ElevationAnsweringApplication(std::shared_ptr<ElevationControlManager> manager,
                                  std::shared_ptr<SessionStorage> session)
        : manager_(std::move(manager)), session_(std::move(session)) {}
    AuthorizationStatus checkPluginPolicy(const std::string& username, const std::string& processPath,
                                          pid_t pid) override {
        return manager_->checkPluginPolicy(username, processPath, pid);
    }
    AuthorizationStatus checkModulePolicy(const std::string& username, bool isSudo) override {
        return manager_->checkModulePolicy(username, isSudo);
    }
    // Reads the password from the session on each call instead of keeping a copy, so a value set
    // or changed later is the one returned.
    std::optional<std::string> qmAdminPassword() override { return session_->qmAdminPassword(); }

  private:
    const std::shared_ptr<ElevationControlManager> manager_;
    const std::shared_ptr<SessionStorage> session_;
};

// One exported object over a connection of the message stand-in, as the
// plug-in and the PAM module reach it.
class Exported {
  public:
    // The listener gets its delegate before it is activated, so a connection cannot arrive while
    // nobody exports the object. The connection likewise learns its interface before it is
    // activated and used.
    Exported(const XPCInterface& interface, std::shared_ptr<XPCExportedObject> object)
        : exporter_(std::make_shared<XPCExportingDelegate>(interface, std::move(object))) {
        listener_->setDelegate(exporter_);
        listener_->activate();
        connection_->setRemoteObjectInterface(interface);
        connection_->activate();
    }
    // Ends the client's side first and the listener after it, so the listener is still there while
    // its connection is being closed.
    ~Exported() {
        connection_->invalidate();
        listener_->invalidate();
    }
    // The reply's values as text, nil for none; "error" when none came.
    std::vector<std::string> call(const std::string& selector, std::vector<XPCValue> arguments) {
        // Shared by the error handler and the reply handler, because either may still run after
        // this function has given up waiting. A promise accepts one value only, so the code
        // depends on one of the two running for each message.
        auto answer = std::make_shared<std::promise<std::vector<std::string>>>();
        auto future = answer->get_future();
        connection_
            ->remoteObjectProxyWithErrorHandler([answer](const XPCError&) { answer->set_value({"error"}); })
            .send(selector, std::move(arguments), [answer](const XPCArguments& reply) {
                std::vector<std::string> values;
                for (std::size_t i = 0; i < reply.size(); ++i) {
                    const auto& held = reply[i].storage();
                    if (const auto* text = std::get_if<std::string>(&held))
                        values.push_back(*text);
                    else if (const auto* code = std::get_if<std::int64_t>(&held))
                        values.push_back(std::to_string(*code));
                    else
                        values.push_back("nil");
                }
                answer->set_value(std::move(values));
            });
        // Turns a reply that does not come into an ordinary mismatch in the caller's comparison
        // instead of a hanging test, with a text that differs from that of a connection error.
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {"no answer"};
        return future.get();
    }

  private:
    // Must be declared before the connection, whose initializer asks this listener for its
    // endpoint. Members are initialized in order of declaration.
    std::shared_ptr<XPCListener> listener_ = XPCListener::anonymous();
    std::shared_ptr<XPCExportingDelegate> exporter_;
    std::shared_ptr<XPCConnection> connection_ = XPCConnection::toEndpoint(listener_->endpoint());
};

TEST_F(ElevationControlManagerTest, CredentialsLeaveThroughThePluginsMessageObjectOnlyWithAnAllowedAnswer) {
    const std::string allowed = bed.writeProgram("Allowed");
    const std::string doNotElevate = bed.writeProgram("Permitted");
    const std::string denied = bed.writeProgram("Denied");
    bed.setElevationPolicies({{allowed, QMPolicyActionIdStr::permit, QMElevationStatus::allowElevation},
                              {doNotElevate, QMPolicyActionIdStr::permit, QMElevationStatus::doNotElevate},
                              {denied, QMPolicyActionIdStr::deny}});
    // The session holds a password throughout, so the nil values expected for denied and ignored
    // come from the decision and not from a missing password.
    bed.session->setQmAdminPassword("Pa55--word--of--thirty--chars");
    const auto manager = bed.makeManager();
    auto application = std::make_shared<ElevationAnsweringApplication>(manager, bed.session);
    auto plugin = std::make_shared<AuthPluginMessage>();
    plugin->setCommunicationDelegate(application);
    auto module = std::make_shared<AuthModuleMessage>();
    module->setCommunicationDelegate(application);
    Exported pluginPeer(AgentMessageProtocols::authPlugin(), plugin);
    Exported modulePeer(AgentMessageProtocols::authModule(), module);

    struct Case {
        std::string program;
        std::vector<std::string> pluginReply;
        std::vector<std::string> moduleReply;
    };
    // The plug-in's reply is status, account name and password, and the last two are filled for
    // status 0 alone. The doNotElevate program has a permit policy but ends as ignored, so a
    // permit by itself does not release credentials.
    const Case cases[] = {
        {allowed, {"0", "Quillmark", "Pa55--word--of--thirty--chars"}, {"0"}},
        {denied, {"1", "nil", "nil"}, {"1"}},
        {doNotElevate, {"2", "nil", "nil"}, {"2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        // The plug-in has to be asked first, since the module's reply is the answer this call
        // leaves behind. The module call then takes it, so the next program starts with nothing
        // waiting that could disagree.
        EXPECT_EQ(pluginPeer.call("isElevationAllowedWithUsername:processPath:pid:withReply:",
                                  {"alice", c.program, std::int32_t{test::ElevationTestbed::noProcess}}),
                  c.pluginReply);
        EXPECT_EQ(
            modulePeer.call("isElevationAllowedWithUsername:isSudoProcess:withReply:", {"alice", false}),
            c.moduleReply);
    }
    // With the agent's application gone, both objects answer ignored alone.
    // The worker that sent the last reply may still hold the application for
    // a moment after it: wait until it is really gone.
    const std::weak_ptr<ElevationAnsweringApplication> gone = application;
    // Gives up the test's own reference. The message objects still have this application set as
    // their delegate, so it can go away only if they do not own it.
    application.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!gone.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Stops here if the application is still alive, because the calls below would then get real
    // answers and say nothing about its absence.
    ASSERT_TRUE(gone.expired());
    // The program used is the allowed one, which got status 0 and the credentials earlier, so the
    // ignored reply can only be due to the missing application.
    EXPECT_EQ(pluginPeer.call("isElevationAllowedWithUsername:processPath:pid:withReply:",
                              {"alice", allowed, std::int32_t{test::ElevationTestbed::noProcess}}),
              (std::vector<std::string>{"2", "nil", "nil"}));
    EXPECT_EQ(modulePeer.call("isElevationAllowedWithUsername:isSudoProcess:withReply:", {"alice", false}),
              (std::vector<std::string>{"2"}));
    // Only the three plug-in calls of the loop reached a decision. The module calls handed over
    // existing answers, and the last two calls had no application to ask.
    waitForReports(3);
}

}  // namespace
}  // namespace qm
