#include "tests/support/TestProgramRoot.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/root/SystemPath.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm::test {
namespace test_program_root_tests {

namespace fs = std::filesystem;

std::size_t entriesIn(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// However this program was started, it runs under a root that is not the
// machine's.
TEST(TestProgramRootTest, ThisProgramRunsUnderARootOfItsOwn) {
    const std::string root = systemRoot();
    EXPECT_NE(root, "/");
    EXPECT_TRUE(fs::is_directory(root)) << root;
}

// A program that would run under "/" makes a folder of its own in the
// temporary folder and removes it, with what its tests left read-only there.
TEST(TestProgramRootTest, TheMachinesRootIsReplacedByAFolderRemovedAtTheEnd) {
    TemporaryDirectory temporary;
    const ScopedEnvironmentVariable tmpdir("TMPDIR", temporary.path().string());
    fs::path made;
    {
        const TestProgramRoot root("/");
        ASSERT_TRUE(root.made());
        made = root.path();
        EXPECT_EQ(made.parent_path(), temporary.path());
        EXPECT_EQ(made.filename().string().rfind("quillmark-test-root-", 0), 0u) << made;
        ASSERT_TRUE(fs::is_directory(made));
        EXPECT_EQ(fs::status(made).permissions() & (fs::perms::group_all | fs::perms::others_all),
                  fs::perms::none);
        fs::create_directories(made / "Library/Logs/Quillmark");
        std::ofstream(made / "Library/Logs/Quillmark/Quillmark.log") << "a line\n";
        fs::permissions(made / "Library/Logs", fs::perms::owner_read | fs::perms::owner_exec);
    }
    EXPECT_FALSE(fs::exists(made));
    EXPECT_EQ(entriesIn(temporary.path()), 0u);
}

// A root the program was given (by ctest's launcher, or by the test that
// started it as a child) is the one it keeps; it neither makes another nor
// removes the one it was given.
TEST(TestProgramRootTest, AGivenRootIsKeptAndLeftInPlace) {
    TemporaryDirectory temporary;
    const ScopedEnvironmentVariable tmpdir("TMPDIR", (temporary.path() / "tmp").string());
    fs::create_directory(temporary.path() / "tmp");
    const fs::path given = temporary.path() / "given";
    fs::create_directory(given);
    for (const fs::path& root : {given, fs::path("/srv/not-made-here")}) {
        SCOPED_TRACE(root);
        {
            const TestProgramRoot kept(root.string());
            EXPECT_FALSE(kept.made());
            EXPECT_EQ(kept.path(), root);
        }
        EXPECT_EQ(entriesIn(temporary.path() / "tmp"), 0u);
    }
    EXPECT_TRUE(fs::is_directory(given));
}

// A child a test forks ends with the program's objects, its root among them,
// while the test goes on under that root.
TEST(TestProgramRootTest, AForkedChildThatEndsLeavesTheRootToTheProgram) {
    TemporaryDirectory temporary;
    const ScopedEnvironmentVariable tmpdir("TMPDIR", temporary.path().string());
    std::optional<TestProgramRoot> root(std::in_place, "/");
    const fs::path made = root->path();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        root.reset();
        _exit(fs::is_directory(made) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child removed the root it shared";
    EXPECT_TRUE(fs::is_directory(made));
    root.reset();
    EXPECT_FALSE(fs::exists(made));
}

}  // namespace test_program_root_tests
}  // namespace qm::test
