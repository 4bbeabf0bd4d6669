#include "shared/foundation/QMDirectoryWalker.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

std::string chain(const std::string& name, std::size_t depth) {
    std::string relative;
    for (std::size_t level = 0; level < depth; ++level) relative += name + "/";
    return relative;
}

// Walks to the end; `step` sees each path as it comes and may change the tree.
template <typename Step>
std::set<std::string> walkAll(const std::string& root, Step&& step) {
    std::set<std::string> seen;
    auto walker = QMDirectoryWalker::open(root);
    if (!walker) return seen;
    while (auto path = walker->next()) {
        step(*path);
        seen.insert(*path);
    }
    return seen;
}

TEST(DirectoryWalker, ListsEveryEntryOnceWithoutFollowingLinks) {
    test::TemporaryDirectory tree, outside;
    touch(tree.path() / "a/b/c.txt");
    touch(tree.path() / ".hidden/d");
    touch(outside.path() / "secret");
    fs::create_directories(tree.path() / "empty");
    fs::create_directory_symlink(outside.path(), tree.path() / "link");

    const auto seen = walkAll(tree.path().string() + "//", [](const std::string&) {});
    EXPECT_EQ(seen, (std::set<std::string>{tree / "a", tree / "a/b", tree / "a/b/c.txt", tree / ".hidden",
                                           tree / ".hidden/d", tree / "empty", tree / "link"}));
    EXPECT_FALSE(QMDirectoryWalker::open(tree / "missing"));
    EXPECT_FALSE(QMDirectoryWalker::open(tree / "a/b/c.txt"));
}

TEST(DirectoryWalker, SkippedFolderIsNotEntered) {
    test::TemporaryDirectory tree;
    touch(tree.path() / "keep/x");
    touch(tree.path() / "skip/y");
    std::set<std::string> seen;
    auto walker = QMDirectoryWalker::open(tree.path().string());
    ASSERT_TRUE(walker);
    while (auto path = walker->next()) {
        if (*path == tree / "skip") walker->skipDescendants();
        seen.insert(*path);
    }
    EXPECT_EQ(seen, (std::set<std::string>{tree / "keep", tree / "keep/x", tree / "skip"}));
}

// Listed as a folder, then replaced by a link to a folder outside before the
// walk enters it.
TEST(DirectoryWalker, FolderSwappedForALinkAfterItWasListedLeadsOutOfTheTree) {
    test::TemporaryDirectory tree, outside, parked;
    touch(tree.path() / "sub/inside");
    touch(outside.path() / "secret");
    const std::string swapped = tree / "sub";
    const auto seen = walkAll(tree.path().string(), [&](const std::string& path) {
        if (path != swapped) return;
        fs::rename(swapped, parked / "sub");
        fs::create_directory_symlink(outside.path(), swapped);
    });
    EXPECT_EQ(seen, (std::set<std::string>{swapped}));
}

// Deeper than the descriptors the walk may hold, under a limit that leaves
// room for little more than those: every level is still walked, including
// what comes after a deep folder in the folders above it.
TEST(DirectoryWalker, DeepTreeWalksEveryLevelWithinItsDescriptors) {
    test::TemporaryDirectory tree;
    constexpr std::size_t kDepth = 3 * QMDirectoryWalker::heldDescriptors;
    std::set<std::string> expected;
    std::string relative;
    for (std::size_t level = 0; level < kDepth; ++level) {
        for (const char* sibling : {"file", "side/leaf"}) {
            touch(tree.path() / (relative + sibling));
            expected.insert(tree / (relative + sibling));
        }
        expected.insert(tree / (relative + "side"));
        relative += "d/";
        expected.insert(tree / relative.substr(0, relative.size() - 1));
    }
    touch(tree.path() / (relative + "bottom"));
    expected.insert(tree / (relative + "bottom"));

    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &previous), 0);
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit lowered = previous;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree) + QMDirectoryWalker::heldDescriptors + 3;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const auto seen = walkAll(tree.path().string(), [](const std::string&) {});
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &previous), 0);

    EXPECT_EQ(seen, expected);
}

// A shallow folder has given up its descriptor while the walk is deep in one
// of its subfolders, and that subfolder is moved out of the tree: its ".."
// then is another folder, which must not be taken for the one listed. Each
// branch has two deep chains, so the moved one still has entries to come and
// takes its own descriptor back before the walk climbs above it.
TEST(DirectoryWalker, FolderAboveADeepMoveIsResumedInsideTheTree) {
    test::TemporaryDirectory tree, outside;
    const std::string deep = chain("c", QMDirectoryWalker::heldDescriptors + 8);
    for (const char* branch : {"x", "y"}) {
        for (const char* first : {"c", "e"}) touch(tree.path() / "p" / branch / first / deep / "inside");
    }
    // What the other branch's name finds beside the moved one.
    for (const char* branch : {"x", "y"}) touch(outside.path() / branch / "outside");

    std::string moved;
    const auto seen = walkAll(tree.path().string(), [&](const std::string& path) {
        if (!moved.empty() || !path.ends_with("/inside")) return;
        const std::string branch = path.substr((tree / "p/").size(), 1);
        moved = tree / ("p/" + branch);
        fs::remove_all(outside.path() / branch);
        fs::rename(moved, outside.path() / branch);
    });
    ASSERT_FALSE(moved.empty());
    const std::string other = moved.ends_with("x") ? tree / "p/y" : tree / "p/x";
    EXPECT_TRUE(seen.count(other + "/c/" + deep + "inside")) << other;
    EXPECT_TRUE(seen.count(other + "/e/" + deep + "inside")) << other;
    for (const auto& path : seen) EXPECT_FALSE(path.ends_with("/outside")) << path;
}

}  // namespace
}  // namespace qm
