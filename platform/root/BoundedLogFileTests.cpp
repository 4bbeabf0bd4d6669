#include "platform/root/BoundedLogFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string boundedLogText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A log of 100 bytes in a temporary folder whose opens of the names in
// `failing` fail as in a full descriptor table, on a clock the test moves.
struct StarvedLog {
    explicit StarvedLog(std::uint64_t bound = 100) {
        BoundedLogFile::Options options;
        options.maximumBytes = bound;
        options.now = [this] { return now; };
        options.openAt = [this](int folder, const char* name, int flags, mode_t mode) {
            if (failing.contains(name)) {
                errno = EMFILE;
                return -1;
            }
            return ::openat(folder, name, flags, mode);
        };
        options.openFailed = [this] { ++openFailures; };
        options.turnOverFailed = [this] { ++turnOverFailures; };
        log.emplace([path = folder.path().string()] { return BoundedLogFile::openFolder(path, {}); },
                    "test.log", std::move(options));
    }
    fs::path path() const { return folder.path() / "test.log"; }

    test::TemporaryDirectory folder;
    std::chrono::nanoseconds now{1s};
    std::set<std::string> failing;
    int openFailures = 0;
    int turnOverFailures = 0;
    std::optional<BoundedLogFile> log;
};

std::string numberedLine(int i) {
    return "line " + std::to_string(100 + i) + "\n";  // 9 bytes
}

TEST(BoundedLogFileTest, AFileThatCannotBeOpenedAtATurnOverKeepsTheLinesAndIsOpenedOnceARetryIsDue) {
    const struct {
        const char* name;
        std::set<std::string> failing;
        bool reported;
    } cases[] = {
        {"the fresh file", {"test.log"}, true},
        {"the turn-over's lock", {"test.log.lock"}, false},
        {"both", {"test.log", "test.log.lock"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StarvedLog starved;
        ASSERT_EQ(starved.log->write(numberedLine(0)), BoundedLogFile::Written::yes);
        starved.failing = c.failing;
        // The bound is passed at the twelfth line; the rest come in the shortage.
        for (int i = 1; i < 20; ++i)
            ASSERT_EQ(starved.log->write(numberedLine(i)), BoundedLogFile::Written::yes) << i;
        starved.failing.clear();
        ASSERT_EQ(starved.log->write(numberedLine(20)), BoundedLogFile::Written::yes)
            << "before the retry is due the lines go on into the file held";
        starved.now += BoundedLogFile::kRetryInterval;
        ASSERT_EQ(starved.log->write(numberedLine(21)), BoundedLogFile::Written::yes);
        ASSERT_EQ(starved.log->write(numberedLine(22)), BoundedLogFile::Written::yes);

        std::string all;
        for (int i = 0; i <= 22; ++i) all += numberedLine(i);
        ASSERT_TRUE(fs::exists(starved.path()));
        EXPECT_EQ(boundedLogText(starved.path().string() + ".1") + boundedLogText(starved.path()), all)
            << "a line was lost";
        EXPECT_TRUE(boundedLogText(starved.path()).ends_with(numberedLine(22)));
        EXPECT_LE(fs::file_size(starved.path()), 100u);
        EXPECT_EQ(starved.openFailures, c.reported ? 1 : 0)
            << "one report in each interval, however many lines";
    }
}

TEST(BoundedLogFileTest, AFileThatCannotBeOpenedAtTheFirstLineIsTriedAgainOnceARetryIsDue) {
    StarvedLog starved;
    starved.failing = {"test.log"};
    EXPECT_EQ(starved.log->write(numberedLine(0)), BoundedLogFile::Written::noFile);
    starved.failing.clear();
    EXPECT_EQ(starved.log->write(numberedLine(1)), BoundedLogFile::Written::noFile)
        << "one attempt in each interval";
    starved.now += BoundedLogFile::kRetryInterval;
    EXPECT_EQ(starved.log->write(numberedLine(2)), BoundedLogFile::Written::yes);
    EXPECT_EQ(boundedLogText(starved.path()), numberedLine(2));
    EXPECT_EQ(starved.openFailures, 1);
}

// A writer of the log that holds its own descriptor, as another process does.
BoundedLogFile otherWriter(const fs::path& folder, std::uint64_t bound) {
    BoundedLogFile::Options options;
    options.maximumBytes = bound;
    return BoundedLogFile([path = folder.string()] { return BoundedLogFile::openFolder(path, {}); },
                          "test.log", std::move(options));
}

// What sits at the log's name may be left from a time its folder was open
// to users, and a second link to root's log may be made by any user who can
// see it. A writer refused them all, for good: no line went anywhere, and a
// FIFO once held the writer until somebody read it. The entry is moved aside
// and the next line goes into a fresh file of the writer's own.
TEST(BoundedLogFileTest, WhatIsNotTheWritersSoleFileAtTheLogsNameGivesWayToAFreshFile) {
    constexpr uid_t kOtherUser = 4242;
    const struct {
        const char* name;
        std::function<void(const fs::path& log, const fs::path& elsewhere)> leave;
        bool keptAsOlder = false;
        bool needsRoot = false;
    } cases[] = {
        {"a second link elsewhere",
         [](const fs::path& log, const fs::path& elsewhere) {
             std::ofstream(log) << "root's line\n";
             fs::create_hard_link(log, elsewhere / "link-to-the-log");
         },
         true},
        {"a second link to a file elsewhere",
         [](const fs::path& log, const fs::path& elsewhere) {
             std::ofstream(elsewhere / "root-only") << "root's\n";
             fs::create_hard_link(elsewhere / "root-only", log);
         },
         true},
        {"a FIFO", [](const fs::path& log, const fs::path&) { ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0); }},
        {"an empty folder", [](const fs::path& log, const fs::path&) { fs::create_directory(log); }},
        {"a folder with a tree in it",
         [](const fs::path& log, const fs::path& elsewhere) {
             fs::create_directories(log / "a/b");
             std::ofstream(log / "a/b/file") << "left\n";
             fs::create_directory_symlink(elsewhere, log / "a/link-elsewhere");
         }},
        {"a link",
         [](const fs::path& log, const fs::path& elsewhere) {
             std::ofstream(elsewhere / "root-only") << "root's\n";
             fs::create_symlink(elsewhere / "root-only", log);
         }},
        {"another user's file",
         [](const fs::path& log, const fs::path&) {
             std::ofstream(log) << "his\n";
             ASSERT_EQ(::chown(log.c_str(), kOtherUser, kOtherUser), 0);
         },
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            std::cout << "skipped without root, which alone gives a file to another user: " << c.name << "\n";
            continue;
        }
        StarvedLog starved;
        const test::TemporaryDirectory elsewhere;
        c.leave(starved.path(), elsewhere.path());
        // Never opened as a file when it is not one: a FIFO would hold the test.
        const std::string before = fs::is_regular_file(fs::symlink_status(starved.path()))
                                       ? boundedLogText(starved.path())
                                       : std::string();
        std::set<std::string> outsideBefore;
        for (const auto& entry : fs::recursive_directory_iterator(elsewhere.path()))
            outsideBefore.insert(entry.path().string() + "=" +
                                 (entry.is_regular_file() ? boundedLogText(entry.path()) : ""));

        auto written = std::async(std::launch::async, [&] { return starved.log->write(numberedLine(0)); });
        if (written.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "the writer waits for a reader of the FIFO";
            // A reader lets the writer go, so that the test ends.
            const UniqueFd reader(::open(starved.path().c_str(), O_RDONLY | O_NONBLOCK));
            written.wait();
        }
        EXPECT_EQ(written.get(), BoundedLogFile::Written::yes);
        struct stat status {};
        ASSERT_EQ(::lstat(starved.path().c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && status.st_nlink == 1);
        EXPECT_EQ(boundedLogText(starved.path()), numberedLine(0)) << "the line is not in a fresh file";
        EXPECT_EQ(starved.openFailures, 0);
        if (c.keptAsOlder) {
            EXPECT_EQ(boundedLogText(starved.path().string() + ".1"), before)
                << "its lines are the older file";
        }
        std::set<std::string> outsideAfter;
        for (const auto& entry : fs::recursive_directory_iterator(elsewhere.path()))
            outsideAfter.insert(entry.path().string() + "=" +
                                (entry.is_regular_file() ? boundedLogText(entry.path()) : ""));
        EXPECT_EQ(outsideAfter, outsideBefore) << "something outside the log's folder changed";

        ASSERT_EQ(starved.log->write(numberedLine(1)), BoundedLogFile::Written::yes);
        ASSERT_EQ(otherWriter(starved.folder.path(), 100).write(numberedLine(2)),
                  BoundedLogFile::Written::yes);
        EXPECT_EQ(boundedLogText(starved.path()), numberedLine(0) + numberedLine(1) + numberedLine(2))
            << "writers after it write to the same fresh file";
    }
}

// A folder left at the older file's name, from a time the log's folder was
// open to users, kept every turn-over from moving the file aside: each one
// emptied the file instead, and the lines before it were lost.
TEST(BoundedLogFileTest, WhatIsLeftAtTheOlderFilesNameGivesWayAtATurnOver) {
    const struct {
        const char* name;
        std::function<void(const fs::path& older, const fs::path& elsewhere)> leave;
    } cases[] = {
        {"an empty folder", [](const fs::path& older, const fs::path&) { fs::create_directory(older); }},
        {"a folder with a tree in it",
         [](const fs::path& older, const fs::path& elsewhere) {
             fs::create_directories(older / "a/b");
             std::ofstream(older / "a/b/file") << "left\n";
             fs::create_directory_symlink(elsewhere, older / "a/link-elsewhere");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StarvedLog starved;
        const test::TemporaryDirectory elsewhere;
        std::ofstream(elsewhere.path() / "kept") << "kept\n";
        const fs::path older = starved.path().string() + ".1";
        c.leave(older, elsewhere.path());

        std::string first;
        std::string next;
        for (int i = 0; i < 15; ++i) {
            ASSERT_EQ(starved.log->write(numberedLine(i)), BoundedLogFile::Written::yes);
            (i < 12 ? first : next) += numberedLine(i);
        }
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(older)));
        EXPECT_EQ(boundedLogText(older), first) << "the lines before the turn-over are lost";
        EXPECT_EQ(boundedLogText(starved.path()), next);
        EXPECT_EQ(boundedLogText(elsewhere.path() / "kept"), "kept\n");
    }
}

// Several processes write one log, each through its own descriptor. A writer
// whose file another had moved aside added its next line to that older file,
// past the older file's bound; one whose file another had removed (a second
// turn-over, or the log started afresh) wrote its next lines into the removed
// file, where nobody would ever read them.
TEST(BoundedLogFileTest, AWriterWhoseFileAnotherMovedAsideOrRemovedWritesItsNextLineToTheNamedFile) {
    const struct {
        const char* name;
        int othersLines;  // the other writer's lines, or -1 for a log started afresh
    } cases[] = {
        {"turned over once by another writer", 12},
        {"turned over twice by another writer", 30},
        {"started afresh by another writer", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StarvedLog starved;
        ASSERT_EQ(starved.log->write(numberedLine(0)), BoundedLogFile::Written::yes);
        BoundedLogFile other = otherWriter(starved.folder.path(), 100);
        if (c.othersLines < 0) {
            ASSERT_TRUE(other.startAfresh());
        } else {
            for (int i = 1; i <= c.othersLines; ++i)
                ASSERT_EQ(other.write(numberedLine(i)), BoundedLogFile::Written::yes);
        }
        const std::string idle = "the idle writer's line\n";
        ASSERT_EQ(starved.log->write(idle), BoundedLogFile::Written::yes);
        EXPECT_TRUE(boundedLogText(starved.path()).ends_with(idle)) << "the line is not in the named file";
        for (const fs::path& each : {starved.path(), fs::path(starved.path().string() + ".1")})
            if (fs::exists(each)) {
                EXPECT_LE(fs::file_size(each), 100u + idle.size()) << each;
            }
    }
}

// What sits at the turn-over lock's name may be left from a time the
// folder was open to users. A link or a folder there once kept the log from
// ever turning over, so that it grew without bound (a folder with anything
// in it even after empty ones were replaced); a file of a user's was
// locked through, and the user, holding a lock on it, held the writer (and
// every thread logging after it) for good.
TEST(BoundedLogFileTest, WhatIsNotTheWritersOwnFileAtTheLocksNameNeitherHoldsNorStopsATurnOver) {
    constexpr uid_t kOtherUser = 4242;
    const struct {
        const char* name;
        bool otherUsersFile;
        bool folder;
        bool filled = false;
        // A chain of folders this deep, or this many files, in the folder.
        int depth = 0;
        int width = 0;
        // A second name of a file the writer's user owns (one a user may
        // read, linked while the folder was open), locked through the other.
        bool secondName = false;
    } cases[] = {
        {"a link", false, false},
        {"a folder", false, true},
        {"a folder with files, folders and links in it", false, true, true},
        {"a tree 20 deep", false, true, false, 20},
        {"a folder of more files than a step removes", false, true, false, 0, 5000},
        {"another user's file, locked by him", true, false},
        {"a second name of the writer's own file, locked through the other", false, false, false, 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherUsersFile && ::geteuid() != 0) {
            std::cout << "skipped without root: " << c.name << "\n";
            continue;
        }
        StarvedLog starved;
        const fs::path lock = starved.folder.path() / "test.log.lock";
        const fs::path target = starved.folder.path() / "root-only";
        std::ofstream(target) << "root's\n";
        UniqueFd held;
        if (c.otherUsersFile) {
            std::ofstream(lock) << "";
            ASSERT_EQ(::chown(lock.c_str(), kOtherUser, kOtherUser), 0);
            held.reset(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
        } else if (c.secondName) {
            fs::create_hard_link(target, lock);
            held.reset(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
        } else if (c.folder) {
            fs::create_directory(lock);
            if (c.filled) {
                fs::create_directories(lock / "a/b/c");
                std::ofstream(lock / "a/b/c/file") << "left\n";
                std::ofstream(lock / "file") << "left\n";
                // Removing the tree must not follow these.
                fs::create_symlink(target, lock / "a/link-to-root-only");
                fs::create_directory_symlink(starved.folder.path(), lock / "a/b/link-to-the-logs-folder");
            }
            fs::path deepest = lock;
            for (int level = 0; level < c.depth; ++level) deepest /= "d";
            fs::create_directories(deepest);
            if (c.depth > 0) fs::create_symlink(target, deepest / "link-to-root-only");
            for (int i = 0; i < c.width; ++i) std::ofstream(lock / std::to_string(i)) << "";
        } else {
            fs::create_symlink(target, lock);
        }
        // Five turn-overs: what could not be removed at once goes at the later ones.
        auto written = std::async(std::launch::async, [&] {
            for (int i = 0; i < 60; ++i)
                if (starved.log->write(numberedLine(i)) != BoundedLogFile::Written::yes) return false;
            return true;
        });
        if (written.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "the writer waits for the user's lock";
            held.reset();
            written.wait();
        }
        EXPECT_TRUE(written.get());
        EXPECT_TRUE(fs::exists(starved.path().string() + ".1")) << "the log did not turn over";
        EXPECT_LE(fs::file_size(starved.path()), 100u);
        EXPECT_EQ(boundedLogText(target), "root's\n");
        EXPECT_TRUE(fs::is_regular_file(lock)) << "the lock was not made in its place";
        EXPECT_EQ(starved.turnOverFailures, 0);
        std::set<std::string> left;
        for (const auto& entry : fs::directory_iterator(starved.folder.path()))
            left.insert(entry.path().filename().string());
        EXPECT_EQ(left, (std::set<std::string>{"root-only", "test.log", "test.log.1", "test.log.lock"}))
            << "what was moved aside is not removed";
    }
}

// While neither a fresh file nor the turn-over's lock could be opened, the
// file held took every line: a shortage that lasted let it grow without
// end. It now takes lines up to twice its bound, and the lines past that
// are counted and summed up once a file opens.
TEST(BoundedLogFileTest, ALongShortageKeepsTheFileHeldWithinTwiceItsBoundAndSumsUpTheLinesLeftOut) {
    const struct {
        const char* name;
        std::set<std::string> failing;
        int lockTreeDepth = 0;
    } cases[] = {
        {"the turn-over's lock", {"test.log.lock"}},
        {"the turn-over's lock, with a tree 20 deep at its name", {"test.log.lock"}, 20},
        {"the fresh file", {"test.log"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StarvedLog starved;
        fs::path deepest = starved.folder.path() / "test.log.lock";
        for (int level = 0; level < c.lockTreeDepth; ++level) deepest /= "d";
        if (c.lockTreeDepth > 0) fs::create_directories(deepest);
        std::vector<BoundedLogFile::Written> results{starved.log->write(numberedLine(0))};
        starved.failing = c.failing;
        // 9 bytes a line: the bound is passed at the twelfth, twice the bound at the twenty-third.
        for (int i = 1; i < 100; ++i) {
            results.push_back(starved.log->write(numberedLine(i)));
            // The shortage lasts: every retry fails too.
            starved.now += BoundedLogFile::kRetryInterval;
        }
        const fs::path held = fs::exists(starved.path().string() + ".1")
                                  ? fs::path(starved.path().string() + ".1")
                                  : starved.path();
        EXPECT_LE(fs::file_size(held), 200u);
        const auto written = std::count(results.begin(), results.end(), BoundedLogFile::Written::yes);
        const auto withheld = std::count(results.begin(), results.end(), BoundedLogFile::Written::withheld);
        EXPECT_EQ(written + withheld, 100);
        std::string kept;
        for (int i = 0; i < written; ++i) kept += numberedLine(i);
        EXPECT_EQ(boundedLogText(held), kept) << "the lines kept are the first ones, without a gap";

        EXPECT_GT(withheld, 0);
        if (c.failing.contains("test.log.lock")) {
            EXPECT_GT(starved.turnOverFailures, 0) << "the lock's failure is not reported";
        }

        starved.failing.clear();
        ASSERT_EQ(starved.log->write(numberedLine(100)), BoundedLogFile::Written::yes);
        EXPECT_EQ(boundedLogText(starved.path()),
                  std::to_string(withheld) + " lines left out\n" + numberedLine(100));
        EXPECT_TRUE(fs::is_regular_file(starved.folder.path() / "test.log.lock"));
        ASSERT_EQ(starved.log->write(numberedLine(101)), BoundedLogFile::Written::yes);
        EXPECT_TRUE(boundedLogText(starved.path()).ends_with(numberedLine(100) + numberedLine(101)))
            << "the summary is written once";
    }
}

TEST(BoundedLogFileTest, FoldersAreMadeWithTheirOwnModeAndRefusedWhenOthersMayWriteThem) {
    test::TemporaryDirectory folder;
    const mode_t previous = ::umask(0);
    const auto made = BoundedLogFile::openFolder(folder.path().string(), {"Library", "Logs"});
    const auto missingBase = BoundedLogFile::openFolder((folder.path() / "home/user").string(), {"Library"});
    ::umask(previous);
    ASSERT_TRUE(made);
    ASSERT_TRUE(missingBase);
    for (const fs::path& each :
         {folder.path() / "Library", folder.path() / "Library/Logs", folder.path() / "home",
          folder.path() / "home/user", folder.path() / "home/user/Library"})
        EXPECT_EQ(fs::status(each).permissions(), fs::perms(0755)) << each;

    fs::create_directories(folder.path() / "open");
    fs::permissions(folder.path() / "open", fs::perms(0777));
    fs::create_directories(folder.path() / "target");
    fs::create_symlink(folder.path() / "target", folder.path() / "link");
    const struct {
        const char* name;
        std::string base;
        std::vector<std::string> below;
        int error;
    } refused[] = {
        {"a folder below open to others", folder.path().string(), {"open"}, EPERM},
        {"the base open to others, nothing below", (folder.path() / "open").string(), {}, EPERM},
        {"a link below", folder.path().string(), {"link"}, ENOTDIR},
        {"a name that leaves the folder", folder.path().string(), {".."}, EINVAL},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_FALSE(BoundedLogFile::openFolder(c.base, c.below));
        EXPECT_EQ(errno, c.error);
    }
}

}  // namespace
}  // namespace qm
