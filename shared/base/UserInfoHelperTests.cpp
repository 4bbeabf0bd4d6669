#include "shared/base/UserInfoHelper.h"

#include <gtest/gtest.h>

#include "platform/identity/InMemoryAccountDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

using Operation = InMemoryAccountDirectory::Operation;

class UserInfoHelperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UserAttributes alice;
        alice.fullName = "Alice Smith";
        directory->addUser("alice", alice);
        UserAttributes hidden;
        hidden.fullName = "Quillmark Admin";
        hidden.isHidden = "1";
        directory->addUser("Quillmark", hidden);
        UserAttributes bob;
        bob.fullName = "Bob Jones";
        directory->addUser("bob", bob);
        directory->setAdminGroup(std::vector<std::string>{"alice", "Quillmark"});
    }

    test::TemporarySystemRoot root;
    std::shared_ptr<InMemoryAccountDirectory> directory = std::make_shared<InMemoryAccountDirectory>();
    ScopedAccountDirectory scopedDirectory{directory};
};

TEST_F(UserInfoHelperTest, IsAdminMatchesThePosixNameThenTheFullNameExactly) {
    const struct {
        const char* name;
        bool isAdmin;
    } cases[] = {
        {"alice", true},     {"Alice Smith", true},     {"ALICE", false},  {"alice smith", false},
        {"Quillmark", true}, {"Quillmark Admin", true},  // hidden administrators count
        {"bob", false},      {"Bob Jones", false},      {"nobody", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(UserInfoHelper::isAdmin(c.name), c.isAdmin) << c.name;
}

TEST_F(UserInfoHelperTest, HiddenUsersAreListedAndNoAdminGroupIsNoError) {
    std::vector<std::string> names;
    for (const auto& user : UserInfoHelper::getAllUsers()) names.push_back(*user.posixName);
    EXPECT_EQ(names, (std::vector<std::string>{"alice", "Quillmark", "bob"}));

    directory->setAdminGroup(std::nullopt);
    EXPECT_EQ(UserInfoHelper::getAdminGroup().has_value(), false);
    EXPECT_FALSE(UserInfoHelper::isAdmin("alice"));
}

TEST_F(UserInfoHelperTest, AnEmptyNameMatchedAnAdministratorWithoutAFullName) {
    directory->addUser("carol", {});
    directory->setAdminGroup(std::vector<std::string>{"carol"});
    EXPECT_FALSE(UserInfoHelper::isAdmin(""));
    EXPECT_TRUE(UserInfoHelper::isAdmin("carol"));
}

TEST_F(UserInfoHelperTest, QueryErrorsAreThrownWithTheirTexts) {
    const struct {
        Operation operation;
        IdentityQueryError::Kind kind;
        UserInfoError::Case expected;
        const char* text;
    } cases[] = {
        {Operation::allUserIdentities, IdentityQueryError::Kind::queryFailed,
         UserInfoError::Case::unknownError, "Unknown error occured"},
        {Operation::allUserIdentities, IdentityQueryError::Kind::wrongResult,
         UserInfoError::Case::queryResultError, "Query returned wrong type"},
        {Operation::adminGroupIdentity, IdentityQueryError::Kind::queryFailed,
         UserInfoError::Case::unknownError, "Unknown error occured"},
    };
    for (const auto& c : cases) {
        directory->fail(c.operation, "underlying", c.kind);
        try {
            UserInfoHelper::isAdmin("alice");
            ADD_FAILURE() << c.text;
        } catch (const UserInfoError& error) {
            EXPECT_EQ(error.errorCase(), c.expected);
            EXPECT_STREQ(error.what(), c.text);
        }
        directory->fail(c.operation, std::nullopt);
    }
    EXPECT_STREQ(UserInfoError(UserInfoError::Case::adminUserGroupNotFound).what(),
                 "Admin user group not found");
    EXPECT_STREQ(UserInfoError(UserInfoError::Case::internalError, "carried").what(), "carried");
}

TEST_F(UserInfoHelperTest, AdminUsernamesComeInUserOrderWithFullNamesWhenAsked) {
    EXPECT_EQ(UserInfoHelper::getAdminUsernames(true),
              (std::vector<std::string>{"alice", "Alice Smith", "Quillmark", "Quillmark Admin"}));
    EXPECT_EQ(UserInfoHelper::getAdminUsernames(false), (std::vector<std::string>{"alice", "Quillmark"}));
    directory->addUser("carol", {});  // no full name
    directory->setAdminGroup(std::vector<std::string>{"carol"});
    EXPECT_EQ(UserInfoHelper::getAdminUsernames(true), (std::vector<std::string>{"carol"}));

    directory->setAdminGroup(std::nullopt);
    try {
        UserInfoHelper::getAdminUsernames(true);
        FAIL() << "no error";
    } catch (const UserInfoError& error) {
        EXPECT_EQ(error.errorCase(), UserInfoError::Case::adminUserGroupNotFound);
        EXPECT_STREQ(error.what(), "Admin user group not found");
    }
    directory->fail(Operation::allUserIdentities, "down");
    EXPECT_THROW(UserInfoHelper::getAdminUsernames(false), UserInfoError);
}

}  // namespace
}  // namespace qm
