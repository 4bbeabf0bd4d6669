/*
 * Real passwd, group and shadow files in a temporary root are changed through a
 * FileAccountDirectory, then read back through it, through the shared directory or as plain text.
 * The fixture starts from a small set of existing accounts, while the last test starts from a bare
 * root. Password tests use real hashes, since the entries are made by setPassword() and not
 * written by hand.
 */
#include "platform/identity/FileAccountDirectory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/identity/InMemoryAccountDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

class FileAccountDirectoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        put("etc/passwd",
            "root:x:0:0:root:/root:/bin/sh\n_securityagent:x:92:92:SecurityAgent:/var/empty:/bin/false\n");
        // The admin group starts with root as a member, so the tests also show that existing
        // members survive additions and removals.
        put("etc/group", "root:x:0:\nshadow:x:" + std::to_string(shadowGroup) + ":\nadmin:x:80:root\n");
        put("etc/shadow", "root:*::0:99999:7:::\n");
    }
    void put(const std::string& relative, const std::string& text) {
        fs::create_directories((root.path() / relative).parent_path());
        std::ofstream(root.path() / relative) << text;
    }
    std::string file(const std::string& relative) const {
        std::ifstream stream(root.path() / relative);
        return std::string(std::istreambuf_iterator<char>(stream), {});
    }
    // Creates the account, reads it back and returns the record as the directory gives it. An
    // empty password skips setPassword(), which leaves the account with the locked entry that
    // createUser() writes.
    UserRecord make(const std::string& name, const std::string& uid, const std::string& password) {
        UserAttributes attributes;
        attributes.fullName = name + " Full";
        attributes.uniqueID = uid;
        attributes.primaryGroupID = "20";
        attributes.homeDirectory = "/Users/" + name;
        attributes.userShell = "/bin/sh";
        directory.createUser(name, attributes);
        const auto record = directory.usersNamed(name).at(0);
        if (!password.empty()) directory.setPassword(record, password);
        return record;
    }

    // Only root gives a file to a group it is not in: run by another user,
    // the root's group "shadow" is his own.
    const gid_t shadowGroup = ::geteuid() == 0 ? 42 : ::getegid();
    test::TemporarySystemRoot root;
    FileAccountDirectory directory;
};

TEST_F(FileAccountDirectoryTest, AccountsWrittenAreReadBackByEveryDirectoryOfTheRoot) {
    const auto alice = make("alice", "501", "alice-secret");
    directory.addAdminMember(alice);
    make("bob", "502", "bob-secret");

    // The default directory of a root with its own password file is these files.
    const auto shared = accountDirectory();
    // The concrete type matters: an in-memory directory could not see what `directory` has
    // written.
    EXPECT_NE(std::dynamic_pointer_cast<FileAccountDirectory>(shared), nullptr);
    EXPECT_EQ(shared->usersNamed("alice").at(0).attributes.fullName, "alice Full");
    EXPECT_EQ(shared->adminGroup(), (GroupRecord{"admin", {"root", "alice"}}));
    EXPECT_TRUE(shared->verifyPassword("alice", "alice-secret"));
    EXPECT_EQ(shared->adminGroupFile(), (root.path() / "etc/group").string());

    // Only hashes are kept, in a file root alone writes and the group
    // "shadow" alone reads.
    EXPECT_EQ(file("etc/shadow").find("secret"), std::string::npos);
    struct stat status {};
    ASSERT_EQ(::stat((root.path() / "etc/shadow").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    // The temporary file starts with the group the system gives new files, so when the test runs
    // as root this shows that rewrite() handed it to group 42.
    EXPECT_EQ(status.st_gid, shadowGroup);

    directory.removeAdminMember(alice);
    EXPECT_EQ(directory.adminGroup(), (GroupRecord{"admin", {"root"}}));
    directory.deleteUser(alice);
    EXPECT_TRUE(directory.usersNamed("alice").empty());
    // With the account gone there is no record of that name, so its old password must fail too,
    // while bob's entry has to survive the rewrites.
    EXPECT_FALSE(directory.verifyPassword("alice", "alice-secret"));
    EXPECT_TRUE(directory.verifyPassword("bob", "bob-secret"));
}

TEST_F(FileAccountDirectoryTest, OnlyTheOneUsersOwnPasswordVerifies) {
    make("alice", "501", "alice-secret");
    make("nopassword", "503", "");
    // Appended by hand, because createUser() refuses a name that exists already.
    put("etc/passwd", file("etc/passwd") + "twin:x:600:20::/:/bin/sh\ntwin:x:601:20::/:/bin/sh\n");
    // Two records of one name, whose one shadow entry holds alice's hash.
    const std::string shadow = file("etc/shadow");
    const auto aliceLine = shadow.find("alice:");
    const std::string aliceEntry = shadow.substr(aliceLine, shadow.find('\n', aliceLine) - aliceLine);
    // "alice" is five letters long, so substr(5) keeps everything from the first colon on, and
    // "twin" in front of it makes a whole entry with the same hash.
    put("etc/shadow", shadow + "twin" + aliceEntry.substr(5) + "\n");
    // The cases differ from the one good login in a single respect or try a locked entry. Root's
    // "*" and the "!" of a new account must not match when typed as the password, nor must an
    // empty one. The twin case has the right password and fails only because two records share the
    // name.
    struct Case {
        const char* name;
        const char* password;
        bool verifies;
    } cases[] = {
        {"alice", "alice-secret", true},
        {"alice", "alice-Secret", false},
        {"alice", "", false},
        {"Alice", "alice-secret", false},
        {"bob", "alice-secret", false},
        {"root", "", false},
        {"root", "*", false},
        {"nopassword", "", false},
        {"nopassword", "!", false},
        {"twin", "alice-secret", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(directory.verifyPassword(c.name, c.password), c.verifies) << c.name << " / " << c.password;
    const auto alice = directory.usersNamed("alice").at(0);
    // The failed attempt must leave the old password in place, which the successful change on the
    // next line relies on.
    EXPECT_THROW(directory.changePassword(alice, "wrong", "new"), AccountError);
    directory.changePassword(alice, "alice-secret", "new");
    EXPECT_TRUE(directory.verifyPassword("alice", "new"));
}

TEST_F(FileAccountDirectoryTest, AValueHoldingASeparatorCannotAddAnAccountOfItsOwn) {
    UserAttributes attributes;
    attributes.uniqueID = "700";
    attributes.primaryGroupID = "20";
    const std::string before = file("etc/passwd");
    // The first value would add fields to the line and the second a whole entry with user id 0.
    // The third is built with an explicit length of 3, since a plain literal would end at the zero
    // byte and arrive as "x".
    for (const std::string& fullName :
         std::vector<std::string>{"x:0:0:root", "x\nevil:x:0:0::/:/bin/sh", std::string("x\0y", 3)}) {
        attributes.fullName = fullName;
        EXPECT_THROW(directory.createUser("mallory", attributes), AccountError);
    }
    attributes.fullName = "Mallory";
    // The name is checked by the same rule as the values, and here every other value is
    // acceptable, so the name alone causes the refusal.
    EXPECT_THROW(directory.createUser("evil:x:0", attributes), AccountError);
    // The record is made up by hand because no such account exists. Its comma would otherwise put
    // both root and mallory on the member list.
    EXPECT_THROW(directory.addAdminMember(UserRecord{"root,mallory", {}, 0}), AccountError);
    // The refusals come before any rewrite, so the file must be the same to the byte.
    EXPECT_EQ(file("etc/passwd"), before);
    EXPECT_EQ(directory.adminGroup(), (GroupRecord{"admin", {"root"}}));
}

// No passwd or group file exists at first, so the first lookups are answered without the reader.
// The first account and the first member then create the files, and later lookups go through them.
TEST(FileAccountDirectoryFreshRootTest, AFreshRootHasAnEmptyAdminGroupWrittenWithItsFirstMember) {
    test::TemporarySystemRoot root;
    // A bare root keeps accounts in memory.
    EXPECT_NE(std::dynamic_pointer_cast<InMemoryAccountDirectory>(accountDirectory()), nullptr);
    FileAccountDirectory directory;
    EXPECT_TRUE(directory.usersNamed("anyone").empty());
    EXPECT_TRUE(directory.allUserIdentities().empty());
    EXPECT_EQ(directory.adminGroup(), (GroupRecord{"admin", {}}));
    UserAttributes attributes;
    attributes.uniqueID = "501";
    attributes.primaryGroupID = "20";
    // rewrite() creates the etc folder itself when it is missing, so the test prepares nothing.
    directory.createUser("Quillmark", attributes);
    directory.addAdminMember(directory.usersNamed("Quillmark").at(0));
    EXPECT_EQ(directory.adminGroup(), (GroupRecord{"admin", {"Quillmark"}}));
    const auto group = directory.adminGroupIdentity();
    ASSERT_TRUE(group);
    // The account's primary group is 20 and the admin group's id is 80, so the membership has to
    // come from the member list.
    EXPECT_TRUE(directory.isMemberOfGroup(directory.allUserIdentities().at(0), *group));
}

}  // namespace
}  // namespace qm
