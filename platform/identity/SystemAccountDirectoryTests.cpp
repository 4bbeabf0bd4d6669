/*
 * Runs the account directory against a throwaway system root, so no account of the machine is read
 * or changed. The fixture writes small password and group files for the lookups to read, and hands
 * the directory a fake runner that records each command instead of starting it. Lookup tests check
 * the parsed records and identities, while write tests check the recorded program, arguments and
 * standard input. The last two tests stand apart: one covers which directory accountDirectory()
 * gives, the other starts real /bin/sh children through SpawnAccountCommandRunner.
 */
#include "platform/identity/SystemAccountDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/identity/InMemoryAccountDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Keeps what the directory would run, and answers with a chosen status.
class FakeAccountCommandRunner final : public AccountCommandRunner {
  public:
    // The defaulted equality lets a test compare the whole list at once, so a wrong argument, a
    // wrong order of calls or an extra call all fail it.
    struct Call {
        std::string program;
        std::vector<std::string> arguments;
        std::string standardInput;
        bool operator==(const Call&) const = default;
    };

    // The call is recorded before the status is given, so a call that is made to fail is still in
    // the list.
    int run(const std::string& program, const std::vector<std::string>& arguments,
            const std::string& standardInput) override {
        std::lock_guard lock(mutex_);
        calls_.push_back({program, arguments, standardInput});
        return status;
    }
    // Gives a copy made under the lock, so a list taken earlier does not grow with later calls.
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    int status = 0;

  private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

// The test framework builds a new fixture for each test, so recorded calls and changed files do
// not carry over.
class SystemAccountDirectoryTest : public ::testing::Test {
  protected:
    // Runs after the members are built, so the directory exists before its files do and has to
    // read them when asked. The entries are chosen cases: alice has trailing commas in her comment
    // field, bob has 27 (sudo) as his primary group, and twin appears twice with an empty comment.
    void SetUp() override {
        write("etc/passwd",
              "root:x:0:0:root:/root:/bin/bash\n"
              "alice:x:1000:1000:Alice Smith,,,:/home/alice:/bin/bash\n"
              "bob:x:1001:27:Bob:/home/bob:/bin/sh\n"
              "twin:x:1002:1002::/home/twin:/bin/sh\n"
              "twin:x:1003:1003::/home/twin2:/bin/sh\n");
        write("etc/group", "root:x:0:\nsudo:x:27:alice\nwheel:x:10:carol\n");
    }
    // Replaces a file that is already there. The stream is a temporary that closes at the end of
    // its statement, so the contents are on disk before the directory reads them.
    void write(const std::string& relative, const std::string& contents) {
        const fs::path path = root.path() / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << contents;
    }
    // Uses EXPECT because the ASSERT macros need a function returning void. With no record, at(0)
    // throws and ends the test; with several, the failure is noted and the first is returned.
    UserRecord only(const std::string& name) {
        const auto records = directory.usersNamed(name);
        EXPECT_EQ(records.size(), 1u);
        return records.at(0);
    }

    // Declared first so that it is built before the directory and removed after it.
    test::TemporarySystemRoot root;
    std::shared_ptr<FakeAccountCommandRunner> runner = std::make_shared<FakeAccountCommandRunner>();
    SystemAccountDirectory directory{runner};
};

TEST_F(SystemAccountDirectoryTest, RecordsAndIdentitiesComeFromThePasswordAndGroupDatabases) {
    const auto alice = only("alice");
    // The comment field is "Alice Smith,,,", and only the part before the first comma is the full
    // name.
    EXPECT_EQ(alice.attributes.fullName, "Alice Smith");
    EXPECT_EQ(alice.attributes.homeDirectory, "/home/alice");
    EXPECT_EQ(alice.attributes.uniqueID, "1000");
    EXPECT_EQ(alice.attributes.isHidden, "0");
    // Both entries with the same name are returned, with user IDs 1002 and 1003, rather than the
    // first alone.
    EXPECT_EQ(directory.usersNamed("twin").size(), 2u);
    EXPECT_TRUE(directory.usersNamed("nobody").empty());
    EXPECT_EQ(directory.usersWithUniqueID("1001").at(0).name, "bob");
    // Built without a group name, the directory takes "sudo". The record lists only the members in
    // the group file, so bob is absent here though the membership test below counts him.
    EXPECT_EQ(directory.adminGroup(), (GroupRecord{"sudo", {"alice"}}));

    const auto group = directory.adminGroupIdentity();
    ASSERT_TRUE(group);
    std::vector<std::string> members;
    for (const auto& user : directory.allUserIdentities())
        if (directory.isMemberOfGroup(user, *group)) members.push_back(*user.posixName);
    // bob belongs through his primary group.
    EXPECT_EQ(members, (std::vector<std::string>{"alice", "bob"}));

    SystemAccountDirectory wheel(runner, "wheel");
    EXPECT_EQ(wheel.adminGroup(), (GroupRecord{"wheel", {"carol"}}));
    SystemAccountDirectory missing(runner, "admin");
    EXPECT_FALSE(missing.adminGroup());
    EXPECT_FALSE(missing.adminGroupIdentity());
    // The three directories share this runner, so this shows that none of the lookups above
    // started a tool.
    EXPECT_TRUE(runner->calls().empty());
}

// The identities come in the order of the password file. Both twin lines have an empty comment
// field, and their full name is expected to be absent, not an empty string.
TEST_F(SystemAccountDirectoryTest, AnEmptyCommentGaveAnIdentityAnEmptyFullName) {
    std::vector<std::optional<std::string>> fullNames;
    for (const auto& user : directory.allUserIdentities()) fullNames.push_back(user.fullName);
    EXPECT_EQ(fullNames, (std::vector<std::optional<std::string>>{"root", "Alice Smith", "Bob", std::nullopt,
                                                                  std::nullopt}));
}

// The same missing file is reported by two error types: record calls throw AccountError, identity
// calls throw IdentityQueryError.
TEST_F(SystemAccountDirectoryTest, UnreadableDatabasesAreErrorsOfTheirFace) {
    fs::remove(root.path() / "etc/passwd");
    fs::remove(root.path() / "etc/group");
    EXPECT_THROW(directory.usersNamed("alice"), AccountError);
    EXPECT_THROW(directory.adminGroup(), AccountError);
    try {
        directory.allUserIdentities();
        FAIL() << "no error";
    } catch (const IdentityQueryError& error) {
        EXPECT_EQ(error.kind(), IdentityQueryError::Kind::queryFailed);
    }
    EXPECT_THROW(directory.adminGroupIdentity(), IdentityQueryError);
}

TEST_F(SystemAccountDirectoryTest, WritesRunTheAccountToolsWithArgumentVectors) {
    UserAttributes attributes{"Quillmark Admin",
                              "/Users/Quillmark",
                              "/bin/zsh",
                              "501",
                              "20",
                              "",
                              "1",
                              "/Library/User Pictures/Animals/Cat.png"};
    // The fake changes no file, so "Quillmark" never appears in the password file and the later
    // calls work on bob instead.
    directory.createUser("Quillmark", attributes);
    const auto bob = only("bob");
    directory.addAdminMember(bob);
    directory.removeAdminMember(bob);
    directory.deleteUser(bob);
    using Call = FakeAccountCommandRunner::Call;
    // Each argument is an element of its own, so "Quillmark Admin" stays whole without quoting.
    // The "--" ends the options, so a name starting with a dash cannot be read as one. The last
    // three attributes reach no argument.
    EXPECT_EQ(runner->calls(), (std::vector<Call>{
                                   {"/usr/sbin/useradd",
                                    {"-M", "-N", "-u", "501", "-g", "20", "-c", "Quillmark Admin", "-d",
                                     "/Users/Quillmark", "-s", "/bin/zsh", "--", "Quillmark"},
                                    ""},
                                   {"/usr/bin/gpasswd", {"-a", "bob", "sudo"}, ""},
                                   {"/usr/bin/gpasswd", {"-d", "bob", "sudo"}, ""},
                                   {"/usr/sbin/userdel", {"--", "bob"}, ""},
                               }));
}

TEST_F(SystemAccountDirectoryTest, ThePasswordTravelsOnlyOnStandardInput) {
    const std::string password = "s3cret-Pass/word:with colon";
    directory.setPassword(only("bob"), password);
    const auto calls = runner->calls();
    // Must be an ASSERT, since the next lines index the first call.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, "/usr/sbin/chpasswd");
    EXPECT_TRUE(calls[0].arguments.empty());
    EXPECT_EQ(calls[0].standardInput, "bob:" + password + "\n");

    // A value that would add a line of its own is refused, and the refusal
    // does not repeat it.
    try {
        // The tool takes one "name:password" entry per line, so this value would be read as
        // "bob:first" and then "root:owned", setting a second account's password.
        directory.setPassword(only("bob"), "first\nroot:owned");
        FAIL() << "no error";
    } catch (const AccountError& error) {
        EXPECT_EQ(std::string(error.what()).find("owned"), std::string::npos);
    }
    // Still the one call from above, so the refusal came before the runner was reached.
    EXPECT_EQ(runner->calls().size(), 1u);
}

TEST_F(SystemAccountDirectoryTest, AFailingToolIsAnErrorWithoutTheValuesItWasGiven) {
    runner->status = 3;
    try {
        directory.setPassword(only("bob"), "hunter2");
        FAIL() << "no error";
    } catch (const AccountError& error) {
        // Comparing the whole text shows that neither the account name nor the password is in it.
        EXPECT_STREQ(error.what(), "/usr/sbin/chpasswd ended with status 3");
    }
}

TEST_F(SystemAccountDirectoryTest, ChangingAPasswordProvesTheOldOneFirst) {
    // SHA-512 crypt of "old-password" with the salt "saltsalt".
    write("etc/shadow",
          "bob:$6$saltsalt$.EqALyOu/"
          "CA1veRulR2.uqn2B7pGsfbsNn62TowCtuXOY99lK1n4b1F1oVec7DJOOyDe4cXyEC2vjubYKrc3i."
          ":19000:0:99999:7:::\n");
    // The wrong password goes first because an empty call list can only be checked before the
    // successful change adds its call.
    EXPECT_THROW(directory.changePassword(only("bob"), "wrong", "new-password"), AccountError);
    EXPECT_TRUE(runner->calls().empty());
    directory.changePassword(only("bob"), "old-password", "new-password");
    ASSERT_EQ(runner->calls().size(), 1u);
    EXPECT_EQ(runner->calls()[0].standardInput, "bob:new-password\n");
}

// The temporary root must exist before accountDirectory() is called, since the choice depends on
// the root in force.
TEST(AccountDirectoryTest, ABareRootButTheRealOneGetsTheInMemoryDirectory) {
    test::TemporarySystemRoot root;
    const auto directory = accountDirectory();
    EXPECT_NE(std::dynamic_pointer_cast<InMemoryAccountDirectory>(directory), nullptr);
    EXPECT_EQ(directory->adminGroupFile(),
              (root.path() / "var/db/dslocal/nodes/Default/groups/admin.plist").string());

    const auto installed = std::make_shared<InMemoryAccountDirectory>();
    {
        ScopedAccountDirectory scoped(installed);
        EXPECT_EQ(accountDirectory(), installed);
    }
    // Leaving the block brings back the earlier directory. The pointers are compared, so it has to
    // be the same object, not an equal one.
    EXPECT_EQ(accountDirectory(), directory);
}

// The shell takes the argument after the script as $0, so the output path never becomes script
// text. The megabyte given to a child that reads nothing is more than a default Linux pipe holds,
// so the writer has to cope with the reading end closing.
TEST(SpawnAccountCommandRunnerTest, FeedsStandardInputAndGivesTheExitStatus) {
    test::TemporarySystemRoot root;
    const auto output = (root.path() / "input").string();
    SpawnAccountCommandRunner runner;
    EXPECT_EQ(runner.run("/bin/sh", {"-c", "cat > \"$0\"", output}, "name:secret\n"), 0);
    std::ifstream stream(output);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stream), {}), "name:secret\n");
    EXPECT_EQ(runner.run("/bin/sh", {"-c", "exit 4"}, ""), 4);
    // A child that reads nothing does not take the caller down.
    EXPECT_EQ(runner.run("/bin/sh", {"-c", "exit 0"}, std::string(1 << 20, 'x')), 0);
    // A program that cannot be started throws, unlike one that starts and ends with a nonzero
    // status.
    EXPECT_THROW(runner.run((root.path() / "missing").string(), {}, ""), AccountError);
}

}  // namespace
}  // namespace qm
