/*
 * Checks UserInfoHelper against an in-memory account directory that the fixture installs as the
 * current one. Each test starts with two administrators, one of them hidden, and an ordinary user,
 * then adds accounts, changes the admin group or makes a chosen query fail. The static functions
 * look the directory up on each call, so such a change shows in the very next question.
 */
#include "shared/base/UserInfoHelper.h"

#include <gtest/gtest.h>

#include "platform/identity/InMemoryAccountDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

using Operation = InMemoryAccountDirectory::Operation;

class UserInfoHelperTest : public ::testing::Test {
  protected:
    // The order of adding matters: the tests expect alice, Quillmark, bob from the user list. Bob
    // is the only one outside the admin group.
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
    // Declared after the directory it installs, so it is destroyed first.
    ScopedAccountDirectory scopedDirectory{directory};
};

TEST_F(UserInfoHelperTest, IsAdminMatchesThePosixNameThenTheFullNameExactly) {
    // "Bob Jones" is a full name that exists, so its false comes from the missing membership;
    // "ALICE" and "alice smith" differ from an administrator's names in letter case alone.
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

// A peer is known by its user id: the one account of that id names it and
// is an administrator by its own name. A user whose full name is an
// administrator's name is not one, and an id two accounts share names nobody.
TEST_F(UserInfoHelperTest, AUserIdIsItsOneAccountAndAnAdministratorByThatAccountsName) {
    const auto add = [&](const std::string& name, const std::string& id, const std::string& fullName) {
        UserAttributes attributes;
        attributes.uniqueID = id;
        attributes.fullName = fullName;
        directory->addUser(name, attributes);
    };
    add("dave", "601", "");
    // Mallory's full name is the POSIX name of an administrator, so 602 would pass if full names
    // were compared.
    add("mallory", "602", "dave");
    add("twin", "603", "");
    add("twin2", "603", "");
    // Twin is a member, so the false expected for 603 comes from the shared id and not from a
    // missing membership.
    directory->setAdminGroup(std::vector<std::string>{"dave", "twin"});
    const struct {
        uid_t uid;
        std::optional<std::string> name;
        bool administrator;
    } cases[] = {
        {601, "dave", true},
        {602, "mallory", false},
        {603, std::nullopt, false},
        {604, std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UserInfoHelper::nameOfUserId(c.uid), c.name) << c.uid;
        EXPECT_EQ(UserInfoHelper::isAdminUserId(c.uid), c.administrator) << c.uid;
    }
    EXPECT_TRUE(UserInfoHelper::isUserWithId("dave", 601));
    EXPECT_FALSE(UserInfoHelper::isUserWithId("dave", 602));
    // Two accounts of one name leave it unclear who that is.
    add("dup", "605", "");
    add("dup", "606", "");
    // One of the two records does have id 605; the answer is false because there are two.
    EXPECT_FALSE(UserInfoHelper::isUserWithId("dup", 605));
    // Id 601 gave "dave" and true above. With its query failing, the same id gives no name and
    // false, and no exception leaves the helper.
    directory->fail(Operation::usersWithUniqueID, "the directory cannot be read");
    EXPECT_EQ(UserInfoHelper::nameOfUserId(601), std::nullopt);
    EXPECT_FALSE(UserInfoHelper::isAdminUserId(601));
}

TEST_F(UserInfoHelperTest, HiddenUsersAreListedAndNoAdminGroupIsNoError) {
    std::vector<std::string> names;
    // The name is read without a check because every user of the fixture has a POSIX name.
    for (const auto& user : UserInfoHelper::getAllUsers()) names.push_back(*user.posixName);
    EXPECT_EQ(names, (std::vector<std::string>{"alice", "Quillmark", "bob"}));

    directory->setAdminGroup(std::nullopt);
    EXPECT_EQ(UserInfoHelper::getAdminGroup().has_value(), false);
    // Alice was an administrator until the group was removed; isAdmin() then answers false instead
    // of throwing.
    EXPECT_FALSE(UserInfoHelper::isAdmin("alice"));
}

TEST_F(UserInfoHelperTest, AnEmptyNameMatchedAnAdministratorWithoutAFullName) {
    directory->addUser("carol", {});
    directory->setAdminGroup(std::vector<std::string>{"carol"});
    // Carol has no full name, and an absent name is not equal to an empty one.
    EXPECT_FALSE(UserInfoHelper::isAdmin(""));
    EXPECT_TRUE(UserInfoHelper::isAdmin("carol"));
}

TEST_F(UserInfoHelperTest, QueryErrorsAreThrownWithTheirTexts) {
    // isAdmin() makes both queries, so one call serves all rows. The directory's own text,
    // "underlying", is expected in none of the results.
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
            // Reached only if nothing was thrown; the failure is recorded and the remaining rows
            // still run.
            ADD_FAILURE() << c.text;
        } catch (const UserInfoError& error) {
            EXPECT_EQ(error.errorCase(), c.expected);
            EXPECT_STREQ(error.what(), c.text);
        }
        // The failure is cleared before the next row. The users are queried before the group, so a
        // wrongResult left over from the second row would hide the third row's unknownError.
        directory->fail(c.operation, std::nullopt);
    }
    EXPECT_STREQ(UserInfoError(UserInfoError::Case::adminUserGroupNotFound).what(),
                 "Admin user group not found");
    // Only internalError shows the message it was given.
    EXPECT_STREQ(UserInfoError(UserInfoError::Case::internalError, "carried").what(), "carried");
}

TEST_F(UserInfoHelperTest, AdminUsernamesComeInUserOrderWithFullNamesWhenAsked) {
    // The full name follows its owner's POSIX name: the names are grouped by user, not by kind.
    EXPECT_EQ(UserInfoHelper::getAdminUsernames(true),
              (std::vector<std::string>{"alice", "Alice Smith", "Quillmark", "Quillmark Admin"}));
    EXPECT_EQ(UserInfoHelper::getAdminUsernames(false), (std::vector<std::string>{"alice", "Quillmark"}));
    directory->addUser("carol", {});  // no full name
    directory->setAdminGroup(std::vector<std::string>{"carol"});
    // A member without a full name adds one entry and no empty string.
    EXPECT_EQ(UserInfoHelper::getAdminUsernames(true), (std::vector<std::string>{"carol"}));

    directory->setAdminGroup(std::nullopt);
    try {
        UserInfoHelper::getAdminUsernames(true);
        // Ends the test at once when no exception came.
        FAIL() << "no error";
    } catch (const UserInfoError& error) {
        EXPECT_EQ(error.errorCase(), UserInfoError::Case::adminUserGroupNotFound);
        EXPECT_STREQ(error.what(), "Admin user group not found");
    }
    // The admin group is still absent here, but the users are queried first, so it is their
    // failure that is thrown.
    directory->fail(Operation::allUserIdentities, "down");
    EXPECT_THROW(UserInfoHelper::getAdminUsernames(false), UserInfoError);
}

}  // namespace
}  // namespace qm
