/*
 * Exercises the rights calls against a database kept under a temporary system root, so nothing
 * outlives a test. The fixture writes a defaults file with three known rights before each test
 * body, and the database takes its first contents from that file. Tests write and read through the
 * calls, then compare the outcome with the stored rows and delegates, which the driver reads
 * directly. The reset tests rewrite or remove the defaults file first and then look at which
 * rights survive. The same driver is installed as the hooks, so it sees the calls and can make
 * chosen ones fail.
 */
#include "platform/security/authorization/AuthorizationServices.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/root/SystemLog.h"
#include "platform/security/authorization/testing/AuthorizationDatabaseDriver.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

using test::AuthorizationDatabaseDriver;
using Call = AuthorizationServicesHooks::Call;

class AuthorizationServicesTest : public ::testing::Test {
  protected:
    // The rights refer to one another: system.privilege.admin names both others, and is-root names
    // authenticate-admin. Seeding therefore has to cope with a rule-class right that is itself a
    // delegate of another.
    void SetUp() override {
        AuthorizationDatabaseDriver::writeDefaultRights({
            {"authenticate-admin",
             AuthorizationDictionary{
                 {"class", "user"}, {"group", "admin"}, {"timeout", 0}, {"shared", true}}},
            {"is-root",
             AuthorizationDictionary{{"class", "rule"}, {"rule", AuthorizationArray{"authenticate-admin"}}}},
            {"system.privilege.admin",
             AuthorizationDictionary{{"class", "rule"},
                                     {"rule", AuthorizationArray{"is-root", "authenticate-admin"}},
                                     {"k-of-n", 1}}},
        });
    }

    // The status is checked here, with the right's name in the failure message, so a caller
    // interested only in the status can drop the returned definition. The expected value 0 is
    // errAuthorizationSuccess.
    static std::optional<AuthorizationDictionary> get(const std::string& name, OSStatus expected = 0) {
        std::optional<AuthorizationDictionary> definition;
        EXPECT_EQ(AuthorizationRightGet(name.c_str(), &definition), expected) << name;
        return definition;
    }
    // Hands the status back unchecked, because some tests expect the write to fail.
    OSStatus set(const std::string& name, const AuthorizationDictionary& definition) {
        return AuthorizationRightSet(authorization->authorizationRef(), name.c_str(), definition, "", nullptr,
                                     nullptr);
    }

    // A default rights file whose "rights" dictionary holds `entries` as XML.
    static void writeRightsFile(const std::string& entries) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file, so a reset on the next line reads it whole. Truncating discards the rights
        // that SetUp wrote.
        std::ofstream(defaultRightsPath(), std::ios::binary | std::ios::trunc)
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
               "version=\"1.0\"><dict><key>rights</key><dict>"
            << entries << "</dict></dict></plist>\n";
    }

    // The declaration order of these members matters. The root comes first so that the others are
    // made, and later destroyed, while it is in place; the driver must exist before the hooks that
    // take it; and the authorization comes last, so that its creation already passes through the
    // hooks.
    test::TemporarySystemRoot root;
    std::shared_ptr<AuthorizationDatabaseDriver> driver = std::make_shared<AuthorizationDatabaseDriver>();
    ScopedAuthorizationServicesHooks hooks{driver};
    std::shared_ptr<SFAuthorization> authorization = SFAuthorization::authorization();
};

TEST_F(AuthorizationServicesTest, AFreshDatabaseIsSeededFromTheDefaultRights) {
    EXPECT_EQ(
        get("authenticate-admin"),
        (AuthorizationDictionary{{"class", "user"}, {"group", "admin"}, {"timeout", 0}, {"shared", true}}));
    EXPECT_EQ(get("system.privilege.admin"),
              (AuthorizationDictionary{{"class", "rule"},
                                       {"rule", AuthorizationArray{"is-root", "authenticate-admin"}},
                                       {"k-of-n", 1}}));
    // A denied read must also leave the optional empty, not holding a blank definition.
    EXPECT_EQ(get("no.such.right", errAuthorizationDenied), std::nullopt);

    // Reads the stored form instead of the rebuilt one. The number beside each delegate is its
    // position in the "rule" list, counted from 0: is-root is 0 and authenticate-admin is 1.
    // Losing it would lose the order of the list.
    const auto row = AuthorizationDatabaseDriver::rule("system.privilege.admin").value();
    EXPECT_EQ(row.ruleClass, 2);
    EXPECT_EQ(AuthorizationDatabaseDriver::delegatesOf("system.privilege.admin"),
              (std::vector<std::pair<std::string, std::int64_t>>{{"is-root", 0}, {"authenticate-admin", 1}}));
}

TEST_F(AuthorizationServicesTest, DefinitionsRoundTripWithBooleansApartFromIntegers) {
    // Booleans and integers of the same truth value sit side by side, true with 1 at the top and
    // false with 0 one level down, so a type lost at either depth makes the comparison of the
    // whole dictionary fail.
    const AuthorizationDictionary definition{
        {"class", "evaluate-mechanisms"},
        {"mechanisms", AuthorizationArray{"a:b", "builtin:c,privileged"}},
        {"shared", true},
        {"tries", 1},
        {"version", std::int64_t{-3}},
        {"nested", AuthorizationDictionary{{"flag", false}, {"zero", 0}}},
    };
    EXPECT_EQ(set("com.example.right", definition), errAuthorizationSuccess);
    EXPECT_EQ(get("com.example.right"), definition);
    // The two sides hold different alternatives of the variant, bool and int64, and variants with
    // different alternatives are unequal whatever they contain.
    EXPECT_NE(get("com.example.right")->at("shared"), AuthorizationValue(1));
}

TEST_F(AuthorizationServicesTest, ARuleClassRightIsStoredAsDelegatesAndAnUnknownRuleChangesNothing) {
    EXPECT_EQ(
        set("custom", {{"class", "rule"}, {"rule", AuthorizationArray{"authenticate-admin", "is-root"}}}), 0);
    // The list is in the reverse order of the seeded right's, so positions must come from the
    // definition passed in and not from the order in which the rules were created.
    EXPECT_EQ(AuthorizationDatabaseDriver::delegatesOf("custom"),
              (std::vector<std::pair<std::string, std::int64_t>>{{"authenticate-admin", 0}, {"is-root", 1}}));

    // Taken over the delegates of the whole database, so a stray change to another right would
    // show up too.
    const auto before = AuthorizationDatabaseDriver::delegates();
    // The rule that exists comes first and the missing one second. A write that replaced delegates
    // as it went would already have put is-root at position 0 before failing, and the comparison
    // with the snapshot would catch it.
    EXPECT_NE(set("custom", {{"class", "rule"}, {"rule", AuthorizationArray{"is-root", "missing-rule"}}}), 0);
    EXPECT_EQ(AuthorizationDatabaseDriver::delegates(), before);
    EXPECT_EQ(get("custom")->at("rule"),
              (AuthorizationValue(AuthorizationArray{"authenticate-admin", "is-root"})));
}

TEST_F(AuthorizationServicesTest, RemovingAndResettingARight) {
    EXPECT_EQ(AuthorizationRightRemove(authorization->authorizationRef(), "system.privilege.admin"), 0);
    get("system.privilege.admin", errAuthorizationDenied);
    // The reset has to work in both directions: bring back the default right removed above and
    // drop this one, which the defaults do not name.
    EXPECT_EQ(set("extra", {{"class", "allow"}}), 0);

    EXPECT_TRUE(resetAuthorizationDatabase());
    get("extra", errAuthorizationDenied);
    EXPECT_EQ(get("system.privilege.admin")->at("rule"),
              (AuthorizationValue(AuthorizationArray{"is-root", "authenticate-admin"})));
}

// One value the reader did not know (a data or a date) in any right made the
// whole rights dictionary unreadable, and the reset emptied the database:
// every right then answered errAuthorizationDenied.
TEST_F(AuthorizationServicesTest, AnUnreadableValueInOneRightLosesOnlyThatRight) {
    // Both definitions differ from those of SetUp: is-root becomes a "user" right for the group
    // wheel, and system.privilege.admin keeps a single delegate. Reading them back proves that the
    // reset took its values from the new file and did not merely leave the old rows alone.
    const std::string good =
        "<key>is-root</key><dict><key>class</key><string>user</string><key>group</key>"
        "<string>wheel</string></dict>"
        "<key>system.privilege.admin</key><dict><key>class</key><string>rule</string><key>rule</key>"
        "<array><string>is-root</string></array></dict>";
    // The first two put an unsupported value inside a right's dictionary; the third puts one where
    // the dictionary itself belongs, which the reader meets one level higher.
    const std::pair<const char*, std::string> oddRights[] = {
        {"data", "<key>odd</key><dict><key>blob</key><data>AAEC</data></dict>"},
        {"date", "<key>odd</key><dict><key>since</key><date>2020-01-01T00:00:00Z</date></dict>"},
        {"data as the whole right", "<key>odd</key><data>AAEC</data>"},
    };
    for (const auto& [name, odd] : oddRights) {
        SCOPED_TRACE(name);
        writeRightsFile(good + odd);
        // Set again on each pass, since the reset of the pass before has removed it.
        EXPECT_EQ(set("extra", {{"class", "allow"}}), 0);
        // The capture is in force only around the reset, so the count below covers the reset's own
        // lines and not those of the reads that follow.
        const auto log = std::make_shared<SystemLogCapture>();
        {
            ScopedSystemLog scopedLog(log);
            EXPECT_TRUE(resetAuthorizationDatabase());
        }
        EXPECT_EQ(get("is-root"), (AuthorizationDictionary{{"class", "user"}, {"group", "wheel"}}));
        EXPECT_EQ(get("system.privilege.admin")->at("rule"),
                  (AuthorizationValue(AuthorizationArray{"is-root"})));
        get("odd", errAuthorizationDenied);
        get("extra", errAuthorizationDenied);
        const auto entries = log->entries();
        // Stops the test on a mismatch, because the next line indexes the first entry. One line is
        // expected for the one lost right, none for the good ones.
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_NE(entries[0].text.find("\"odd\""), std::string::npos) << entries[0].text;
    }
}

// A default rights file with no readable right would leave a database that
// denies everything: the reset fails instead and changes nothing.
TEST_F(AuthorizationServicesTest, ADefaultRightsFileWithoutAReadableRightFailsTheResetAndKeepsTheDatabase) {
    // A right the defaults do not name shows whether the failed reset touched the database: had it
    // rewritten anything, this one would be gone.
    EXPECT_EQ(set("extra", {{"class", "allow"}}), 0);
    // The nullopt body stands for a missing file, which the loop brings about by removing it; the
    // other cases write a file that parses but yields no right.
    const std::pair<const char*, std::optional<std::string>> files[] = {
        {"only unreadable rights", "<key>odd</key><dict><key>blob</key><data>AAEC</data></dict>"},
        {"no rights at all", ""},
        {"no file", std::nullopt},
    };
    for (const auto& [name, body] : files) {
        SCOPED_TRACE(name);
        if (body)
            writeRightsFile(*body);
        else
            std::filesystem::remove(defaultRightsPath());
        EXPECT_FALSE(resetAuthorizationDatabase());
        EXPECT_EQ(get("extra"), (AuthorizationDictionary{{"class", "allow"}}));
        EXPECT_EQ(get("system.privilege.admin")->at("k-of-n"), AuthorizationValue(1));
    }
}

TEST_F(AuthorizationServicesTest, TheDriverCountsWritesAndFailsChosenCalls) {
    EXPECT_EQ(set("a", {{"class", "allow"}}), 0);
    EXPECT_EQ(AuthorizationRightRemove(authorization->authorizationRef(), "a"), 0);
    // The set and the removal each count as a write, and the list of written rights gets one name
    // per write, hence "a" twice.
    EXPECT_EQ(driver->writes(), 2);
    EXPECT_EQ(driver->writtenRights(), (std::vector<std::string>{"a", "a"}));

    // Given a name, the failure applies to that right alone, so the set of "c" still succeeds. The
    // rightGet failure below is given no name and hits "c", although that right exists.
    driver->failCall(Call::rightSet, -60001, "b");
    EXPECT_EQ(set("b", {{"class", "allow"}}), -60001);
    EXPECT_EQ(set("c", {{"class", "allow"}}), 0);
    driver->failCall(Call::rightGet, -60008);
    get("c", -60008);
    // Affects new authorizations; the fixture's own was made before this point.
    driver->failCreation(-60008);
    EXPECT_EQ(SFAuthorization::authorization(), nullptr);
}

}  // namespace
}  // namespace qm
