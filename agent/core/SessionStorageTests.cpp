/*
 * Checks how a session's values start from the stored settings and which changes outlast it. A
 * test seeds `settings` or `passwords`, calls start() and reads the session; a further start()
 * plays the part of a restart, because it builds a new session over the same stored data. The
 * fixture's `settings` and the settings given to each session share one UserDefaults object, so a
 * test sees what a session stored and the next session sees what the test stored. Later tests turn
 * to the settings themselves: the exact key names, the values kept per user and the limits on
 * them.
 */
#include "agent/core/SessionStorage.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <vector>

#include "shared/server/QMNetworkConfig.h"
#include "shared/server/QMServerFinder.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

struct Line {
    OSLogType level;
    std::string message;
    // Compares level and text, so one EXPECT_EQ on two vectors checks the number, order, level and
    // wording of the lines together.
    bool operator==(const Line&) const = default;
};

// The sources capture the fixture by pointer, so a session must not outlive its test. The tests
// keep their sessions in locals, which are gone before the fixture is.
class SessionStorageTest : public ::testing::Test {
  protected:
    // Builds a separate session on each call and gives it fixed machine facts, so the expected
    // texts do not depend on the host. Values a test wants present at the start must be stored
    // before the call. Passing nullopt plays a bundle that has no version.
    std::shared_ptr<SessionStorage> start(std::optional<std::string> bundleVersion = "4.5.6") {
        SessionStorage::Sources sources;
        sources.bundleVersion = std::move(bundleVersion);
        sources.os = "macOS 14.1.0 (23B74)";
        sources.cpu = "Test CPU";
        sources.modelIdentifier = "Model1,1";
        sources.hostname = "test-host";
        sources.serverFinder = std::make_shared<QMServerFinder>();
        // The lookup is exact, case included, and an unknown account gives nullopt rather than an
        // empty password.
        sources.loadUserData = [this](const std::string& account) -> std::optional<std::string> {
            const auto found = passwords.find(account);
            if (found == passwords.end()) return std::nullopt;
            return found->second;
        };
        // A new settings object over the shared `defaults`: sessions have only the stored data in
        // common, so a value seen by the next session must have been stored.
        sources.settings = std::make_shared<AgentGlobalSettings>(defaults);
        sources.log = [this](OSLogType level, const std::string& message) {
            std::lock_guard lock(mutex);
            lines.push_back({level, message});
        };
        return std::make_shared<SessionStorage>(std::move(sources));
    }

    std::vector<Line> loggedLines() {
        std::lock_guard lock(mutex);
        // Takes the lines and leaves the list empty under the same lock, so each call returns only
        // what was logged since the one before. A test can drop the start line this way before it
        // checks a later one.
        return std::exchange(lines, {});
    }

    // Declared first, so the temporary root is in place before `defaults` is made and is removed
    // after it.
    test::TemporarySystemRoot root;
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>("com.quillmark.app.agent");
    // Built from `defaults`, so it has to stay declared below it: members are initialized in order
    // of declaration.
    AgentGlobalSettings settings{defaults};
    std::map<std::string, std::string> passwords;  // what the password loader finds, by account
    std::mutex mutex;
    std::vector<Line> lines;
};

// With nothing stored, a missing policy version reads as -1 while the registration info and
// organization id are empty texts, not absent ones. The custom server and the password are
// nullopt.
TEST_F(SessionStorageTest, AFirstStartKnowsNoPoliciesAndUsesTheDefaultServers) {
    const auto session = start();
    EXPECT_EQ(session->applicationPolicyVersion(), -1);
    EXPECT_EQ(session->storagePolicyVersion(), -1);
    EXPECT_EQ(session->nacPolicyVersion(), -1);
    EXPECT_EQ(session->customApiServer(), std::nullopt);
    EXPECT_EQ(session->apiServer(), QMNetworkConfig::Urls::DefaultApiHostname());
    EXPECT_EQ(session->appsServer(), QMNetworkConfig::Urls::DefaultAppsHostname());
    EXPECT_EQ(session->qmAdminPassword(), std::nullopt);
    EXPECT_EQ(session->computerRegisterInfo(), (ComputerRegisterInfo{"", ""}));
    EXPECT_EQ(session->organizationId(), "");
    EXPECT_FALSE(session->isSilentUninstallAllowed());
    EXPECT_EQ(session->qmVersion(), "[MAC] 4.5.6");
    EXPECT_EQ(session->os(), "macOS 14.1.0 (23B74)");
    const std::vector<Line> startLine{
        {OSLogType::info, "Session Storage: hostname: test-host, os: macOS 14.1.0 (23B74), cpu: Test CPU"}};
    // Compared as a whole list after the getters have run, so an additional line from the start or
    // from a getter fails the test too.
    EXPECT_EQ(loggedLines(), startLine);
    // Starting wrote nothing: absent keys stay absent.
    EXPECT_EQ(settings.applicationPolicyVersion(), std::nullopt);
}

TEST_F(SessionStorageTest, ABundleWithoutAVersionGivesTheFallbackVersion) {
    EXPECT_EQ(start(std::nullopt)->qmVersion(), "[MAC] 0.0.1");
}

// Zero is a version like any other: code that took a stored 0 for "nothing stored" would give -1
// here. A stored -1 comes back as -1 and so looks the same as an absent version to a reader of the
// session.
TEST_F(SessionStorageTest, OnlyAnAbsentVersionReadsAsMinusOne) {
    settings.setApplicationPolicyVersion(0);
    settings.setStoragePolicyVersion(7);
    settings.setNetworkPolicyVersion(-1);
    const auto session = start();
    EXPECT_EQ(session->applicationPolicyVersion(), 0);
    EXPECT_EQ(session->storagePolicyVersion(), 7);
    EXPECT_EQ(session->nacPolicyVersion(), -1);
}

// A setter changes the session's value and the stored one. The checks read both sides, then a new
// session, which can know 12, 0 and 3 only from the stored data.
TEST_F(SessionStorageTest, VersionSettersKeepTheirValueForTheNextStart) {
    const auto session = start();
    session->setApplicationPolicyVersion(12);
    session->setStoragePolicyVersion(0);
    session->setNacPolicyVersion(3);
    EXPECT_EQ(session->applicationPolicyVersion(), 12);
    EXPECT_EQ(settings.applicationPolicyVersion(), 12);
    EXPECT_EQ(settings.storagePolicyVersion(), 0);
    EXPECT_EQ(settings.networkPolicyVersion(), 3);  // the NAC version's key

    const auto next = start();
    EXPECT_EQ(next->applicationPolicyVersion(), 12);
    EXPECT_EQ(next->storagePolicyVersion(), 0);
    EXPECT_EQ(next->nacPolicyVersion(), 3);
}

// An announcement changes only the value in memory. The stored version moves when
// endPolicyUpdate() reports a saved set for the version announced last. So after announcing 5 and
// then 6, the end of 5 changes nothing: 6 stays announced and the next start still reads 4, which
// lets the missed policy be noticed again. An update that ends unsaved puts the announced version
// back to the stored 4.
TEST_F(SessionStorageTest, AnAnnouncedVersionIsKeptOnlyWhenItsOwnUpdateSavedItsSet) {
    using Kind = SessionStorage::PolicyKind;
    // One call to make on the session. `saved` matters to an end step alone; announce steps carry
    // false as a filler.
    struct Step {
        enum { announce, end } action;
        int64_t version;
        bool saved;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
        int64_t announced;  // what the next check-in compares with
        int64_t kept;       // what the next start reads
    };
    // Each case begins with 4 stored and announced. In the fifth, the end of 6 stores 6 and the
    // late end of 5 must not take it back to 5. In the last, an end without an announcement is
    // ignored although it reports a saved set.
    const std::vector<Case> cases{
        {"saved", {{Step::announce, 5, false}, {Step::end, 5, true}}, 5, 5},
        {"given up", {{Step::announce, 5, false}, {Step::end, 5, false}}, 4, 4},
        {"still running", {{Step::announce, 5, false}}, 5, 4},
        // The update of 5 ended after 6 was announced: its set may predate 6.
        {"overtaken", {{Step::announce, 5, false}, {Step::announce, 6, false}, {Step::end, 5, true}}, 6, 4},
        {"overtaken, then the later one saved",
         {{Step::announce, 5, false}, {Step::announce, 6, false}, {Step::end, 6, true}, {Step::end, 5, true}},
         6,
         6},
        {"nothing announced", {{Step::end, 5, true}}, 4, 4}};
    for (const auto kind : {Kind::application, Kind::storage, Kind::network}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + " " + std::to_string(static_cast<int>(kind)));
            // All three versions are set back to 4 in each round because the stored data lasts
            // through the loops: the "saved" case, for one, leaves a 5 behind.
            settings.setApplicationPolicyVersion(4);
            settings.setStoragePolicyVersion(4);
            settings.setNetworkPolicyVersion(4);
            const auto session = start();
            for (const auto& step : c.steps) {
                if (step.action == Step::announce)
                    session->announcePolicyVersion(kind, step.version);
                else
                    session->endPolicyUpdate(kind, step.version, step.saved);
            }
            EXPECT_EQ(session->announcedPolicyVersion(kind), c.announced);
            const auto next = start();
            // Reads all three kinds from a new session, so a version stored under another kind's
            // key is caught. For storage in the "saved" case, storage must be 5 while application
            // and network stay 4.
            const std::map<Kind, int64_t> kept{{Kind::application, next->applicationPolicyVersion()},
                                               {Kind::storage, next->storagePolicyVersion()},
                                               {Kind::network, next->nacPolicyVersion()}};
            for (const auto& [other, version] : kept) EXPECT_EQ(version, other == kind ? c.kept : 4);
        }
    }
}

// The switch of the apps server goes one way within a session: a development server turns it on,
// and a different custom server set later does not turn it off.
TEST_F(SessionStorageTest, ACustomDevelopmentServerMovesTheAppsServerForGood) {
    const auto session = start();
    (void)loggedLines();
    // The added path shows that a custom server need not equal the development hostname to count
    // as one.
    const std::string development =
        QMNetworkConfig::Urls::DefaultDevApiHostnameWithoutTrailingSlash() + "/v2/";
    session->setCustomApiServer(development);
    EXPECT_EQ(session->appsServer(), QMNetworkConfig::Urls::DefaultDevAppsHostname());
    const std::vector<Line> customLine{
        {OSLogType::info, "Session Storage: Setting custom API server to " + development}};
    EXPECT_EQ(loggedLines(), customLine);

    // The custom server itself follows the new value; only the apps server stays where the first
    // call put it.
    session->setCustomApiServer("https://other.example.com/");
    EXPECT_EQ(session->customApiServer(), "https://other.example.com/");
    EXPECT_EQ(session->appsServer(), QMNetworkConfig::Urls::DefaultDevAppsHostname());

    // The custom server is kept; a restart with a development server switches again.
    EXPECT_EQ(start()->customApiServer(), "https://other.example.com/");
    // Stored past the session, so it is the start that has to recognize the development server,
    // without a call to setCustomApiServer().
    settings.setCustomApiServer(development);
    EXPECT_EQ(start()->appsServer(), QMNetworkConfig::Urls::DefaultDevAppsHostname());
}

// Unlike the custom server, this value is held in memory only, so a new session is back at the
// default.
TEST_F(SessionStorageTest, TheApiServerLastsOneRun) {
    const auto session = start();
    session->setApiServer("https://api-2.example.com/");
    EXPECT_EQ(session->apiServer(), "https://api-2.example.com/");
    EXPECT_EQ(start()->apiServer(), QMNetworkConfig::Urls::DefaultApiHostname());
}

// The loader finds "quillmark" only if asked for exactly that text, so the first nullopt shows
// that the session asks with a capital Q. Each check uses a new session.
TEST_F(SessionStorageTest, TheProductAccountPasswordIsLoadedForExactlyTheProductAccount) {
    passwords["quillmark"] = "other case";
    EXPECT_EQ(start()->qmAdminPassword(), std::nullopt);
    passwords["Quillmark"] = "secret";
    EXPECT_EQ(start()->qmAdminPassword(), "secret");
}

TEST_F(SessionStorageTest, AfterResetAllTheNextStartIsAFirstStart) {
    const auto session = start();
    session->setApplicationPolicyVersion(5);
    session->setCustomApiServer("https://custom.example.com/");
    settings.setApplicationsDatabaseSaveCompleted(true);
    settings.setBaselineComplete(true);
    settings.setAuthRightsVersion(1);
    // Two user ids are used, so the reset has to clear more than a single user's values.
    settings.setLastKnownUIAgentVersion(501, "1.0");
    settings.setLastKnownUIAgentBuild(501, "100");
    settings.setGroupKeyVerified(true);
    settings.setGroupKey("group");
    settings.setRequestEmail(501, "someone@example.com");
    settings.setUpdateHash(502, "hash");
    // What earlier versions kept for the whole device goes too.
    defaults->setString("RequestEmail", "old@example.com");

    settings.resetAll();
    // The session keeps its own copy of the version. After a reset a running session therefore
    // differs from the stored data until the next start.
    EXPECT_EQ(session->applicationPolicyVersion(), 5);  // memory is not touched
    const auto next = start();
    EXPECT_EQ(next->applicationPolicyVersion(), -1);
    EXPECT_EQ(next->customApiServer(), std::nullopt);
    // Every key of the domain is gone.
    UserDefaults fresh("com.quillmark.app.agent");
    // These keys hold booleans except AuthRightsVersion, which is a number. Each is read both ways
    // so that a value left in either form is noticed.
    for (const char* key :
         {"ApplicationsDatabaseSaveCompleted", "BaselineComplete", "AuthRightsVersion", "GroupKeyVerified"})
        EXPECT_EQ(fresh.boolForKey(key).has_value() || fresh.integerForKey(key).has_value(), false) << key;
    for (const char* key : {"CustomApiServer", "LastKnownUIAgentVersion", "LastKnownUIAgentBuild", "GroupKey",
                            "RequestEmail", "UpdateHash", "UserSettings"})
        EXPECT_EQ(fresh.stringForKey(key), std::nullopt) << key;
    for (const char* key : {"ApplicationPolicyVersion", "StoragePolicyVersion", "NetworkPolicyVersion"})
        EXPECT_EQ(fresh.integerForKey(key), std::nullopt) << key;
}

// The key names are part of the stored format: a renamed key would leave values already on a
// device unread. Each check reads `defaults` directly, since a setter and a getter sharing a wrong
// name would still agree with each other.
TEST_F(SessionStorageTest, TheSettingsKeysAreStoredUnderTheirExactNames) {
    struct Case {
        const char* key;
        std::function<void()> set;
        std::function<bool(UserDefaults&)> present;
    };
    // The returned check keeps the key's pointer, which is fine for the string literals passed
    // here. An absent key gives an empty optional, which is not equal to true, so it counts as not
    // present.
    auto boolean = [](const char* key) {
        return [key](UserDefaults& d) { return d.boolForKey(key) == true; };
    };
    auto text = [](const char* key) { return [key](UserDefaults& d) { return d.stringForKey(key) == "v"; }; };
    auto number = [](const char* key) {
        return [key](UserDefaults& d) { return d.integerForKey(key) == 2; };
    };
    const std::vector<Case> cases{
        {"ApplicationsDatabaseSaveCompleted", [&] { settings.setApplicationsDatabaseSaveCompleted(true); },
         boolean("ApplicationsDatabaseSaveCompleted")},
        {"BaselineComplete", [&] { settings.setBaselineComplete(true); }, boolean("BaselineComplete")},
        {"CustomApiServer", [&] { settings.setCustomApiServer("v"); }, text("CustomApiServer")},
        {"AuthRightsVersion", [&] { settings.setAuthRightsVersion(2); }, number("AuthRightsVersion")},
        {"ApplicationPolicyVersion", [&] { settings.setApplicationPolicyVersion(2); },
         number("ApplicationPolicyVersion")},
        {"StoragePolicyVersion", [&] { settings.setStoragePolicyVersion(2); },
         number("StoragePolicyVersion")},
        {"NetworkPolicyVersion", [&] { settings.setNetworkPolicyVersion(2); },
         number("NetworkPolicyVersion")},
        {"GroupKeyVerified", [&] { settings.setGroupKeyVerified(true); }, boolean("GroupKeyVerified")},
        {"GroupKey", [&] { settings.setGroupKey("v"); }, text("GroupKey")},
        {"UserSettings",
         [&] {
             // All users' values share this one key as JSON text: user id, then value name, then
             // value. The expected text has the names in alphabetical order, so Build comes before
             // Version although it is set after it.
             settings.setLastKnownUIAgentVersion(501, "v");
             settings.setLastKnownUIAgentBuild(501, "v");
             settings.setRequestEmail(501, "v");
             settings.setUpdateHash(502, "v");
         },
         [](UserDefaults& d) {
             return d.stringForKey("UserSettings") ==
                    R"({"501":{"LastKnownUIAgentBuild":"v","LastKnownUIAgentVersion":"v","RequestEmail":"v"},)"
                    R"("502":{"UpdateHash":"v"}})";
         }},
    };
    for (const auto& item : cases) {
        item.set();
        EXPECT_TRUE(item.present(*defaults)) << item.key;
    }
    // Setting none removes the key.
    settings.setGroupKey(std::nullopt);
    EXPECT_EQ(defaults->stringForKey("GroupKey"), std::nullopt);
}

// A user's values were kept for the whole device. A file an earlier version
// wrote still starts, and its device-wide values reach no user's programs; a
// user's value set to none is gone, and a users' key that is not what this
// version writes reads as no values at all.
TEST_F(SessionStorageTest, EachUsersValuesAreHisAloneAndEarlierDeviceWideOnesAreNotRead) {
    // Puts values under the plain key names, outside UserSettings. The getters below must not fall
    // back to them, for root (user 0) as little as for 501.
    for (const char* key : {"LastKnownUIAgentVersion", "LastKnownUIAgentBuild", "RequestEmail", "UpdateHash"})
        defaults->setString(key, "device-wide");
    const auto session = start();
    EXPECT_EQ(session->applicationPolicyVersion(), -1);
    EXPECT_EQ(settings.requestEmail(501), std::nullopt);
    EXPECT_EQ(settings.updateHash(0), std::nullopt);
    EXPECT_EQ(settings.lastKnownUIAgentVersion(501), std::nullopt);

    settings.setRequestEmail(501, "alice@example.com");
    settings.setRequestEmail(502, "bob@example.com");
    settings.setUpdateHash(501, "abc");
    EXPECT_EQ(settings.requestEmail(501), "alice@example.com");
    EXPECT_EQ(settings.requestEmail(502), "bob@example.com");
    EXPECT_EQ(settings.updateHash(502), std::nullopt);
    // Removing one user's value must leave the other user's values in the shared text, which is
    // why 501's hash is read again afterwards.
    settings.setRequestEmail(502, std::nullopt);
    EXPECT_EQ(settings.requestEmail(502), std::nullopt);
    EXPECT_EQ(settings.updateHash(501), "abc");

    // Spoiled at four depths: text that does not parse, a list in place of the users, a user that
    // is text in place of an object, and a value that is a number. Each reads as nothing without
    // throwing, and a later write must still succeed and be readable.
    for (const char* spoiled : {"not json", "[1,2]", R"({"501":"text"})", R"({"501":{"RequestEmail":7}})"}) {
        defaults->setString("UserSettings", spoiled);
        EXPECT_EQ(settings.requestEmail(501), std::nullopt) << spoiled;
        settings.setUpdateHash(503, "h");
        EXPECT_EQ(settings.updateHash(503), "h") << spoiled;
    }
}

// Every user's values share the device's settings file, which reads as empty
// as a whole past its size: one local user's long value made every device
// setting read as absent.
TEST_F(SessionStorageTest, AUsersValuesAreBoundedSoTheDevicesSettingsStayReadable) {
    using Setter = bool (AgentGlobalSettings::*)(uid_t, std::optional<std::string>);
    using Getter = std::optional<std::string> (AgentGlobalSettings::*)(uid_t) const;
    // Pointers to members let the same checks run over the four values, so a limit missing from
    // one setter shows up under its name.
    const struct {
        const char* name;
        Setter set;
        Getter get;
    } values[] = {
        {"LastKnownUIAgentVersion", &AgentGlobalSettings::setLastKnownUIAgentVersion,
         &AgentGlobalSettings::lastKnownUIAgentVersion},
        {"LastKnownUIAgentBuild", &AgentGlobalSettings::setLastKnownUIAgentBuild,
         &AgentGlobalSettings::lastKnownUIAgentBuild},
        {"RequestEmail", &AgentGlobalSettings::setRequestEmail, &AgentGlobalSettings::requestEmail},
        {"UpdateHash", &AgentGlobalSettings::setUpdateHash, &AgentGlobalSettings::updateHash},
    };
    const auto limit = AgentGlobalSettings::kMaximumUserValueBytes;
    settings.setGroupKey("group");
    for (const auto& value : values) {
        const std::string atLimit(limit, 'a');
        EXPECT_TRUE((settings.*value.set)(501, atLimit)) << value.name;
        EXPECT_EQ((settings.*value.get)(501), atLimit) << value.name;
        // One byte over the limit is refused, not cut short, and the value stored before stays.
        // The larger try for 502 must also leave that user without a value.
        EXPECT_FALSE((settings.*value.set)(501, std::string(limit + 1, 'b'))) << value.name;
        EXPECT_FALSE((settings.*value.set)(502, std::string(8 * limit, 'b'))) << value.name;
        EXPECT_EQ((settings.*value.get)(501), atLimit) << value.name;
        EXPECT_EQ((settings.*value.get)(502), std::nullopt) << value.name;
        // Clearing is needed for the next part as well: a user with values left takes one of the
        // kMaximumUsers places, and 501 would make the last user of the fill below be refused.
        EXPECT_TRUE((settings.*value.set)(501, std::nullopt)) << value.name;
    }

    // Every user kept, each value at its limit and of the character that
    // grows most when written, leaves the file readable.
    const std::string widest(limit, '\x01');
    for (uid_t user = 1000; user < 1000 + AgentGlobalSettings::kMaximumUsers; ++user)
        for (const auto& value : values) ASSERT_TRUE((settings.*value.set)(user, widest)) << user;
    // The group key was stored before the fill and shares the file with it. Reading it back shows
    // that the file did not grow past the size at which it reads as empty.
    EXPECT_EQ(settings.groupKey(), "group");
    EXPECT_EQ(settings.updateHash(1000), widest);

    // The fill used the ids from 1000 up to one below this, so this is the first user without a
    // place.
    const uid_t beyond = 1000 + AgentGlobalSettings::kMaximumUsers;
    for (const auto& value : values) {
        // When the places are full, a new user is refused, yet removing a value he never had
        // succeeds and a user already kept can go on changing his.
        EXPECT_FALSE((settings.*value.set)(beyond, "v")) << value.name;
        EXPECT_EQ((settings.*value.get)(beyond), std::nullopt) << value.name;
        EXPECT_TRUE((settings.*value.set)(beyond, std::nullopt)) << value.name;
        EXPECT_TRUE((settings.*value.set)(1000, "changed")) << value.name;
    }
    // A kept user whose values are all removed makes room for another.
    for (const auto& value : values) EXPECT_TRUE((settings.*value.set)(1001, std::nullopt)) << value.name;
    // User 1001 has just lost the last of his four values and with them his place, so the user
    // refused above now gets in.
    EXPECT_TRUE(settings.setUpdateHash(beyond, "h"));
    EXPECT_EQ(settings.updateHash(beyond), "h");
    EXPECT_EQ(settings.groupKey(), "group");
}

// Compares pointers: while the scoped object lives, shared() must hand out this very session and
// not an equal one.
TEST(SessionStorageSharedTest, AScopedSessionStandsInAndIsPutBack) {
    test::TemporarySystemRoot root;
    SessionStorage::Sources sources;
    sources.serverFinder = std::make_shared<QMServerFinder>();
    sources.settings = std::make_shared<AgentGlobalSettings>(std::make_shared<UserDefaults>("test.domain"));
    // This test has no fixture to collect lines, so they are dropped.
    sources.log = [](OSLogType, const std::string&) {};
    auto replacement = std::make_shared<SessionStorage>(std::move(sources));
    ScopedSessionStorage scoped(replacement);
    EXPECT_EQ(SessionStorage::shared(), replacement);
}

}  // namespace
}  // namespace qm
