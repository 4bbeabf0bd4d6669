/*
 * Checks account creation, deletion, admin membership and password changes in SystemUserManager
 * against an in-memory account directory and a temporary file tree. The fixture installs its
 * logger and directory for the length of one test, and the manager's static calls reach them
 * without being handed either. A test seeds records, pictures or scripted failures, calls the
 * manager, then compares the return value, the records left behind and the logged lines. Messages
 * are compared whole, so rewording one in the manager breaks tests here.
 */
#include "shared/elevation/SystemUserManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/identity/InMemoryAccountDirectory.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::system_user_manager_tests {
namespace {

namespace fs = std::filesystem;
using Operation = InMemoryAccountDirectory::Operation;

// Fills in only what the lookups and the deletion need; every other attribute keeps its default.
// Without a second argument the record names no home directory.
UserAttributes withUID(const std::string& uid, const std::string& home = {}) {
    UserAttributes attributes;
    attributes.uniqueID = uid;
    attributes.homeDirectory = home;
    return attributes;
}

// Member order matters: logger and directory are declared before the scoped objects built from
// them, so they exist when those are constructed and the scoped objects are destroyed first. Each
// test gets a fresh fixture, so neither records nor log lines carry over from one test to the
// next.
class SystemUserManagerTest : public ::testing::Test {
  protected:
    void addPicture(const std::string& relative) {
        const fs::path path = root.path() / "Library/User Pictures" / relative;
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of the statement, so the file is complete on disk
        // before the manager looks for it.
        std::ofstream(path) << "picture";
    }
    std::vector<std::string> lines(const std::string& level) const { return logger->messages(level); }
    // Takes value() unchecked, so it is only for tests in which the admin group exists, not after
    // setAdminGroup(std::nullopt).
    std::vector<std::string> adminMembers() const { return directory->adminGroup().value().members; }

    test::TemporarySystemRoot root;
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<InMemoryAccountDirectory> directory = std::make_shared<InMemoryAccountDirectory>();
    ScopedAccountDirectory scopedDirectory{directory};
};

TEST_F(SystemUserManagerTest, TheFirstFreeUIDFrom501) {
    EXPECT_EQ(SystemUserManager::findAvailableUID(), "501");
    directory->addUser("a", withUID("501"));
    directory->addUser("b", withUID("502"));
    // 501 and 502 are taken and 504 leaves a gap, so the answer must be 503; taking the highest
    // UID plus one would give 505.
    directory->addUser("c", withUID("504"));
    EXPECT_EQ(SystemUserManager::findAvailableUID(), "503");
    EXPECT_EQ(lines("debug").back(), "UserManager: Found available uid for QM user 503");

    directory->fail(Operation::usersWithUniqueID, "Connection lost");
    EXPECT_EQ(SystemUserManager::findAvailableUID(), std::nullopt);
    // Comparing the whole list also proves that the failure is logged exactly once.
    EXPECT_EQ(lines("error"),
              (std::vector<std::string>{
                  "UserManager: Cannot determine available UID for Quillmark user. Connection lost"}));
}

TEST_F(SystemUserManagerTest, TheProductAccountIsCreatedHiddenWithItsAttributesPasswordAndMembership) {
    addPicture("Animals/Cat.heic");
    // The hidden file must not be chosen, and Flowers comes after Animals, which leaves Cat.heic
    // as the one expected picture.
    addPicture("Animals/.hidden.heic");
    addPicture("Flowers/Rose.heic");
    directory->addUser("taken", withUID("501"));

    EXPECT_TRUE(SystemUserManager::createUser("Quillmark", "pa55-word", true));
    const auto created = directory->usersNamed("Quillmark");
    ASSERT_EQ(created.size(), 1u);
    const auto picture = (root.path() / "Library/User Pictures/Animals/Cat.heic").string();
    // The braces fill UserAttributes by position, so a field added in its middle shifts these
    // values. The UID is 502 because the record "taken" holds 501, and the "1" comes from the
    // third argument of createUser, as the "0" for the second account below shows.
    EXPECT_EQ(created[0].attributes, (UserAttributes{"Quillmark Admin", "/Users/Quillmark", "/bin/zsh", "502",
                                                     "20", "", "1", picture}));
    EXPECT_TRUE(directory->passwordMatches("Quillmark", "pa55-word"));
    EXPECT_EQ(adminMembers(), (std::vector<std::string>{"Quillmark"}));
    EXPECT_EQ(lines("info"), (std::vector<std::string>{"UserManager: Successfully created Quillmark user"}));

    EXPECT_TRUE(SystemUserManager::createUser("Other", "pw", false));
    EXPECT_EQ(directory->usersNamed("Other").at(0).attributes.isHidden, "0");
}

// Only tests put pictures under "/Library/User Pictures": anywhere else the
// product account was never created, and elevation control never started.
TEST_F(SystemUserManagerTest, TheProductAccountIsCreatedWithoutAPictureWhereTheLibraryHoldsNone) {
    // No library, an empty one, and a first folder with hidden files only.
    for (const auto prepare :
         {+[](const fs::path&) {}, +[](const fs::path& library) { fs::create_directories(library); },
          +[](const fs::path& library) {
              // Folder A holds nothing but a hidden file, and the visible picture in B does not
              // make up for it: the account is still expected without a picture.
              fs::create_directories(library / "A");
              std::ofstream(library / "A/.only-hidden") << "x";
              fs::create_directories(library / "B");
              std::ofstream(library / "B/visible.png") << "x";
          }}) {
        // The three preparations work on the same root one after another, so their order counts:
        // the first needs the library to be absent still. The unary plus turns the lambdas into
        // function pointers of one type, which the braced list needs.
        prepare(root.path() / "Library/User Pictures");
        // Counts the line instead of looking at the last one, because the success line follows it.
        // The log grows across the rounds, hence the comparison with the count taken before.
        const auto withoutPicture = [&] {
            const auto info = lines("info");
            return std::count(info.begin(), info.end(),
                              "UserManager: Creating Quillmark user without a picture");
        };
        const auto before = withoutPicture();
        EXPECT_TRUE(SystemUserManager::createUser("Quillmark", "pw", true));
        const auto created = directory->usersNamed("Quillmark");
        ASSERT_EQ(created.size(), 1u);
        EXPECT_EQ(created[0].attributes, (UserAttributes{"Quillmark Admin", "/Users/Quillmark", "/bin/zsh",
                                                         "501", "20", "", "1", ""}));
        EXPECT_TRUE(directory->passwordMatches("Quillmark", "pw"));
        EXPECT_EQ(adminMembers(), (std::vector<std::string>{"Quillmark"}));
        EXPECT_EQ(withoutPicture(), before + 1);
        EXPECT_EQ(lines("info").back(), "UserManager: Successfully created Quillmark user");
        // Clears the way for the next round, which again expects a single record with UID 501.
        EXPECT_TRUE(SystemUserManager::deleteUser("Quillmark"));
    }
}

// A refused password undoes the creation: no record stays, and the admin group is still empty.
TEST_F(SystemUserManagerTest, CreateUserTakesTheRecordAwayWhenThePasswordCannotBeSet) {
    addPicture("Animals/Cat.heic");
    directory->fail(Operation::setPassword, "Password rejected by policy");
    EXPECT_FALSE(SystemUserManager::createUser("Quillmark", "pa55-word", true));
    EXPECT_TRUE(directory->users().empty());
    EXPECT_TRUE(adminMembers().empty());
    EXPECT_EQ(lines("error"),
              (std::vector<std::string>{
                  "UserManager: Cannot set password for Quillmark user. Password rejected by policy"}));
    // Searches all recorded lines, not just the errors, so the password may not show up at another
    // level either.
    for (const auto& line : logger->lines()) EXPECT_EQ(line.message.find("pa55-word"), std::string::npos);
}

// Unlike a refused password, a failure in the group step keeps the new record, so a false from
// createUser does not mean that no account exists.
TEST_F(SystemUserManagerTest, TheGroupStepFailingLeavesTheRecord) {
    addPicture("Animals/Cat.heic");
    directory->setAdminGroup(std::nullopt);
    EXPECT_FALSE(SystemUserManager::createUser("Quillmark", "pw", true));
    EXPECT_EQ(directory->usersNamed("Quillmark").size(), 1u);
    EXPECT_EQ(lines("error").back(),
              "UserManager: Cannot set Quillmark user as Admin. Admin group not found");

    // An empty list is a group without members, whereas std::nullopt is no group; the failure now
    // comes from adding the member.
    directory->setAdminGroup(std::vector<std::string>{});
    directory->fail(Operation::addAdminMember, "Not permitted");
    EXPECT_FALSE(SystemUserManager::createUser("Second", "pw", true));
    EXPECT_EQ(lines("error").back(), "UserManager: Cannot set Second user as Admin. Not permitted");
}

TEST_F(SystemUserManagerTest, DeletionOfNoneOneOrTwoRecords) {
    // Deleting an absent user counts as success, so a repeated deletion does no harm.
    EXPECT_TRUE(SystemUserManager::deleteUser("Quillmark"));
    EXPECT_EQ(lines("info").back(), "UserManager: User Quillmark is not found. Skipping deletion...");

    directory->addUser("twin", withUID("600"));
    directory->addUser("twin", withUID("601"));
    EXPECT_FALSE(SystemUserManager::deleteUser("twin"));
    // With two records of one name the manager must not pick one, so both stay.
    EXPECT_EQ(directory->usersNamed("twin").size(), 2u);
    EXPECT_EQ(
        lines("error").back(),
        "UserManager: Multiple users found for name twin. Cannot determine which one should be deleted...");

    const auto home = root.path() / "Users/Quillmark";
    // The subfolder makes the home non-empty, so its removal has to be recursive.
    fs::create_directories(home / "Library");
    // The record holds the path as the system would see it; the manager resolves it below the
    // temporary root.
    directory->addUser("Quillmark", withUID("501", "/Users/Quillmark"));
    directory->setAdminGroup(std::vector<std::string>{"Quillmark"});
    EXPECT_TRUE(SystemUserManager::deleteUser("Quillmark"));
    EXPECT_TRUE(directory->usersNamed("Quillmark").empty());
    EXPECT_FALSE(fs::exists(home));
    EXPECT_EQ(lines("info").back(), "UserManager: User Quillmark successfully deleted");
}

// A home that amounts to the root is treated as no home: the record goes, the files stay, and a
// debug line says so.
TEST_F(SystemUserManagerTest, DeletingAUserWhoseHomeWasTheRootRemovedEverything) {
    std::ofstream(root.path() / "keep") << "kept";
    std::ptrdiff_t skipped = 0;
    // Three spellings of the root; the last becomes "/" only once ".." is resolved, so comparing
    // the raw text with "/" would miss it.
    for (const auto* home : {"/", "//", "/Users/.."}) {
        SCOPED_TRACE(home);
        directory->addUser("Quillmark", withUID("501", home));
        EXPECT_TRUE(SystemUserManager::deleteUser("Quillmark"));
        EXPECT_TRUE(directory->usersNamed("Quillmark").empty());
        EXPECT_TRUE(fs::exists(root.path() / "keep"));
        const auto debug = lines("debug");
        // The log keeps the lines of earlier rounds, so the expected count runs 1, 2, 3. EXPECT_EQ
        // evaluates each argument once, which makes the increment inside it reliable.
        EXPECT_EQ(std::count(debug.begin(), debug.end(), "UserManager: No home path found for Quillmark"),
                  ++skipped);
    }
}

TEST_F(SystemUserManagerTest, GroupChangesForMissingUsersAGoneGroupAndPartialFailures) {
    // For a user without a record, both group changes report success.
    EXPECT_TRUE(SystemUserManager::addUserToAdminGroup("ghost"));
    EXPECT_TRUE(SystemUserManager::removeUserFromAdminGroup("ghost"));

    directory->addUser("alice", withUID("501"));
    EXPECT_TRUE(SystemUserManager::addUserToAdminGroup("alice"));
    EXPECT_EQ(adminMembers(), (std::vector<std::string>{"alice"}));
    EXPECT_EQ(lines("info").back(), "UserManager: User alice added to Admin group");
    EXPECT_TRUE(SystemUserManager::removeUserFromAdminGroup("alice"));
    EXPECT_TRUE(adminMembers().empty());

    directory->fail(Operation::removeAdminMember, "Busy");
    // Alice has already left the group, yet the directory's failure still surfaces: removal is
    // attempted without membership deciding the result first.
    EXPECT_FALSE(SystemUserManager::removeUserFromAdminGroup("alice"));
    EXPECT_EQ(lines("error").back(), "UserManager: Cannot remove alice from Admin group. Busy");

    directory->setAdminGroup(std::nullopt);
    EXPECT_FALSE(SystemUserManager::removeUserFromAdminGroup("alice"));
    EXPECT_EQ(lines("error").back(),
              "UserManager: Cannot remove alice from Admin group. Admin group not found");
    EXPECT_FALSE(SystemUserManager::addUserToAdminGroup("alice"));
    EXPECT_EQ(lines("error").back(), "UserManager: Cannot add alice to Admin group. Admin group not found");
}

TEST_F(SystemUserManagerTest, QueryErrorsAreLinesAndNoAnswer) {
    directory->fail(Operation::usersNamed, "Node unavailable");
    // False here also covers a failed lookup; only the two error lines, one for the lookup and one
    // for the check, tell it from a user who does not exist.
    EXPECT_FALSE(SystemUserManager::userExists("alice"));
    EXPECT_EQ(lines("error"),
              (std::vector<std::string>{"UserManager: Cannot get user with name alice. Node unavailable",
                                        "UserManager: Cannot check if user with name alice exists"}));
    directory->fail(Operation::adminGroup, "Node unavailable");
    EXPECT_EQ(SystemUserManager::getAdminGroup(), std::nullopt);
    EXPECT_EQ(lines("error").back(), "UserManager: Admin group not found. Node unavailable");
}

TEST_F(SystemUserManagerTest, ChangingThePasswordProvesTheOldOne) {
    directory->addUser("Quillmark", withUID("501"), "old-secret");
    EXPECT_FALSE(SystemUserManager::changePassword("Quillmark", "wrong-secret", "new-secret"));
    EXPECT_EQ(lines("error").back(),
              "UserManager: Cannot change password for Quillmark user. The old password is not correct");
    // Succeeds with the old password, which shows that the refused attempt before it changed
    // nothing.
    EXPECT_TRUE(SystemUserManager::changePassword("Quillmark", "old-secret", "new-secret"));
    EXPECT_TRUE(directory->passwordMatches("Quillmark", "new-secret"));
    EXPECT_FALSE(SystemUserManager::changePassword("ghost", "old-secret", "new-secret"));
    EXPECT_EQ(lines("error").back(),
              "UserManager: Cannot change password for Quillmark user. No user record named ghost");
    // Each password used here contains "secret", so one search covers the wrong, the old and the
    // new one.
    for (const auto& line : logger->lines()) EXPECT_EQ(line.message.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace qm::system_user_manager_tests
