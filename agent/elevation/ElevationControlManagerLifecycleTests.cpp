/*
 * Runs elevation control's set-up and upkeep against a simulated computer: the PAM and sudoers
 * files and the keychain lie under a test root, and the accounts live in memory. The fixture
 * writes the system's files first, then makes one auth manager that the managers of a test share,
 * so what one manager put in place is there for the next. Wrappers around the keychain and the
 * account directory note password and account writes in a common journal before passing them on.
 * The tests compare that journal, the log lines and the resulting files, rights and accounts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "agent/core/Products.h"
#include "agent/elevation/ElevationControlManager.h"
#include "agent/elevation/testing/ElevationTestbed.h"
#include "agent/stores/ProductsPersistentStorage.h"
#include "platform/identity/InMemoryAccountDirectory.h"
#include "platform/root/SystemPath.h"
#include "platform/security/authorization/testing/AuthorizationDatabaseDriver.h"
#include "platform/security/keychain/Keychain.h"
#include "shared/base/GlobalConfig.h"
#include "shared/elevation/AuthManager.h"
#include "shared/elevation/KeychainManager.h"
#include "shared/files/HashUtils.h"
#include "shared/foundation/QMPasswordGenerator.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::AuthorizationDatabaseDriver;

const std::string kAccount = "Quillmark";

// One journal for the keychain's and the directory's writes, so that a test
// sees which came first.
class Journal {
  public:
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    // Repeats of one entry in a row count once.
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> result = entries_;
        // std::unique joins only neighbours: two keychain writes before a directory create become
        // one entry, while a keychain write after it would stay as an entry of its own. A save may
        // try both update and add, and a test should not depend on which.
        result.erase(std::unique(result.begin(), result.end()), result.end());
        return result;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

// Forwards each call to the wrapped keychain and notes adds and updates first, so an attempt that
// fails is in the journal too. Reads and deletions pass without an entry.
class RecordingKeychain final : public Keychain {
  public:
    RecordingKeychain(std::shared_ptr<Keychain> keychain, std::shared_ptr<Journal> journal)
        : keychain_(std::move(keychain)), journal_(std::move(journal)) {}
    OSStatus copyMatching(const SecItemQuery& query, SecMatchLimit limit, bool returnData,
                          std::vector<SecItemResult>& results) override {
        return keychain_->copyMatching(query, limit, returnData, results);
    }
    // An item is written by an update or an add, whichever finds its way.
    OSStatus add(const SecItemQuery& item, std::span<const uint8_t> data) override {
        journal_->add("keychain write");
        return keychain_->add(item, data);
    }
    OSStatus update(const SecItemQuery& query, std::span<const uint8_t> data) override {
        journal_->add("keychain write");
        return keychain_->update(query, data);
    }
    OSStatus deleteItems(const SecItemQuery& query) override { return keychain_->deleteItems(query); }

  private:
    const std::shared_ptr<Keychain> keychain_;
    const std::shared_ptr<Journal> journal_;
};

// Notes account creation, deletion and both ways of setting a password. Changes of admin
// membership are forwarded without an entry, so the expected write lists below do not name them.
class RecordingDirectory final : public AccountDirectory {
  public:
    RecordingDirectory(std::shared_ptr<InMemoryAccountDirectory> directory, std::shared_ptr<Journal> journal)
        : directory_(std::move(directory)), journal_(std::move(journal)) {}
    std::vector<UserRecord> usersNamed(const std::string& name) const override {
        return directory_->usersNamed(name);
    }
    std::vector<UserRecord> usersWithUniqueID(const std::string& uniqueID) const override {
        return directory_->usersWithUniqueID(uniqueID);
    }
    std::optional<GroupRecord> adminGroup() const override { return directory_->adminGroup(); }
    void createUser(const std::string& name, const UserAttributes& attributes) override {
        journal_->add("directory create " + name);
        directory_->createUser(name, attributes);
    }
    void deleteUser(const UserRecord& record) override {
        journal_->add("directory delete");
        directory_->deleteUser(record);
    }
    void setPassword(const UserRecord& record, const std::string& password) override {
        journal_->add("directory set password");
        directory_->setPassword(record, password);
    }
    void changePassword(const UserRecord& record, const std::string& oldPassword,
                        const std::string& newPassword) override {
        journal_->add("directory change password");
        directory_->changePassword(record, oldPassword, newPassword);
    }
    void addAdminMember(const UserRecord& record) override { directory_->addAdminMember(record); }
    void removeAdminMember(const UserRecord& record) override { directory_->removeAdminMember(record); }
    std::vector<UserIdentity> allUserIdentities() const override { return directory_->allUserIdentities(); }
    std::optional<GroupIdentity> adminGroupIdentity() const override {
        return directory_->adminGroupIdentity();
    }
    bool isMemberOfGroup(const UserIdentity& user, const GroupIdentity& group) const override {
        return directory_->isMemberOfGroup(user, group);
    }
    std::string groupsFolder() const override { return directory_->groupsFolder(); }
    std::string adminGroupFile() const override { return directory_->adminGroupFile(); }

  private:
    // The concrete in-memory type is shared with the fixture, which calls it directly to seed
    // accounts, provoke failures and compare passwords; those calls bypass the journal.
    const std::shared_ptr<InMemoryAccountDirectory> directory_;
    const std::shared_ptr<Journal> journal_;
};

void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A configuration of one rule of the product's own and two rights.
ElevationConfiguration configuration(std::int64_t version = 1) {
    ElevationConfiguration c;
    // The one field that varies: configuration(2) differs from configuration() in nothing else,
    // which lets a test tell which of the two the auth manager holds.
    c.version = version;
    c.rules = {{1, "quillmark-rule"}, {2, "authenticate-admin"}};
    c.rights = {{1, "system.preferences"}, {2, "system.privilege.taskport"}};
    c.delegatesMap = {{1, {1}}, {2, {1, 2}}};
    c.quillMarkRuleDefinitions = {
        {1,
         R"({"class":"evaluate-mechanisms","mechanisms":["QuillmarkAuthPlugin:invoke"],"shared":true,"tries":1})"}};
    return c;
}

// The computer as elevation control finds it: the system's rights, the
// shipped plug-in and PAM module, the PAM and sudoers files, sudo, a
// keychain under the root and the in-memory account directory, with the
// keychain's and the directory's writes in one journal.
class ElevationControlLifecycleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        bed.loadDatabase();
        AuthorizationDictionary rights{
            {"authenticate-admin", AuthorizationDictionary{{"class", "user"}, {"group", "admin"}}},
            {"is-root", AuthorizationDictionary{{"class", "user"}, {"group", "wheel"}}},
            {"system.preferences",
             AuthorizationDictionary{{"class", "rule"}, {"rule", AuthorizationArray{"is-root"}}}},
            {"system.privilege.taskport", AuthorizationDictionary{{"class", "allow"}}},
        };
        for (const char* name : {"system.privilege.admin", "com.apple.ServiceManagement.blesshelper",
                                 "system.install.software", "system.install.app-store-software.standard-user",
                                 "system.install.apple-software.standard-user"})
            rights[name] = AuthorizationDictionary{{"class", "evaluate-mechanisms"},
                                                   {"mechanisms", AuthorizationArray{"builtin:authenticate"}},
                                                   {"shared", false}};
        AuthorizationDatabaseDriver::writeDefaultRights(rights);
        // The system's shell, for the auth manager's reset of the rights
        // database.
        write(systemPath("/bin/zsh"),
              std::string("#!/bin/sh\n[ \"$2\" = 'security authorizationdb reset' ] && exec '") +
                  QM_AUTHORIZATIONDB_RESET + "' authorizationdb reset\nexit 127\n");
        // std::ofstream creates a file without execute permission, and the script has to be run.
        // It answers only when its second argument is exactly the reset command and otherwise
        // exits with 127.
        fs::permissions(systemPath("/bin/zsh"), fs::perms::owner_all);

        const std::string plugin = systemPath(GlobalConfig::authPluginSourcePath());
        write(plugin + "/Contents/Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
              "<string>QuillmarkAuthPlugin</string></dict></plist>");
        write(plugin + "/Contents/MacOS/QuillmarkAuthPlugin", "plug-in");
        write(systemPath(GlobalConfig::authModuleSourcePath()), "pam module");
        write(systemPath(AuthManager::kSudoPamPath),
              "# sudo: auth account password session\nauth include sudo_local\n");
        write(systemPath(AuthManager::kSudoersPath), "root ALL=(ALL) ALL\n");
        write(systemPath("/Library/User Pictures/Animals/Cat.heic"), "picture");
        // sudo has to exist before a manager is made, because its digests are taken at
        // construction and used for the policy question from then on.
        bed.writeSudo();
        // The digests are taken from the shipped files here, so the plug-in's executable and the
        // PAM module have to be written first; an empty result must not be dereferenced.
        authManager = std::make_shared<AuthManager>(
            AuthManager::kResetCommand, AuthManager::defaultOSVersion,
            AuthManager::ComponentDigests{
                *HashUtils::sha256(systemPath(GlobalConfig::authPluginSourcePath()) +
                                   "/Contents/MacOS/QuillmarkAuthPlugin"),
                *HashUtils::sha256(systemPath(GlobalConfig::authModuleSourcePath()))},
            "admin", bed.defaults);

        bed.database->productsStorage()->setProducts(products(true));
    }

    static Products products(bool elevation) {
        Products p;
        p.elevation = elevation;
        return p;
    }

    // Each call makes a new manager, but the keychain and the auth manager are the fixture's, so a
    // configuration or routed right left by an earlier manager is still there for the next one.
    std::shared_ptr<ElevationControlManager> makeManager() {
        auto c = bed.collaborators();
        c.keychain = keychain;
        c.authManager = authManager;
        auto manager = std::make_shared<ElevationControlManager>(std::move(c));
        manager->setDelegate(bed.elevationDelegate);
        return manager;
    }
    // Elevation mode is switched on before start, so that sudo elevation is enabled without a
    // policy for sudo and the manager counts as running. With the module off the same steps end
    // with the components disabled.
    std::shared_ptr<ElevationControlManager> runningManager() {
        auto manager = makeManager();
        manager->setElevationConfiguration(configuration());
        manager->isElevateAlwaysEnabled.store(true);
        manager->start();
        return manager;
    }

    // Reads the two files themselves rather than asking the auth manager whether sudo elevation is
    // enabled; one entry without the other does not count as on.
    bool sudoElevationOn() const {
        return AuthManager::pamConfigContainsEntry(systemPath(AuthManager::kSudoPamPath)) &&
               AuthManager::configContains(systemPath(AuthManager::kSudoersPath), AuthManager::kSudoersLine);
    }
    std::optional<std::string> storedPassword() { return keychain->loadUserData(kAccount); }
    std::vector<std::string> lines(OSLogType level) const { return bed.log.messages(level); }

    // Members are initialised in the order written here, and later ones use earlier ones: the
    // keychain needs the root and the journal, the hooks need the driver, and the scoped directory
    // needs both the directory and the journal. Moving one above what it uses would read a member
    // not yet constructed.
    test::ElevationTestbed bed;
    std::shared_ptr<AuthorizationDatabaseDriver> driver = std::make_shared<AuthorizationDatabaseDriver>();
    ScopedAuthorizationServicesHooks hooks{driver};
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<InMemoryAccountDirectory> directory = std::make_shared<InMemoryAccountDirectory>();
    ScopedAccountDirectory scopedDirectory{std::make_shared<RecordingDirectory>(directory, journal)};
    std::shared_ptr<KeychainManager> keychain = std::make_shared<KeychainManager>(
        std::make_shared<RecordingKeychain>(
            std::make_shared<FileKeychain>((bed.root.path() / "keychain").string()), journal),
        [](OSLogType, const std::string&) {});
    // Made once the shipped components it compares against are written.
    std::shared_ptr<AuthManager> authManager;
};

TEST_F(ElevationControlLifecycleTest, StartPutsEverythingInPlaceAndASecondStartOnlyLogs) {
    const auto manager = runningManager();
    ASSERT_TRUE(manager->isElevationControlRunning());
    EXPECT_TRUE(authManager->isAuthPluginEnabled());
    EXPECT_TRUE(sudoElevationOn());
    EXPECT_EQ(authManager->elevationConfiguration(), configuration());
    const auto password = bed.session->qmAdminPassword();
    ASSERT_TRUE(password);
    EXPECT_EQ(password->size(), 30u);
    EXPECT_TRUE(QMPasswordGenerator::isPasswordMeetCompliancyRequirements(*password));
    EXPECT_EQ(storedPassword(), password);
    EXPECT_TRUE(directory->passwordMatches(kAccount, *password));

    // Even a new configuration waits for the components to be missing.
    manager->setElevationConfiguration(configuration(2));
    // From here an empty journal shows that the second start wrote neither a password nor an
    // account.
    journal->clear();
    // The count marks where the second start's lines begin; what follows it, at whatever level,
    // must be the one line.
    const auto before = bed.log.all().size();
    manager->start();
    const auto after = bed.log.all();
    EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(before), after.end()),
              (std::vector<std::string>{"ElevationControlManager: Elevation Control is already running."}));
    // Still version 1: isElevationControlRunning judged the held configuration, and start returned
    // before comparing it with version 2.
    EXPECT_EQ(authManager->elevationConfiguration(), configuration());
    EXPECT_TRUE(journal->entries().empty());
}

TEST_F(ElevationControlLifecycleTest, StartStopsAtAMissingAccountOrConfiguration) {
    struct Case {
        std::string name;
        bool directoryFails;
        bool hasConfiguration;
        std::string error;
    };
    // The order matters, as the account directory is shared: the second case creates the account,
    // and a refused creation after it would no longer stop start.
    const Case cases[] = {
        {"no account", true, true,
         "ElevationControlManager: Unable to start. Quillmark user is not created."},
        {"no configuration", false, false, "ElevationControlManager: No elevation configuration provided"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty optional takes back the refusal set by the case before, so the second case gets
        // its account and goes on to the configuration check.
        directory->fail(InMemoryAccountDirectory::Operation::createUser,
                        c.directoryFails ? std::optional<std::string>("refused") : std::nullopt);
        const auto manager = makeManager();
        if (c.hasConfiguration) manager->setElevationConfiguration(configuration());
        manager->start();
        EXPECT_EQ(lines(OSLogType::error).back(), c.error);
        // Both stops come before the auth manager is given a configuration, so it still holds none
        // after either case.
        EXPECT_FALSE(authManager->elevationConfiguration());
        EXPECT_FALSE(authManager->isAuthPluginEnabled());
    }
}

// A silent uninstall routes the administrator rights to the plug-in. When
// the uninstall then fails, the rights the elevation module had not routed
// there go back to the system's, and those it had stay with the plug-in.
TEST_F(ElevationControlLifecycleTest, AFailedUninstallLeavesTheRightsRoutedAsBeforeIt) {
    for (const bool moduleOn : {false, true}) {
        SCOPED_TRACE(moduleOn ? "module on" : "module off");
        bed.database->productsStorage()->setProducts(products(moduleOn));
        // In the second pass the auth manager already holds an equal configuration from the first
        // one, so start skips the exchange and goes straight to updateAuthComponents.
        const auto manager = runningManager();
        ASSERT_EQ(authManager->isAuthPluginEnabled(), moduleOn);

        // With the module off, start has still handed the configuration over before disabling the
        // components, so takeBackUninstallRouting finds one to work with. With it on, the rights
        // are already routed and the call changes nothing.
        const bool routed = manager->routeRightsForUninstall();
        EXPECT_EQ(routed, !moduleOn);
        EXPECT_TRUE(authManager->isAuthPluginEnabled());
        // Taking back is tied to a true result. Without that condition the module's own routing
        // would be removed in the second pass.
        if (routed) manager->takeBackUninstallRouting();
        EXPECT_EQ(authManager->isAuthPluginEnabled(), moduleOn);
        // Sudo elevation is on in the second pass because runningManager sets elevation mode;
        // neither routing nor taking back may alter it.
        EXPECT_EQ(sudoElevationOn(), moduleOn);
    }
}

TEST_F(ElevationControlLifecycleTest, WithTheModuleOffEverythingIsDisabledEvenInElevationMode) {
    const auto manager = runningManager();
    ASSERT_TRUE(manager->isElevationControlRunning());
    // The first pass stores a switched-off module. The second stores nothing and repeats the call,
    // so disabling has to hold up on components that are already disabled.
    for (const auto stored : {std::optional<Products>(products(false)), std::optional<Products>()}) {
        if (stored) bed.database->productsStorage()->setProducts(*stored);
        manager->updateAuthComponents();
        EXPECT_FALSE(authManager->isAuthPluginEnabled());
        EXPECT_FALSE(sudoElevationOn());
        EXPECT_FALSE(manager->isElevationControlRunning());
    }
}

TEST_F(ElevationControlLifecycleTest, SudoElevationFollowsElevationModeOrTheElevationStatusOfSudosPolicy) {
    using Rule = test::ElevationTestbed::ElevationRule;
    struct Case {
        std::string name;
        bool elevationMode;
        std::optional<Rule> sudoPolicy;
        bool policyElevates;
        bool sudoElevation;
    };
    const auto sudo = [](QMPolicyActionIdStr action, QMElevationStatus status) {
        return Rule{"/usr/bin/sudo", action, status};
    };
    // The two expected values differ only in the first two cases, where elevation mode turns sudo
    // elevation on although the policies do not. The first five cases expect it on and the last
    // two off, so the switch is also seen going back.
    const Case cases[] = {
        {"elevation mode over a deny", true, sudo(QMPolicyActionIdStr::deny, QMElevationStatus::doNotElevate),
         false, true},
        {"elevation mode without a policy", true, std::nullopt, false, true},
        {"allowElevation", false, sudo(QMPolicyActionIdStr::permit, QMElevationStatus::allowElevation), true,
         true},
        {"elevateSilently", false, sudo(QMPolicyActionIdStr::permit, QMElevationStatus::elevateSilently),
         true, true},
        {"the status decides, not the action", false,
         sudo(QMPolicyActionIdStr::deny, QMElevationStatus::allowElevation), true, true},
        {"doNotElevate", false, sudo(QMPolicyActionIdStr::permit, QMElevationStatus::doNotElevate), false,
         false},
        {"no policy", false, std::nullopt, false, false},
    };
    auto manager = makeManager();
    manager->setElevationConfiguration(configuration());
    manager->start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.sudoPolicy)
            bed.setElevationPolicies({*c.sudoPolicy});
        else
            bed.setElevationPolicies({});
        // updateAuthComponents reads the flag when it is called, so the flag and the policies have
        // to be set before it. isSudoElevationAllowedByPolicy does not look at the flag.
        manager->isElevateAlwaysEnabled.store(c.elevationMode);
        EXPECT_EQ(manager->isSudoElevationAllowedByPolicy(), c.policyElevates);
        manager->updateAuthComponents();
        EXPECT_EQ(sudoElevationOn(), c.sudoElevation);
        EXPECT_TRUE(authManager->isAuthPluginEnabled());
    }
    // Nothing of the policy question is reported.
    EXPECT_TRUE(bed.elevationDelegate->audited().empty());
}

TEST_F(ElevationControlLifecycleTest, TheProductAccountKeepsAKnownCompliantPasswordKeychainFirst) {
    struct Case {
        std::string name;
        bool accountExists;
        std::optional<std::string> held;
        std::vector<std::string> writes;
        std::vector<std::string> info;
        bool passwordReplaced;
    };
    const std::string compliant = QMPasswordGenerator::generateRandomPassword(30);
    const std::string weak = "password";
    // The weak case follows the change path: the new password goes to the keychain, then to the
    // account. With none held the old password is unknown, so the account is deleted and created
    // anew; deletion comes before the keychain write, but creation still comes after it.
    const Case cases[] = {
        {"compliant held password", true, compliant, {}, {}, false},
        {"weak held password",
         true,
         weak,
         {"keychain write", "directory change password"},
         {"Agent: Quillmark user password has been changed."},
         true},
        {"no held password",
         true,
         std::nullopt,
         {"directory delete", "keychain write", "directory create Quillmark", "directory set password"},
         {"Agent: Quillmark user exists but password cannot be retrieved. Recreating user...",
          "Agent: Creating new Quillmark user..."},
         true},
        {"no account",
         false,
         std::nullopt,
         {"keychain write", "directory create Quillmark", "directory set password"},
         {"Agent: Creating new Quillmark user..."},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The directory, keychain and log are shared between the cases, so the account is rebuilt
        // and the log length noted before each call.
        for (const auto& user : directory->usersNamed(kAccount)) directory->deleteUser(user);
        if (c.accountExists) directory->addUser(kAccount, UserAttributes{}, c.held.value_or("unknown"));
        bed.session->setQmAdminPassword(c.held);
        journal->clear();
        const auto infoBefore = lines(OSLogType::info).size();

        makeManager()->createProductUserIfNeeded();

        EXPECT_EQ(journal->entries(), c.writes);
        const auto info = lines(OSLogType::info);
        EXPECT_EQ(
            std::vector<std::string>(info.begin() + static_cast<std::ptrdiff_t>(infoBefore), info.end()),
            c.info);
        const auto password = bed.session->qmAdminPassword();
        ASSERT_TRUE(password);
        EXPECT_EQ(*password != c.held.value_or(""), c.passwordReplaced);
        EXPECT_EQ(password->size(), 30u);
        EXPECT_TRUE(directory->passwordMatches(kAccount, *password));
        EXPECT_EQ(directory->usersNamed(kAccount).size(), 1u);
        // With the compliant password nothing is written to the keychain, so only a replaced
        // password can be expected there.
        if (c.passwordReplaced) {
            EXPECT_EQ(storedPassword(), password);
        }
    }
    // One across the four cases: the line belongs to the compliant password, and the other three
    // take other paths.
    EXPECT_EQ(std::ranges::count(lines(OSLogType::debug),
                                 "Agent: Quillmark user is already created. Skip creating new user..."),
              1);
    // The password never reaches a line, the manager's or its helpers'.
    const std::string password = *bed.session->qmAdminPassword();
    for (const auto& line : bed.log.all()) EXPECT_EQ(line.find(password), std::string::npos) << line;
    for (const auto& line : bed.logger->lines())
        EXPECT_EQ(line.message.find(password), std::string::npos) << line.message;
}

TEST_F(ElevationControlLifecycleTest, ComponentsAreInstalledUnlessThisReleasesAreInPlace) {
    const auto manager = makeManager();
    // A first install from the shipped files, without start or a configuration, stores version 1;
    // the cases then change just that version while the components stay current.
    ASSERT_TRUE(manager->installAuthComponents());
    ASSERT_TRUE(authManager->isAuthPluginCurrent());
    ASSERT_TRUE(authManager->isAuthModuleCurrent());
    ASSERT_EQ(bed.settings->authRightsVersion(), 1);

    struct Case {
        std::string name;
        std::optional<std::int64_t> version;
        bool installs;
    };
    const Case cases[] = {
        {"version 1 and current", 1, false},
        {"no version although current", std::nullopt, true},
        {"another version", 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bed.settings->setAuthRightsVersion(c.version);
        const auto infoBefore = lines(OSLogType::info).size();
        EXPECT_TRUE(manager->installAuthComponents());
        const auto info = lines(OSLogType::info);
        // The count is compared first because a skip line left by an earlier case could still be
        // the last one.
        const bool skipped =
            info.size() > infoBefore &&
            info.back() == "ElevationControlManager: All auth components is already installed";
        EXPECT_EQ(skipped, !c.installs);
        // An install brings the stored version back to 1, whether it was missing or 2; a skip
        // leaves it as it was set.
        EXPECT_EQ(bed.settings->authRightsVersion(), c.installs ? std::optional<std::int64_t>(1) : c.version);
    }

    fs::remove_all(systemPath(GlobalConfig::authModuleSourcePath()));
    // A missing version sends the call past the early return, so that the install itself runs into
    // the missing PAM module.
    bed.settings->setAuthRightsVersion(std::nullopt);
    EXPECT_FALSE(manager->installAuthComponents());
    EXPECT_EQ(
        lines(OSLogType::error).back(),
        "ElevationControlManager: Unable to install Elevation Control. Some components is unavailable.");
}

}  // namespace
}  // namespace qm
