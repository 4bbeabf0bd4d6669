/*
 * Runs the removal on a real temporary tree and checks what is gone and what is left. The fixture
 * puts the tree to remove under one folder and a file that must survive in a sibling folder. The
 * tests then offer ways to get from the first to the second: links, a path with "..", and bind
 * mounts. The mount test does its work in a forked child, and the parent looks at the files
 * afterwards.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "shared/foundation/QMTreeRemoval.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

class TreeRemovalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root / "Applications/Quillmark.app/Contents/MacOS");
        std::ofstream(root / "Applications/Quillmark.app/Contents/MacOS/Quillmark") << "program";
        fs::create_directories(outside / "kept");
        std::ofstream(outside / "kept/file") << "somebody else's";
    }

    // Declared first because the two paths below are built from it, and members are initialized in
    // order of declaration.
    test::TemporaryDirectory folder;
    fs::path root = folder.path() / "root";
    fs::path outside = folder.path() / "outside";
};

TEST_F(TreeRemovalTest, LinksInsideTheTreeAreRemovedAsLinksAndWhatTheyNameStays) {
    const fs::path bundle = root / "Applications/Quillmark.app";
    fs::create_directory_symlink(outside / "kept", bundle / "Contents/folder-link");
    fs::create_symlink(outside / "kept/file", bundle / "Contents/file-link");
    // A hard link is a second name of the same file: unlinking it must leave the contents
    // reachable under the outside name.
    fs::create_hard_link(outside / "kept/file", bundle / "Contents/hard-link");

    EXPECT_FALSE(removeTreeWithoutFollowing(root.string(), "/Applications/Quillmark.app"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(bundle)));
    EXPECT_TRUE(fs::exists(root / "Applications"));
    // The contents are compared, not just the existence, so a file emptied or rewritten through a
    // link would show as well.
    std::ifstream kept(outside / "kept/file");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "somebody else's");
}

TEST_F(TreeRemovalTest, ALinkOnTheWayOrInTheItemsPlaceIsNotFollowed) {
    // The item itself a link: the link goes, its target stays.
    fs::create_directory_symlink(outside, root / "Library");
    // The last component is a link here, while "Library" above serves as a link in the middle of a
    // path.
    fs::create_directory_symlink(outside / "kept", root / "link.app");
    EXPECT_FALSE(removeTreeWithoutFollowing(root.string(), "/link.app"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link.app")));
    // A link on the way leads nowhere.
    EXPECT_TRUE(removeTreeWithoutFollowing(root.string(), "/Library/kept"));
    EXPECT_TRUE(fs::exists(outside / "kept/file"));
}

TEST_F(TreeRemovalTest, AMissingItemOrAPathLeavingTheRootIsAFailure) {
    EXPECT_EQ(removeTreeWithoutFollowing(root.string(), "/Applications/Missing.app"),
              std::error_code(ENOENT, std::generic_category()));
    // Without its leading slash the path starts with "..", which is refused before anything is
    // opened for it. The "/" below leaves an empty path.
    EXPECT_EQ(removeTreeWithoutFollowing(root.string(), "/../outside/kept"),
              std::make_error_code(std::errc::invalid_argument));
    EXPECT_EQ(removeTreeWithoutFollowing(root.string(), "/"),
              std::make_error_code(std::errc::invalid_argument));
    EXPECT_TRUE(fs::exists(outside / "kept/file"));
}

// Another file system mounted on the item itself or somewhere inside it:
// what it holds belongs to that file system and stays. The mounts are made in
// a mount namespace of a child process of its own, so nothing outside the
// test sees them.
TEST_F(TreeRemovalTest, AFileSystemMountedOnTheItemOrInsideItIsNotEntered) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting in a namespace of its own takes root";
    const fs::path bundle = root / "Applications/Quillmark.app";
    const struct Case {
        const char* name;
        fs::path mountPoint;
    } cases[] = {{"on the item", bundle}, {"inside it", bundle / "Contents/MacOS"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, so that a file lost in one case does not decide the next.
        std::ofstream(outside / "kept/file") << "somebody else's";
        // The first case ends with the bundle deleted, so the second needs its mount point made
        // again.
        fs::create_directories(c.mountPoint);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A new namespace can still share mount events with its parent; making every mount
            // private keeps the bind mount below from spreading back.
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                ::_exit(2);
            // A bind mount from the same file system keeps the device number, so the mount id is
            // what sets it apart. Entering it would delete the outside file.
            if (::mount((outside / "kept").c_str(), c.mountPoint.c_str(), nullptr, MS_BIND, nullptr) != 0)
                ::_exit(2);
            removeTreeWithoutFollowing(root.string(), "/Applications/Quillmark.app");
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace here";
        EXPECT_TRUE(fs::exists(outside / "kept/file"));
        // The child has ended and its namespace with it, so this meets plain folders and not the
        // mounted one.
        fs::remove_all(bundle);
    }
}

}  // namespace
}  // namespace qm
