#include "platform/security/authorization/AuthorizationServices.h"

#include <gtest/gtest.h>

#include "platform/security/authorization/testing/AuthorizationDatabaseDriver.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

using test::AuthorizationDatabaseDriver;
using Call = AuthorizationServicesHooks::Call;

class AuthorizationServicesTest : public ::testing::Test {
  protected:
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

    static std::optional<AuthorizationDictionary> get(const std::string& name, OSStatus expected = 0) {
        std::optional<AuthorizationDictionary> definition;
        EXPECT_EQ(AuthorizationRightGet(name.c_str(), &definition), expected) << name;
        return definition;
    }
    OSStatus set(const std::string& name, const AuthorizationDictionary& definition) {
        return AuthorizationRightSet(authorization->authorizationRef(), name.c_str(), definition, "", nullptr,
                                     nullptr);
    }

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
    EXPECT_EQ(get("no.such.right", errAuthorizationDenied), std::nullopt);

    const auto row = AuthorizationDatabaseDriver::rule("system.privilege.admin").value();
    EXPECT_EQ(row.ruleClass, 2);
    EXPECT_EQ(AuthorizationDatabaseDriver::delegatesOf("system.privilege.admin"),
              (std::vector<std::pair<std::string, std::int64_t>>{{"is-root", 0}, {"authenticate-admin", 1}}));
}

TEST_F(AuthorizationServicesTest, DefinitionsRoundTripWithBooleansApartFromIntegers) {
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
    EXPECT_NE(get("com.example.right")->at("shared"), AuthorizationValue(1));
}

TEST_F(AuthorizationServicesTest, ARuleClassRightIsStoredAsDelegatesAndAnUnknownRuleChangesNothing) {
    EXPECT_EQ(
        set("custom", {{"class", "rule"}, {"rule", AuthorizationArray{"authenticate-admin", "is-root"}}}), 0);
    EXPECT_EQ(AuthorizationDatabaseDriver::delegatesOf("custom"),
              (std::vector<std::pair<std::string, std::int64_t>>{{"authenticate-admin", 0}, {"is-root", 1}}));

    const auto before = AuthorizationDatabaseDriver::delegates();
    EXPECT_NE(set("custom", {{"class", "rule"}, {"rule", AuthorizationArray{"is-root", "missing-rule"}}}), 0);
    EXPECT_EQ(AuthorizationDatabaseDriver::delegates(), before);
    EXPECT_EQ(get("custom")->at("rule"),
              (AuthorizationValue(AuthorizationArray{"authenticate-admin", "is-root"})));
}

TEST_F(AuthorizationServicesTest, RemovingAndResettingARight) {
    EXPECT_EQ(AuthorizationRightRemove(authorization->authorizationRef(), "system.privilege.admin"), 0);
    get("system.privilege.admin", errAuthorizationDenied);
    EXPECT_EQ(set("extra", {{"class", "allow"}}), 0);

    EXPECT_TRUE(resetAuthorizationDatabase());
    get("extra", errAuthorizationDenied);
    EXPECT_EQ(get("system.privilege.admin")->at("rule"),
              (AuthorizationValue(AuthorizationArray{"is-root", "authenticate-admin"})));
}

TEST_F(AuthorizationServicesTest, TheDriverCountsWritesAndFailsChosenCalls) {
    EXPECT_EQ(set("a", {{"class", "allow"}}), 0);
    EXPECT_EQ(AuthorizationRightRemove(authorization->authorizationRef(), "a"), 0);
    EXPECT_EQ(driver->writes(), 2);
    EXPECT_EQ(driver->writtenRights(), (std::vector<std::string>{"a", "a"}));

    driver->failCall(Call::rightSet, -60001, "b");
    EXPECT_EQ(set("b", {{"class", "allow"}}), -60001);
    EXPECT_EQ(set("c", {{"class", "allow"}}), 0);
    driver->failCall(Call::rightGet, -60008);
    get("c", -60008);
    driver->failCreation(-60008);
    EXPECT_EQ(SFAuthorization::authorization(), nullptr);
}

}  // namespace
}  // namespace qm
