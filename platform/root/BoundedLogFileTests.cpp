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
        log.emplace([path = folder.path().string()] { return BoundedLogFile::openFolder(path, {}); },
                    "test.log", std::move(options));
    }
    fs::path path() const { return folder.path() / "test.log"; }

    test::TemporaryDirectory folder;
    std::chrono::nanoseconds now{1s};
    std::set<std::string> failing;
    int openFailures = 0;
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

// A FIFO left at the log's name (from a time its folder was open to users)
// once held the first line's open until somebody read it: the writer, and
// every thread that logs after it, waited for good.
TEST(BoundedLogFileTest, AFifoAtTheLogsNameIsRefusedWithoutWaitingForAReader) {
    StarvedLog starved;
    ASSERT_EQ(::mkfifo(starved.path().c_str(), 0644), 0);
    auto written = std::async(std::launch::async, [&] { return starved.log->write(numberedLine(0)); });
    if (written.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "the writer waits for a reader of the FIFO";
        // A reader lets the writer go, so that the test ends.
        const UniqueFd reader(::open(starved.path().c_str(), O_RDONLY | O_NONBLOCK));
        written.wait();
    }
    EXPECT_EQ(written.get(), BoundedLogFile::Written::noFile);
    EXPECT_EQ(starved.openFailures, 1);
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
    } cases[] = {
        {"a link", false, false},
        {"a folder", false, true},
        {"a folder with files, folders and links in it", false, true, true},
        {"another user's file, locked by him", true, false},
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
        } else {
            fs::create_symlink(target, lock);
        }
        auto written = std::async(std::launch::async, [&] {
            for (int i = 0; i < 20; ++i)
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
    } cases[] = {
        {"the turn-over's lock", {"test.log.lock"}},
        {"the fresh file", {"test.log"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StarvedLog starved;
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

        starved.failing.clear();
        ASSERT_EQ(starved.log->write(numberedLine(100)), BoundedLogFile::Written::yes);
        EXPECT_EQ(boundedLogText(starved.path()),
                  std::to_string(withheld) + " lines left out\n" + numberedLine(100));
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
