#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/defaults/UserDefaults.h"
#include "platform/root/SystemPath.h"
#include "platform/security/authorization/testing/AuthorizationDatabaseDriver.h"
#include "shared/base/GlobalConfig.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/elevation/AuthManager.h"
#include "shared/elevation/AuthPluginMechanisms.h"
#include "shared/elevation/Authorization.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::auth_manager_rights_tests {
namespace {

namespace fs = std::filesystem;
using test::AuthorizationDatabaseDriver;
using Definition = Authorization::Definition;
using Delegates = std::vector<std::pair<std::string, std::int64_t>>;

// The rights expected to carry the plug-in's mechanisms once enabling succeeds, and to stay
// unwritten when it fails early.
const std::vector<std::string> kAdminRights{
    "system.privilege.admin",
    "com.apple.ServiceManagement.blesshelper",
    "com.apple.desktopservices",
    "system.install.software",
    "system.install.app-store-software.standard-user",
    "system.install.apple-software.standard-user",
};

AuthorizationArray mechanismsOf(const std::vector<std::string>& names) {
    return AuthorizationArray(names.begin(), names.end());
}

std::string read(const std::string& path) {
    // A file that is missing reads as an empty string, which the tests use to show that the shell
    // was not called.
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A configuration shaped like the built-in one: a rule of the product's own,
// two system rules, a right of each OS gate and a private right.
ElevationConfiguration configuration() {
    ElevationConfiguration c;
    c.version = 1;
    // The numbers tie the tables together: delegatesMap goes from a right's number to rule
    // numbers, in order. Right 2 with {3, 1} means that "system.sharepoints." is delegated to
    // is-root first and quillmark-rule second.
    c.rules = {{1, "quillmark-rule"}, {2, "authenticate-admin"}, {3, "is-root"}};
    c.rights = {{1, "system.preferences"}, {2, "system.sharepoints."}, {3, "system.privilege.taskport"}};
    c.delegatesMap = {{1, {1}}, {2, {3, 1}}, {3, {1, 2}}};
    // Marks "system.sharepoints." as private, which is why its delegates are expected to change
    // without the right itself being written.
    c.systemPrivateRights = {2};
    c.quillMarkRuleDefinitions = {
        {1,
         R"({"class":"evaluate-mechanisms","mechanisms":["QuillmarkAuthPlugin:invoke"],"shared":true,"tries":1})"}};
    return c;
}

class AuthManagerRightsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // These are the defaults a restore must bring back. quillmark-rule is left out on purpose,
        // so after a removal it has to be gone.
        AuthorizationDictionary rights{
            {"authenticate-admin", AuthorizationDictionary{{"class", "user"}, {"group", "admin"}}},
            {"is-root", AuthorizationDictionary{{"class", "user"}, {"group", "wheel"}}},
            {"system.preferences",
             AuthorizationDictionary{{"class", "rule"}, {"rule", AuthorizationArray{"is-root"}}}},
            {"system.sharepoints.",
             AuthorizationDictionary{{"class", "user"}, {"group", "admin"}, {"timeout", 0}}},
            {"system.privilege.taskport", AuthorizationDictionary{{"class", "allow"}}},
        };
        // One admin right has no default and no row: enabling creates it.
        for (const auto& name : kAdminRights)
            if (name != "com.apple.desktopservices")
                rights[name] =
                    AuthorizationDictionary{{"class", "evaluate-mechanisms"},
                                            {"mechanisms", AuthorizationArray{"builtin:authenticate"}},
                                            {"shared", false}};
        AuthorizationDatabaseDriver::writeDefaultRights(rights);
        // Goes to the source path, not the install path, so a test starts with no plug-in
        // installed.
        writePlugin(systemPath(GlobalConfig::authPluginSourcePath()));
        // The stand-in shell: notes each command and resets the stand-in
        // database when asked to.
        const std::string shell = systemPath("/bin/zsh");
        fs::create_directories(fs::path(shell).parent_path());
        // The command arrives as the second argument, after the shell's option, and is appended to
        // the log, so two calls leave two lines. Only the exact reset command does any work; any
        // other one ends with status 127 without being run.
        std::ofstream(shell) << "#!/bin/sh\nprintf '%s\\n' \"$2\" >> '" << shellLog() << "'\n"
                             << "[ \"$2\" = 'security authorizationdb reset' ] && exec '"
                             << QM_AUTHORIZATIONDB_RESET << "' authorizationdb reset\nexit 127\n";
        // The manager starts this file as a program, so it needs the execute permission.
        fs::permissions(shell, fs::perms::owner_all);
    }

    static void writePlugin(const std::string& bundle) {
        fs::create_directories(bundle + "/Contents/MacOS");
        std::ofstream(bundle + "/Contents/Info.plist")
            << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
               "<string>QuillmarkAuthPlugin</string></dict></plist>";
        // The content is a plain word that the tests can look for in the installed copy; nothing
        // here runs it.
        std::ofstream(bundle + "/Contents/MacOS/QuillmarkAuthPlugin") << "plug-in";
    }

    std::string shellLog() const { return (root.path() / "shell.log").string(); }

    std::unique_ptr<AuthManager> makeManager(std::optional<ElevationConfiguration> config = configuration()) {
        // The version is read through the fixture each time it is asked for, so a test may change
        // osVersion after making the manager; the manager must not outlive the fixture. The empty
        // digests match nothing, so an installed plug-in never counts as current.
        auto manager = std::make_unique<AuthManager>(
            AuthManager::kResetCommand, [this] { return osVersion; }, AuthManager::ComponentDigests{},
            "admins", defaults);
        manager->setElevationConfiguration(std::move(config));
        return manager;
    }

    static Definition right(const std::string& name) {
        // Throws when the definition cannot be read, which fails the test at once. Tests that
        // expect an empty definition call getRightDefinition directly.
        return Authorization::getRightDefinition(name).value();
    }
    std::vector<std::string> lines(const std::string& level) const { return logger->messages(level); }

    // The order of these members matters: the root comes first so that the others are built and
    // destroyed while it exists, and the driver comes before the hooks that are given it.
    test::TemporarySystemRoot root;
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<AuthorizationDatabaseDriver> driver = std::make_shared<AuthorizationDatabaseDriver>();
    ScopedAuthorizationServicesHooks hooks{driver};
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>("com.quillmark.app.agent");
    QMOperatingSystemVersion osVersion{14, 0, 0};
};

TEST_F(AuthManagerRightsTest, EnablingSendsTheRightsThroughThePlugin) {
    auto manager = makeManager();
    // Shows that the defaults alone do not pass the check, so the later true comes from enabling.
    EXPECT_FALSE(manager->isAuthPluginEnabled());
    EXPECT_TRUE(manager->enableAuthPlugin());
    EXPECT_TRUE(manager->isAuthPluginEnabled());

    // The plug-in was not current, so it was installed first.
    EXPECT_EQ(read(systemPath(AuthManager::kPluginInstallPath) + "/Contents/MacOS/QuillmarkAuthPlugin"),
              "plug-in");
    // The rule must match the configuration's JSON text field by field, with its booleans and
    // numbers kept as such.
    EXPECT_EQ(right("quillmark-rule"),
              (Definition{{"class", "evaluate-mechanisms"},
                          {"mechanisms", AuthorizationArray{"QuillmarkAuthPlugin:invoke"}},
                          {"shared", true},
                          {"tries", 1}}));
    for (const auto& name : kAdminRights) {
        // A right that already had a row keeps its class and shared values and has only its
        // mechanisms replaced. The one without a row is created with nothing but mechanisms.
        Definition expected{{"class", "evaluate-mechanisms"}, {"shared", false}};
        if (name == "com.apple.desktopservices") expected.clear();
        expected["mechanisms"] = mechanismsOf(authPluginMechanisms());
        EXPECT_EQ(right(name), expected) << name;
    }
    // The number beside each delegate is its place in the order, counted from 0 and taken from the
    // order of rule numbers in the configuration.
    EXPECT_EQ(AuthorizationDatabaseDriver::delegatesOf("system.privilege.taskport"),
              (Delegates{{"quillmark-rule", 0}, {"authenticate-admin", 1}}));
    EXPECT_EQ(AuthorizationDatabaseDriver::delegatesOf("system.sharepoints."),
              (Delegates{{"is-root", 0}, {"quillmark-rule", 1}}));
    // The delegates checked just above did change, yet the right must not be among those written:
    // a private right is changed by its delegates alone.
    const auto written = driver->writtenRights();
    EXPECT_EQ(std::count(written.begin(), written.end(), "system.sharepoints."), 0);
}

TEST_F(AuthManagerRightsTest, RightsInPlaceWriteNothingAndReadNoPluginFiles) {
    auto manager = makeManager();
    ASSERT_TRUE(manager->enableAuthPlugin());
    // With both the source and the installed bundle gone, an attempt to install could not succeed.
    // The second call can return true only by finding the rights in place before it looks at any
    // plug-in file.
    fs::remove_all(systemPath(GlobalConfig::authPluginSourcePath()));
    fs::remove_all(systemPath(AuthManager::kPluginInstallPath));
    const int writes = driver->writes();
    EXPECT_TRUE(manager->enableAuthPlugin());
    EXPECT_EQ(driver->writes(), writes);
    EXPECT_FALSE(fs::exists(systemPath(AuthManager::kPluginInstallPath)));
}

TEST_F(AuthManagerRightsTest, MechanismsAreComparedAsSortedLists) {
    auto manager = makeManager();
    ASSERT_TRUE(manager->enableAuthPlugin());
    // A second authorization edits the database behind the manager's back, which shows that the
    // check reads the database each time and not a remembered result.
    Authorization authorization(configuration());
    struct Case {
        AuthorizationValue mechanisms;
        bool enabled;
        std::string debug;
    };
    const std::string prefix =
        "AuthManager: Looks like right system.install.software doesn't contain proper mechanisms ";
    const std::string noKey =
        "AuthManager: Looks like there's right with name system.install.software doesn't have "
        "mechanisms key";
    // The first case holds the expected three in another order and passes. One entry too many or
    // one too few fails and the message lists what was found, in stored order. An array with a
    // number in it, or a bare string, is treated as if the key were absent.
    const Case cases[] = {
        {AuthorizationArray{"builtin:authenticate,privileged", "QuillmarkAuthPlugin:invoke",
                            "builtin:reset-password,privileged"},
         true, ""},
        {AuthorizationArray{"QuillmarkAuthPlugin:invoke", "builtin:reset-password,privileged",
                            "builtin:authenticate,privileged", "builtin:other"},
         false,
         prefix + R"(["QuillmarkAuthPlugin:invoke", "builtin:reset-password,privileged", )"
                  R"("builtin:authenticate,privileged", "builtin:other"])"},
        {AuthorizationArray{"QuillmarkAuthPlugin:invoke", "builtin:authenticate,privileged"}, false,
         prefix + R"(["QuillmarkAuthPlugin:invoke", "builtin:authenticate,privileged"])"},
        {AuthorizationArray{"QuillmarkAuthPlugin:invoke", 1, "builtin:authenticate,privileged"}, false,
         noKey},
        {"QuillmarkAuthPlugin:invoke", false, noKey},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(authorization.setRight("system.install.software",
                                           {{"class", "evaluate-mechanisms"}, {"mechanisms", c.mechanisms}}));
        EXPECT_EQ(manager->isAuthPluginEnabled(), c.enabled);
        if (!c.enabled) {
            // Only the newest debug line is compared, so the check must log its reason last.
            EXPECT_EQ(lines("debug").back(), c.debug);
        }
    }
    // Puts the right back in order first, so that the missing rule is the only thing left to make
    // the check fail.
    ASSERT_TRUE(authorization.setRight("system.install.software",
                                       {{"mechanisms", mechanismsOf(authPluginMechanisms())}}));
    authorization.removeRight("quillmark-rule");
    EXPECT_FALSE(manager->isAuthPluginEnabled());
    EXPECT_EQ(lines("debug").back(), "AuthManager: Could not get rule named quillmark-rule or is empty");
}

TEST_F(AuthManagerRightsTest, OSVersionGatesTheRuleDelegates) {
    struct Case {
        QMOperatingSystemVersion version;
        bool preferences;
        bool sharepoints;
    };
    // Gives both sides of each gate: the "system.preferences" delegate needs 13.0, and the
    // "system.sharepoints." delegates need 13.3. So 13.2.1 gets the first but not the second.
    const Case cases[] = {
        {{12, 7, 0}, false, false}, {{13, 0, 0}, true, false}, {{13, 2, 1}, true, false},
        {{13, 3, 0}, true, true},   {{14, 0, 0}, true, true},
    };
    for (const auto& c : cases) {
        // Each case starts from the defaults; otherwise delegates set for 13.0 would still be
        // there for 13.2.1 and hide a gate that failed to open.
        ASSERT_TRUE(resetAuthorizationDatabase());
        osVersion = c.version;
        auto manager = makeManager();
        EXPECT_TRUE(manager->enableAuthPlugin());
        const std::string label = std::to_string(c.version.major) + "." + std::to_string(c.version.minor);
        // Below the gate the right keeps its default delegate, is-root. "system.sharepoints." has
        // no delegate by default, so its count is either 0 or the configured 2.
        EXPECT_EQ(AuthorizationDatabaseDriver::delegatesOf("system.preferences"),
                  (c.preferences ? Delegates{{"quillmark-rule", 0}} : Delegates{{"is-root", 0}}))
            << label;
        EXPECT_EQ(AuthorizationDatabaseDriver::delegatesOf("system.sharepoints.").size(),
                  c.sharepoints ? 2u : 0u)
            << label;
    }
}

TEST_F(AuthManagerRightsTest, FailuresBeforeTheAdminRightsLeaveThemUntouched) {
    struct Case {
        std::string label;
        std::function<void(ElevationConfiguration&)> change;
    };
    // Each change breaks one link of a valid configuration: rules 7 and 8, right 9 and rule 5 have
    // no names, and "[1]" is good JSON but an array. Enabling must fail on each of them before it
    // reaches the admin rights.
    const Case cases[] = {
        {"delegates whose rules all lack names",
         [](auto& c) {
             c.delegatesMap[3] = {7, 8};
         }},
        {"a right index without a name", [](auto& c) { c.delegatesMap[9] = {1}; }},
        {"a rule definition that is no object", [](auto& c) { c.quillMarkRuleDefinitions[1] = "[1]"; }},
        {"a rule definition without a rule name", [](auto& c) { c.quillMarkRuleDefinitions[5] = "{}"; }},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps one broken link from adding to the next.
        auto config = configuration();
        c.change(config);
        auto manager = makeManager(config);
        EXPECT_FALSE(manager->enableAuthPlugin()) << c.label;
        for (const auto& name : driver->writtenRights())
            EXPECT_EQ(std::count(kAdminRights.begin(), kAdminRights.end(), name), 0)
                << c.label << ": " << name;
    }
    // Two failures that need no broken table: a manager with no configuration, and one whose
    // authorization cannot be created.
    auto none = makeManager(std::nullopt);
    EXPECT_FALSE(none->enableAuthPlugin());
    driver->failCreation(-60008);
    EXPECT_FALSE(makeManager()->enableAuthPlugin());
}

TEST_F(AuthManagerRightsTest, AFailedAdminRightWriteIsReported) {
    // Only the write of this one right is made to fail, so the error line has to name it and
    // enabling as a whole has to return false.
    driver->failCall(AuthorizationServicesHooks::Call::rightSet, -60005, "system.install.software");
    EXPECT_FALSE(makeManager()->enableAuthPlugin());
    EXPECT_EQ(lines("error").back(), "Authorization: Error setting right with name system.install.software");
}

TEST_F(AuthManagerRightsTest, RemovalBefore13_3RestoresTheDefaults) {
    osVersion = {13, 2, 0};
    auto manager = makeManager();
    ASSERT_TRUE(manager->enableAuthPlugin());
    // The caller supplies the authorization for the removal, built here from the same
    // configuration the rights were enabled with.
    Authorization authorization(configuration());
    manager->removeAuthPluginRights(&authorization);
    EXPECT_EQ(lines("debug").back(), "AuthManager: Successfully restored original Authorization DB");

    // The comparison is with an empty definition, not with none: the read worked and found no such
    // right. This holds for the rule and for the admin right that enabling had created.
    EXPECT_EQ(Authorization::getRightDefinition("quillmark-rule"), Definition{});
    EXPECT_EQ(right("system.install.software").at("mechanisms"),
              AuthorizationValue(AuthorizationArray{"builtin:authenticate"}));
    EXPECT_EQ(right("system.privilege.taskport"), (Definition{{"class", "allow"}}));
    EXPECT_EQ(Authorization::getRightDefinition("com.apple.desktopservices"), Definition{});
    EXPECT_FALSE(manager->isAuthPluginEnabled());
    EXPECT_FALSE(fs::exists(shellLog()));
}

TEST_F(AuthManagerRightsTest, RemovalFrom13_3ResetsTheDatabaseOnceAndWaits) {
    auto manager = makeManager();
    ASSERT_TRUE(manager->enableAuthPlugin());
    Authorization authorization(configuration());
    manager->removeAuthPluginRights(&authorization);
    // The log is appended to, so exactly one line means exactly one reset.
    EXPECT_EQ(read(shellLog()), "security authorizationdb reset\n");
    // The reset has finished by the time the call returns.
    EXPECT_EQ(right("system.install.software").at("mechanisms"),
              AuthorizationValue(AuthorizationArray{"builtin:authenticate"}));
    EXPECT_EQ(lines("debug").back(), "AuthManager: Successfully restored original Authorization DB");
}

TEST_F(AuthManagerRightsTest, RemovalWithoutConfigurationGoesStraightToTheRestore) {
    struct Case {
        QMOperatingSystemVersion version;
        std::string shell;
    };
    // The same removal is run on both sides of 13.3: below it the shell must stay unused, from it
    // on the reset must run even though there is no configuration to work from.
    const Case cases[] = {{{13, 2, 0}, ""}, {{13, 3, 0}, "security authorizationdb reset\n"}};
    for (const auto& c : cases) {
        // The log outlives a case, so a command noted in an earlier one would otherwise be counted
        // again.
        fs::remove(shellLog());
        osVersion = c.version;
        auto manager = makeManager(std::nullopt);
        const int writes = driver->writes();
        manager->removeAuthPluginRights(nullptr);
        // With no configuration and no authorization there is no right to take out one by one, so
        // the driver must see no write.
        EXPECT_EQ(driver->writes(), writes);
        EXPECT_EQ(read(shellLog()), c.shell);
    }
}

TEST_F(AuthManagerRightsTest, RemovalLeavesRightsThatDoNotGoThroughThePluginAlone) {
    // A version below 13.3 keeps the reset command out of the picture, so the write count alone
    // tells whether removal touched anything.
    osVersion = {13, 0, 0};
    auto manager = makeManager();
    Authorization authorization(configuration());
    manager->removeAuthPluginRights(&authorization);
    // Nothing was enabled, so the rights still hold their defaults and removal has to recognise
    // that they are not the plug-in's.
    EXPECT_EQ(driver->writes(), 0);
}

TEST_F(AuthManagerRightsTest, AFailingResetIsReported) {
    AuthManager manager(R"(exit 3)",
                        [] {
                            return QMOperatingSystemVersion{14, 0, 0};
                        },
                        {}, "admins", defaults);
    manager.resetAuthorizationDatabase();
    EXPECT_EQ(lines("error").back(), "AuthManager: Cannot restore default rights. 127");
    // Without a shell the command cannot even start. The error keeps the same beginning but must
    // end differently from the 127 of a shell that ran and failed.
    fs::remove(systemPath("/bin/zsh"));
    manager.resetAuthorizationDatabase();
    // Finding the prefix at position 0 means that the line starts with it.
    EXPECT_EQ(lines("error").back().rfind("AuthManager: Cannot restore default rights. ", 0), 0u);
    EXPECT_NE(lines("error").back(), "AuthManager: Cannot restore default rights. 127");
}

TEST_F(AuthManagerRightsTest, DisablingEverythingRemovesTheRights) {
    auto manager = makeManager();
    ASSERT_TRUE(manager->enableAuthPlugin());
    // No authorization is passed in here, so the removal has to work from the configuration the
    // manager holds.
    manager->disableAllElevationComponents();
    EXPECT_FALSE(manager->isAuthPluginEnabled());
    EXPECT_EQ(read(shellLog()), "security authorizationdb reset\n");
    EXPECT_EQ(lines("info").back(), "AuthManager: All elevation components are disabled");
}

}  // namespace
}  // namespace qm::auth_manager_rights_tests
