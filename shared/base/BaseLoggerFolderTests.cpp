#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/root/BoundedLogFile.h"
#include "shared/base/BaseLogger.h"
#include "shared/base/testing/LoggerFixture.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 5555;

class LoggerFolderTest : public test::LoggerFixture {
  protected:
    fs::path logFolder() const { return root.path() / "Library/Logs/Quillmark"; }
    // A file found at start counts as made today, so the daily rule keeps it.
    BaseLogger::Collaborators bornToday() {
        return collaborators([this](const std::string&) { return std::optional(clock->now()); });
    }

    static mode_t modeOf(const fs::path& path) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) return 0;
        return status.st_mode & 07777;
    }

    bool reportedUnopened(const fs::path& log) const {
        for (const auto& entry : systemLog->entries())
            if (entry.text == "Quillmark [ERROR] Failed to open log file " + log.string()) return true;
        return false;
    }
};

// Root's programs may run under any umask (the PAM module under that of the
// sudo it runs in): under umask 0 the log's folders once came out 0777, and a
// user could replace root's log by a link.
TEST_F(LoggerFolderTest, RootsLogFoldersAndFileHaveTheirOwnModesWhateverTheUmask) {
    for (const mode_t umask : {0000, 0002, 0077}) {
        SCOPED_TRACE(umask);
        fs::remove_all(root.path() / "Library");
        const mode_t previous = ::umask(umask);
        {
            BaseLogger logger("Quillmark-HealthService.log", false, false, collaborators());
            logger.info("Test: made");
        }
        ::umask(previous);
        for (const char* folder : {"Library", "Library/Logs", "Library/Logs/Quillmark"})
            EXPECT_EQ(modeOf(root.path() / folder), 0755u) << folder;
        EXPECT_EQ(modeOf(logFolder() / "Quillmark-HealthService.log"), 0644u);
        EXPECT_EQ(readFile(logFolder() / "Quillmark-HealthService.log"), stamp() + " [INFO] Test: made\n");
    }
}

// A link at a log's name, put there by a user while the folder was his to
// write or by any other way, is never followed: not to a file root alone
// may write (the lines would be appended to it), nor to a name of the
// user's choosing (root would make that file for him). Nor does it stop the
// log: it gives way to a fresh file, a second name of root's file becoming
// the older file as at a turn-over.
TEST_F(LoggerFolderTest, ALinkAtALogsNameIsNotFollowed) {
    const fs::path target = root.path() / "root-only";
    const fs::path chosen = root.path() / "chosen-by-the-user";
    const struct {
        const char* name;
        mode_t folderMode;
        fs::path pointsTo;
        bool hard = false;
    } cases[] = {
        {"to root's file, in root's folder", 0755, target},
        {"to a name of the user's, in root's folder", 0755, chosen},
        {"to root's file, in a folder left open to users", 0777, target},
        {"to a name of the user's, in a folder left open to users", 0777, chosen},
        // The folder is set right now; a second name made while it was open stays.
        {"a hard link to root's file, in a folder left open to users", 0777, target, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root.path() / "Library");
        fs::remove(chosen);
        std::ofstream(target, std::ios::binary | std::ios::trunc) << "root's secret\n";
        fs::permissions(target, fs::perms(0600));
        fs::create_directories(logFolder());
        fs::permissions(logFolder(), fs::perms(c.folderMode));
        const fs::path log = logFolder() / "Quillmark-HealthService.log";
        if (c.hard)
            fs::create_hard_link(c.pointsTo, log);
        else
            fs::create_symlink(c.pointsTo, log);
        if (::geteuid() == 0 && !c.hard) {
            ASSERT_EQ(::lchown(log.c_str(), kOtherUser, kOtherUser), 0);
        }

        {
            BaseLogger logger("Quillmark-HealthService.log", false, false, bornToday());
            logger.info("Test: not through the link");
        }
        EXPECT_EQ(readFile(target), "root's secret\n");
        EXPECT_EQ(modeOf(target), 0600u);
        EXPECT_FALSE(fs::exists(chosen)) << "a file of the user's choosing was made";
        EXPECT_FALSE(fs::is_symlink(log));
        EXPECT_EQ(fs::hard_link_count(log), 1u);
        EXPECT_EQ(modeOf(log), 0644u);
        EXPECT_EQ(readFile(log), stamp() + " [INFO] Test: not through the link\n");
        if (c.hard) {
            EXPECT_TRUE(fs::equivalent(log.string() + ".1", target));
        }
        EXPECT_FALSE(reportedUnopened(log));
    }
}

// A folder another user may write lets him swap the log for a link or a hard
// link at any moment: it is refused. A file he owns is his to point
// anywhere: it is never written, and a fresh file of root's takes its name.
TEST_F(LoggerFolderTest, AFolderOrFileAnotherUserCouldWriteIsRefused) {
    const struct {
        const char* name;
        const char* path;
        mode_t mode;
        bool anotherOwner;
        bool replaced = false;
    } cases[] = {
        {"the product's folder another user's", "Library/Logs/Quillmark", 0755, true},
        {"the product's folder another user's, open to all", "Library/Logs/Quillmark", 0777, true},
        {"the log another user's", "Library/Logs/Quillmark/Quillmark-Agent.log", 0644, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.anotherOwner && ::geteuid() != 0) {
            std::cout << "skipped without root: " << c.name << "\n";
            continue;
        }
        fs::remove_all(root.path() / "Library");
        fs::create_directories(logFolder());
        std::ofstream(logPath, std::ios::binary) << "earlier\n";
        fs::permissions(root.path() / c.path, fs::perms(c.mode));
        if (c.anotherOwner) {
            ASSERT_EQ(::chown((root.path() / c.path).c_str(), kOtherUser, kOtherUser), 0);
        }
        {
            BaseLogger logger("Quillmark-Agent.log", false, false, bornToday());
            logger.info("Test: refused");
        }
        if (c.replaced) {
            struct stat status {};
            ASSERT_EQ(::lstat(logPath.c_str(), &status), 0);
            EXPECT_EQ(status.st_uid, ::geteuid());
            EXPECT_EQ(readFile(logPath), stamp() + " [INFO] Test: refused\n");
        } else {
            EXPECT_EQ(readFile(logPath), "earlier\n");
            EXPECT_TRUE(reportedUnopened(logPath));
        }
    }
}

// An older install left root's log folders open to others. Refused for
// good, they kept the process from logging anything at all: a folder of
// root's own is his to close, and once closed nobody else can add a name
// to it; what is in it is judged name by name as always.
TEST_F(LoggerFolderTest, ARootFolderLeftOpenByAnOlderInstallIsSetRightAndLoggedInto) {
    const struct {
        const char* name;
        const char* path;
        mode_t mode;
    } cases[] = {
        {"the product's folder open to all", "Library/Logs/Quillmark", 0777},
        {"the logs folder open to its group", "Library/Logs", 0775},
        {"the library open to all", "Library", 0777},
        {"the product's folder open to all, sticky", "Library/Logs/Quillmark", 01777},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root.path() / "Library");
        fs::create_directories(logFolder());
        std::ofstream(logPath, std::ios::binary) << "earlier\n";
        fs::permissions(root.path() / c.path, fs::perms(c.mode));
        {
            BaseLogger logger("Quillmark-Agent.log", false, false, bornToday());
            logger.info("Test: logged");
        }
        EXPECT_EQ(modeOf(root.path() / c.path), 0755u);
        EXPECT_EQ(readFile(logPath), "earlier\n" + stamp() + " [INFO] Test: logged\n");
        EXPECT_FALSE(reportedUnopened(logPath));
    }
}

// A long-lived root process (the agent, a daemon) keeps its log's folder
// open. With the folder removed, every later line went into the removed
// file and counted as written, the turn-over's lock could not be made
// there, and nothing said so, until the process was started again.
TEST_F(LoggerFolderTest, TheLogFolderRemovedUnderARunningWriterIsMadeAgainForTheNextLines) {
    const struct {
        const char* name;
        const char* removed;
    } cases[] = {
        {"the log alone", "Library/Logs/Quillmark/Quillmark-Agent.log"},
        {"the product's folder", "Library/Logs/Quillmark"},
        {"the logs folder", "Library/Logs"},
        {"the library", "Library"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root.path() / "Library");
        const mode_t previous = ::umask(0);
        {
            BaseLogger logger("Quillmark-Agent.log", false, false, bornToday());
            logger.info("Test: before");
            fs::remove_all(root.path() / c.removed);
            logger.info("Test: after");
            logger.info("Test: later");
        }
        ::umask(previous);
        EXPECT_EQ(readFile(logPath), stamp() + " [INFO] Test: after\n" + stamp() + " [INFO] Test: later\n");
        for (const char* folder : {"Library", "Library/Logs", "Library/Logs/Quillmark"})
            EXPECT_EQ(modeOf(root.path() / folder), 0755u) << folder;
        EXPECT_FALSE(reportedUnopened(logPath));
    }

    // A folder that cannot be made again is said so in the system log, and
    // tried again at a later line.
    fs::remove_all(root.path() / "Library");
    BaseLogger logger("Quillmark-Agent.log", false, false, bornToday());
    logger.info("Test: before");
    fs::remove_all(logFolder());
    std::ofstream(logFolder()) << "in the way\n";
    logger.info("Test: while the folder cannot be made");
    EXPECT_TRUE(reportedUnopened(logPath));
    fs::remove(logFolder());
    clock->advance(BoundedLogFile::kRetryInterval);
    logger.info("Test: once it can");
    EXPECT_EQ(readFile(logPath), stamp() + " [INFO] Test: once it can\n");
}

// A logger outliving the root it was made under (a test's, removed while work
// it started still logs) made the whole root again around its one file, in
// the temporary folder, where it stayed. A root that has gone stays gone, for
// root's log and a user's alike; a missing home under a root that is there
// is still made.
TEST_F(LoggerFolderTest, ALoggerNeverMakesAgainTheRootItWasMadeUnder) {
    const struct {
        const char* name;
        bool userLibrary;
    } cases[] = {{"root's library", false}, {"the user's library", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<BaseLogger> logger;
        fs::path madeUnder;
        {
            test::TemporarySystemRoot gone;
            madeUnder = gone.path();
            logger.emplace("Quillmark-Agent.log", c.userLibrary, false, collaborators());
            logger->info("Test: while the root is there");
            ASSERT_TRUE(fs::exists(madeUnder / (c.userLibrary ? "" : "Library/Logs/Quillmark")));
        }
        ASSERT_FALSE(fs::exists(madeUnder));
        logger->info("Test: after the root has gone");
        clock->advance(BoundedLogFile::kRetryInterval);
        logger->info("Test: later still");
        logger.reset();
        EXPECT_FALSE(fs::exists(madeUnder)) << "the removed root was made again";
    }

    // A home that is not there yet, under a root that is, is made for the log.
    const fs::path home = root.path() / "home/newcomer";
    const auto folder = BoundedLogFile::openFolder(home.string(), {"Library"}, false, root.path().string());
    EXPECT_TRUE(folder);
    EXPECT_TRUE(fs::is_directory(home / "Library"));
    EXPECT_FALSE(BoundedLogFile::openFolder((root.path() / "gone/home").string(), {"Library"}, false,
                                            (root.path() / "gone").string()));
    EXPECT_FALSE(fs::exists(root.path() / "gone"));
}

}  // namespace
}  // namespace qm
