/*
 * Calls restrictFileAccess on real files in a temporary folder and then reads mode, owner and
 * group back from the file system. The first test goes through missing and existing files, the
 * second through items that must be refused, the third through a change of owner. The expectations
 * depend on who runs them: the group is compared only as root, and the change of owner is skipped
 * for anybody else.
 */
#include "shared/foundation/QMFileAccess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

struct FileAccessSeen {
    mode_t mode;
    uid_t owner;
    gid_t group;
};

// Uses lstat, so a link is described itself rather than its target; none stands for any failure, a
// missing file included.
std::optional<FileAccessSeen> seenWithoutFollowing(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    return FileAccessSeen{static_cast<mode_t>(status.st_mode & 07777), status.st_uid, status.st_gid};
}

// A file of an earlier release, readable by everybody, is taken back; a new
// one is never readable by others for a moment.
TEST(QMFileAccessTest, AFileIsMadeOrTakenBackToItsModeAndAMissingOneIsLeftMissingUnlessMade) {
    test::TemporaryDirectory folder;
    // With the mask at zero, the modes given at creation reach the file whole, so no bit is hidden
    // by the environment of the run.
    const mode_t previous = ::umask(0);
    struct Case {
        const char* name;
        std::optional<mode_t> existing;  // none: missing
        QMFileAccess access;
        bool create;
        std::optional<mode_t> expected;  // none: still missing
    };
    const Case cases[] = {
        {"missing, made", std::nullopt, {0600, 0}, true, 0600},
        {"missing, left", std::nullopt, {0600, 0}, false, std::nullopt},
        {"readable by all", 0644, {0600, 0}, false, 0600},
        {"writable by all", 0666, {0640, 0}, true, 0640},
        {"already right", 0600, {0600, 0}, false, 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = folder.path() / c.name;
        if (c.existing) {
            std::ofstream(path) << "rows";
            fs::permissions(path, fs::perms(*c.existing));
        }
        restrictFileAccess(path.string(), c.access, c.create);
        const auto seen = seenWithoutFollowing(path);
        ASSERT_EQ(seen.has_value(), c.expected.has_value());
        if (!seen) continue;
        EXPECT_EQ(seen->mode, *c.expected);
        EXPECT_EQ(seen->owner, ::geteuid());
        // Only root hands the file to the group asked; for another user it keeps the group it was
        // made with.
        if (::geteuid() == 0) {
            EXPECT_EQ(seen->group, c.access.group);
        }
    }
    ::umask(previous);
}

// Whoever placed a link or another kind of file under the name gets nothing
// changed through it.
TEST(QMFileAccessTest, ALinkOrAnythingButARegularFileIsNeitherFollowedNorChanged) {
    test::TemporaryDirectory folder;
    const fs::path target = folder.path() / "target";
    std::ofstream(target) << "someone else's";
    fs::permissions(target, fs::perms(0644));
    fs::create_symlink(target, folder.path() / "link");
    fs::create_directory(folder.path() / "folder");
    ASSERT_EQ(::mkfifo((folder.path() / "fifo").c_str(), 0644), 0);
    for (const char* name : {"link", "folder", "fifo"}) {
        SCOPED_TRACE(name);
        // With create set, the open carries O_CREAT, which must not change the outcome for a name
        // that is already taken.
        for (const bool create : {false, true})
            EXPECT_THROW(restrictFileAccess((folder.path() / name).string(), {0600, 0}, create),
                         std::system_error);
    }
    // Still 0644 although 0600 was asked, so the refusal came before any change of mode.
    EXPECT_EQ(seenWithoutFollowing(target)->mode, 0644u);
    EXPECT_EQ(seenWithoutFollowing(folder.path() / "fifo")->mode, 0644u);
}

TEST(QMFileAccessTest, RootTakesAFileOfAnotherOwnerBackWithTheGroupAsked) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user and back needs root";
    test::TemporaryDirectory folder;
    const fs::path path = folder.path() / "store";
    std::ofstream(path) << "rows";
    // Owner and group both differ from what is asked, so both have to change: 5555 to 0 and 5555
    // to 42.
    ASSERT_EQ(::chown(path.c_str(), 5555, 5555), 0);
    restrictFileAccess(path.string(), {0640, 42}, false);
    const auto seen = seenWithoutFollowing(path);
    EXPECT_EQ(seen->owner, 0u);
    EXPECT_EQ(seen->group, 42u);
    EXPECT_EQ(seen->mode, 0640u);
}

}  // namespace
}  // namespace qm
