/*
 * Exercises the engine in-process against a temporary system root and an in-memory account
 * directory. The fixture writes a small rights database with allow, deny, rule, mechanism and user
 * entries; the tests then make up clients by hand and compare the statuses they get. No test
 * expects a host to start, so plug-in rights are followed just as far as their refusal. The last
 * test leaves the engine aside and checks the job file that launches its daemon.
 */
#include "platform/security/authorization/AuthorizationEngine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/identity/InMemoryAccountDirectory.h"
#include "platform/launchd/LaunchJob.h"
#include "platform/root/SystemPath.h"
#include "platform/security/authorization/testing/AuthorizationDatabaseDriver.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Both mechanisms are marked privileged, so the engine runs them itself and the password cases
// need no host.
const AuthorizationArray kAuthenticate{"builtin:reset-password,privileged",
                                       "builtin:authenticate,privileged"};

class AuthorizationEngineTest : public ::testing::Test {
  protected:
    // The engine member is already built when this runs, so the tests rely on it reading the
    // rights when it is asked, not when it is constructed.
    void SetUp() override {
        directory->addUser("alice", {}, "alice-pw");
        test::AuthorizationDatabaseDriver::writeDefaultRights({
            {"open", AuthorizationDictionary{{"class", "allow"}}},
            {"closed", AuthorizationDictionary{{"class", "deny"}}},
            {"to-open", AuthorizationDictionary{{"class", "rule"}, {"rule", AuthorizationArray{"open"}}}},
            {"to-closed",
             AuthorizationDictionary{{"class", "rule"}, {"rule", AuthorizationArray{"open", "closed"}}}},
            {"loop-a", AuthorizationDictionary{{"class", "rule"}, {"rule", AuthorizationArray{"loop-b"}}}},
            {"loop-b", AuthorizationDictionary{{"class", "rule"}, {"rule", AuthorizationArray{"loop-a"}}}},
            {"password",
             AuthorizationDictionary{{"class", "evaluate-mechanisms"}, {"mechanisms", kAuthenticate}}},
            {"plugin", AuthorizationDictionary{{"class", "evaluate-mechanisms"},
                                               {"mechanisms", AuthorizationArray{"SomePlugin:invoke"}}}},
            {"admin-30", AuthorizationDictionary{{"class", "user"}, {"group", "admin"}, {"timeout", 30}}},
        });
    }

    // The client is given no start time, so it counts as unknown, and the null last argument means
    // that just the status is looked at.
    OSStatus ask(const std::string& right, AuthorizationFlags flags = kAuthorizationFlagInteractionAllowed,
                 AuthorizationItemSet environment = {}, uid_t uid = 501) {
        return engine.copyRights({4321, uid, "/bin/client"}, {{right, {}}}, environment, flags, nullptr);
    }

    // The order of these members matters: the root and the account directory are in place before
    // the engine is built, and as members are destroyed in reverse, the engine goes first.
    test::TemporarySystemRoot root;
    std::shared_ptr<InMemoryAccountDirectory> directory = std::make_shared<InMemoryAccountDirectory>();
    ScopedAccountDirectory scopedDirectory{directory};
    AuthorizationEngine engine{AuthorizationEngine::Options{}};
};

// A rule that names several rights needs them all: "to-closed" is denied by "closed" although
// "open" passes. The two loop rights name each other, and the evaluation must end in a denial
// instead of recursing without end.
TEST_F(AuthorizationEngineTest, RulesOfTheRightsDatabaseDecide) {
    const struct {
        const char* right;
        OSStatus status;
    } cases[] = {
        {"open", errAuthorizationSuccess},     {"closed", errAuthorizationDenied},
        {"missing", errAuthorizationDenied},   {"to-open", errAuthorizationSuccess},
        {"to-closed", errAuthorizationDenied}, {"loop-a", errAuthorizationDenied},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(c.right), c.status) << c.right;

    AuthorizationItemSet granted;
    // With partial rights allowed, one denial does not fail the request: the status is success and
    // the list holds just the right that passed.
    EXPECT_EQ(engine.copyRights({1, 501, "/x"}, {{"open", {}}, {"closed", {}}}, {},
                                kAuthorizationFlagPartialRights, &granted),
              errAuthorizationSuccess);
    EXPECT_EQ(granted, (AuthorizationItemSet{{"open", {}}}));
    // Without that flag a single denial fails the whole request. The list still holds "open" from
    // the call before, so finding it empty afterwards shows that the engine clears it.
    EXPECT_EQ(engine.copyRights({1, 501, "/x"}, {{"open", {}}, {"closed", {}}}, {}, 0, &granted),
              errAuthorizationDenied);
    EXPECT_TRUE(granted.empty());
}

TEST_F(AuthorizationEngineTest, TheBuiltInAuthenticationChecksTheContextsCredentials) {
    // The credentials come in with the environment, so flags of 0 are enough and no dialog is
    // needed.
    EXPECT_EQ(ask("password", 0, {{"username", "alice"}, {"password", "alice-pw"}}), errAuthorizationSuccess);
    EXPECT_EQ(ask("password", 0, {{"username", "alice"}, {"password", "wrong"}}), errAuthorizationDenied);
    EXPECT_EQ(ask("password", 0, {{"username", "alice"}}), errAuthorizationDenied);
    // Allowing interaction does not help here: with no credentials in the context the built-in
    // mechanism denies and asks nobody.
    EXPECT_EQ(ask("password"), errAuthorizationDenied);
}

TEST_F(AuthorizationEngineTest, PluginsAndUserRulesNeedInteractionAndAnInstalledHost) {
    // No host is installed here either, yet the status names the interaction: that is refused
    // before the lack of a host matters.
    EXPECT_EQ(ask("plugin", 0), errAuthorizationInteractionNotAllowed);
    EXPECT_EQ(ask("admin-30", 0), errAuthorizationInteractionNotAllowed);
    // Root is granted a user rule without being asked.
    EXPECT_EQ(ask("admin-30", 0, {}, 0), errAuthorizationSuccess);
    // No host installed: nothing to run the plug-in in.
    EXPECT_EQ(ask("plugin"), errAuthorizationInternal);
}

// Whoever could replace the host program would be handed every password a
// plug-in allows with: a host others can write is never started.
TEST_F(AuthorizationEngineTest, AHostProgramOthersCanReplaceIsNeverRun) {
    // The host's account exists, so a missing account cannot be what stops the host.
    UserAttributes hostAccount;
    hostAccount.uniqueID = "392";
    hostAccount.primaryGroupID = "392";
    directory->addUser("_securityagent", hostAccount);
    const fs::path host = systemPath(AuthorizationEngineNames::hostExecutable);
    fs::create_directories(host.parent_path());
    const fs::path marker = root.path() / "ran";
    std::ofstream(host) << "#!/bin/sh\ntouch " << marker.string() << "\n";
    // Gives each folder from the program's own up to the temporary root mode 0755, whatever the
    // umask was, so that the modes set below are the ones that differ.
    for (auto folder = host.parent_path(); folder != root.path().parent_path(); folder = folder.parent_path())
        ::chmod(folder.c_str(), 0755);
    // 0777 lets group and others write, 0757 others alone. A failure prints the mode in decimal,
    // 511 or 495.
    for (const mode_t mode : {0777, 0757}) {
        ::chmod(host.c_str(), mode);
        EXPECT_EQ(ask("plugin"), errAuthorizationInternal) << mode;
    }
    ::chmod(host.c_str(), 0755);
    ::chmod(host.parent_path().c_str(), 0777);
    // The program's own mode is fine now, but whoever can write its folder can swap the file for
    // another, so the folder counts as well.
    EXPECT_EQ(ask("plugin"), errAuthorizationInternal);
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(AuthorizationEngineTest, OnlyRootDrivesDialogsAndLearnsOfKeptGrants) {
    const AuthorizationClient user{77, 501, "/bin/sh"};
    // A caller who is not root gets an empty list or a plain false, not an error.
    EXPECT_TRUE(engine.dialogs(user).empty());
    EXPECT_FALSE(engine.pressButton(user, 1, authapi::SFButtonTypeOK, {"alice", "alice-pw"}));
    EXPECT_FALSE(engine.keptGrant(user, "admin-30", {77, 501, 92972}));
    // Root may ask, but no grant was kept in this test, so there is still nothing to report.
    EXPECT_FALSE(engine.keptGrant({1, 0, "/sbin/root"}, "admin-30", {77, 501, 92972}));
}

// The launch runner starts the engine from its job file: the engine's own
// label, its installed program, at load and again whenever it ends.
TEST_F(AuthorizationEngineTest, TheDaemonsJobFileStartsTheEngineAndKeepsItAlive) {
    const fs::path job = fs::path(systemPath(AuthorizationEngineNames::jobFile));
    fs::create_directories(job.parent_path());
    fs::copy_file(QM_AUTHORIZATION_ENGINE_JOB, job);
    ::chmod(job.c_str(), 0644);
    // The copy belongs to the user running the test, so that user is passed as the expected owner
    // in place of root.
    const auto read = launchd::readLaunchJobFile(job.string(), ::geteuid());
    // An assertion that stops the test, since the lines below dereference the job; the refusal
    // text tells why the file was not accepted.
    ASSERT_TRUE(read.job) << read.refusal;
    EXPECT_EQ(read.job->label, AuthorizationEngineNames::service);
    EXPECT_EQ(read.job->program, AuthorizationEngineNames::executable);
    // The program's path is also its one argument, the usual argv[0], so the daemon starts without
    // options.
    EXPECT_EQ(read.job->arguments, std::vector<std::string>{AuthorizationEngineNames::executable});
    EXPECT_EQ(read.job->kind, launchd::LaunchJob::Kind::daemon);
    EXPECT_TRUE(read.job->runAtLoad);
    EXPECT_TRUE(read.job->keepAlive);
}

}  // namespace
}  // namespace qm
