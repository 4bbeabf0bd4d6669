#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/root/EnvironmentSetting.h"
#include "shared/base/BaseLogger.h"
#include "shared/base/CachedLogger.h"
#include "shared/base/testing/LoggerFixture.h"
#include "shared/foundation/testing/ZoneFiles.h"
#include "tests/support/ScopedEnvironmentVariable.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<std::string> rotationTestLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class LoggerRotationTest : public test::LoggerFixture {
  protected:
    // A file found at start counts as made today, so the daily rule keeps it.
    BaseLogger::Collaborators bounded(std::uint64_t bytes) {
        auto made = collaborators([this](const std::string&) { return std::optional(clock->now()); });
        made.maximumFileBytes = bytes;
        return made;
    }
    std::string olderPath() const { return logPath + ".1"; }
    // Made by a program that gained privileges at start, with its user's TZ
    // set to `zone`, over a log born at `born` beside an older file.
    template <class TimePoint>
    void startPrivilegedLoggerUnder(const char* zone, TimePoint born) {
        const ScopedStartPrivileges privileged(
            std::make_shared<const StartPrivileges>(StartPrivileges{true}));
        {
            const test::ScopedEnvironmentVariable userZone("TZ", std::string(zone));
            ::tzset();
            fs::create_directories(fs::path(logPath).parent_path());
            std::ofstream(logPath, std::ios::binary) << "current line\n";
            std::ofstream(olderPath(), std::ios::binary) << "older line\n";
            BaseLogger logger("Quillmark-Agent.log", false, false,
                              collaborators([&](const std::string&) { return std::optional(born); }));
        }
        ::tzset();
    }
};

TEST_F(LoggerRotationTest, ALogThatPassesItsBoundMovesToTheOlderFileAndAFreshOneTakesTheNewestLines) {
    BaseLogger logger("Quillmark-Agent.log", false, false, bounded(1000));
    // Each line is "yyyy-MM-dd HH:mm:ss [INFO] Test: line NNNN\n", 42 bytes.
    for (int i = 1000; i < 1100; ++i) logger.info("Test: line " + std::to_string(i));

    const auto current = rotationTestLines(readFile(logPath));
    const auto older = rotationTestLines(readFile(olderPath()));
    EXPECT_LE(fs::file_size(logPath), 1000u);
    EXPECT_LE(fs::file_size(olderPath()), 1000u + 42u)
        << "a file is turned over with the line that passed the bound";
    ASSERT_FALSE(current.empty());
    ASSERT_FALSE(older.empty());
    EXPECT_EQ(current.back(), stamp() + " [INFO] Test: line 1099") << "the newest line is kept";
    // The two files hold the newest lines without a gap: the older one ends
    // with the line before the current one's first.
    EXPECT_EQ(older.back().substr(older.back().size() - 4),
              std::to_string(std::stoi(current.front().substr(current.front().size() - 4)) - 1));
    EXPECT_EQ(older.back().substr(0, stamp().size() + 8), stamp() + " [INFO] ") << "the line format is kept";
}

TEST_F(LoggerRotationTest, AFileAlreadyPastTheBoundAtStartIsTurnedOverAtTheFirstLine) {
    fs::create_directories(fs::path(logPath).parent_path());
    std::ofstream(logPath, std::ios::binary) << std::string(5000, 'x') << '\n';
    BaseLogger logger("Quillmark-Agent.log", false, false, bounded(1000));
    logger.error("Test: first");
    EXPECT_EQ(readFile(logPath), "");
    EXPECT_EQ(readFile(olderPath()), std::string(5000, 'x') + "\n" + stamp() + " [ERROR] Test: first\n");
    logger.error("Test: second");
    EXPECT_EQ(readFile(logPath), stamp() + " [ERROR] Test: second\n");
}

TEST_F(LoggerRotationTest, ThreadsLoggingAcrossTurnsOverLoseNoLineAndMixNone) {
    BaseLogger logger("Quillmark-Agent.log", false, false, bounded(1 << 20));
    constexpr int kThreads = 4;
    constexpr int kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < kLines; ++i)
                logger.info("Test: thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (auto& thread : threads) thread.join();
    // 8,000 lines of about 50 bytes: the bound of 1 MiB is not reached, so
    // every line is in one file; a smaller bound checks the turn itself.
    EXPECT_EQ(rotationTestLines(readFile(logPath)).size(), std::size_t{kThreads * kLines});

    BaseLogger small("Small.log", false, false, bounded(4096));
    const std::string smallPath = fs::path(logPath).parent_path() / "Small.log";
    threads.clear();
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&small, t] {
            for (int i = 0; i < kLines; ++i)
                small.info("Test: thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (auto& thread : threads) thread.join();
    EXPECT_LE(fs::file_size(smallPath), 4096u);
    for (const std::string& path : {smallPath, smallPath + ".1"})
        for (const auto& line : rotationTestLines(readFile(path)))
            EXPECT_TRUE(line.starts_with(stamp() + " [INFO] Test: thread ")) << path << ": " << line;
}

// Two processes that log to one file (the authorization module runs in
// every sudo) each hold a descriptor of it. The one that turns the file over
// moves it to the older file; the other, still writing into the moved file,
// once set aside the fresh one in its turn, and the older file's lines went.
TEST_F(LoggerRotationTest, AWriterWhoseFileAnotherTurnedOverFollowsToTheFreshFileAndKeepsTheOlderOne) {
    BaseLogger first("Quillmark-AuthModule.log", false, false, bounded(1000));
    BaseLogger second("Quillmark-AuthModule.log", false, false, bounded(1000));
    const std::string path = fs::path(logPath).parent_path() / "Quillmark-AuthModule.log";
    second.info("Test: second opens the file");
    for (int i = 1000; !fs::exists(path + ".1"); ++i) first.info("Test: line " + std::to_string(i));
    first.info("Test: first after the turn");
    second.info("Test: second after the turn");
    second.info("Test: second again");

    const auto older = rotationTestLines(readFile(path + ".1"));
    ASSERT_GE(older.size(), 2u);
    EXPECT_EQ(older.front(), stamp() + " [INFO] Test: second opens the file");
    EXPECT_TRUE(older.back().starts_with(stamp() + " [INFO] Test: line "))
        << "a line after the turn went on into the older file, past its bound: " << older.back();
    EXPECT_EQ(readFile(path), stamp() + " [INFO] Test: first after the turn\n" + stamp() +
                                  " [INFO] Test: second after the turn\n" + stamp() +
                                  " [INFO] Test: second again\n");
}

// A turn-over once moved the file aside and, the descriptor table being full
// for a moment, could not open the fresh one: the process logged nothing
// more, for good, and the log's name stayed empty.
TEST_F(LoggerRotationTest, ATurnOverInADescriptorShortageKeepsTheLinesAndOpensTheFileLater) {
    const std::string path = fs::path(logPath).parent_path() / "Quillmark-HealthService.log";
    const auto line = [](int i) { return "Test: line " + std::to_string(i); };
    constexpr int kDuringTheShortage = 40;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Alone in this process, the logger may be starved of descriptors.
        BaseLogger logger("Quillmark-HealthService.log", false, false, bounded(1000));
        logger.info(line(0));
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
        std::vector<int> held;
        for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) held.push_back(fd);
        if (errno != EMFILE) ::_exit(4);
        // 42 bytes a line: the bound is passed halfway.
        for (int i = 1; i <= kDuringTheShortage; ++i) logger.info(line(i));
        for (const int fd : held) ::close(fd);
        clock->advance(1s);
        logger.info(line(kDuringTheShortage + 1));
        logger.info(line(kDuringTheShortage + 2));
        // The turn-over's lock could not be had either: that reaches the system log too.
        bool turnOverReported = false;
        for (const auto& entry : systemLog->entries())
            turnOverReported |= entry.text == "Quillmark [ERROR] Failed to turn over log file " + path;
        ::_exit(turnOverReported ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    ASSERT_TRUE(fs::exists(path)) << "the log's name is left empty";
    std::vector<std::string> expected;
    for (int i = 0; i <= kDuringTheShortage + 2; ++i) expected.push_back(line(i));
    std::vector<std::string> found;
    for (const std::string& file : {path + ".1", path})
        for (const auto& each : rotationTestLines(readFile(file)))
            found.push_back(each.substr(each.find("Test: ")));
    EXPECT_EQ(found, expected) << "a line was lost";
    const auto current = rotationTestLines(readFile(path));
    ASSERT_FALSE(current.empty());
    EXPECT_TRUE(current.back().ends_with(line(kDuringTheShortage + 2)));
    EXPECT_LE(fs::file_size(path), 1000u);
}

// Writers that pass the bound at the same moment once each moved the file
// aside in turn: the second move replaced the older file with the fresh one,
// and every line of the file before went.
TEST_F(LoggerRotationTest, ProcessesTurningOneLogOverAtOnceLoseNoFile) {
    const std::string path = fs::path(logPath).parent_path() / "Quillmark-AuthModule.log";
    fs::create_directories(fs::path(path).parent_path());
    constexpr int kWriters = 8;
    constexpr int kRounds = 5;
    const std::string earlier = std::string(989, 'x') + "\n";
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        fs::remove(path + ".1");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << earlier;
        int ready[2];
        int gate[2];
        int passed[2];
        int secondGate[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(gate), 0);
        ASSERT_EQ(::pipe(passed), 0);
        ASSERT_EQ(::pipe(secondGate), 0);
        std::vector<pid_t> writers;
        for (int w = 0; w < kWriters; ++w) {
            const pid_t writer = ::fork();
            ASSERT_GE(writer, 0);
            if (writer == 0) {
                ::close(gate[1]);
                ::close(secondGate[1]);
                BaseLogger logger("Quillmark-AuthModule.log", false, false, bounded(2000));
                // Opens the file: every writer holds it before any passes the bound.
                logger.info("Test: writer " + std::to_string(w) + " is ready");
                char byte = 'r';
                if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
                // Every writer waits here until the gate closes, then passes the bound.
                (void)!::read(gate[0], &byte, 1);
                logger.info("Test: writer " + std::to_string(w) + " " + std::string(80, 'y'));
                // Lines written at the same moment each see the file's length
                // from before the others': together they may pass the bound
                // with no writer seeing it. Once all are in, every writer's
                // next line finds the file past it, and all turn it over at once.
                if (::write(passed[1], &byte, 1) != 1) ::_exit(3);
                (void)!::read(secondGate[0], &byte, 1);
                logger.info("Test: writer " + std::to_string(w) + " past the bound");
                ::_exit(0);
            }
            writers.push_back(writer);
        }
        ::close(ready[1]);
        ::close(gate[0]);
        for (int w = 0; w < kWriters; ++w) {
            char byte = 0;
            ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        }
        ::close(gate[1]);
        ::close(ready[0]);
        ::close(passed[1]);
        ::close(secondGate[0]);
        for (int w = 0; w < kWriters; ++w) {
            char byte = 0;
            ASSERT_EQ(::read(passed[0], &byte, 1), 1);
        }
        ::close(secondGate[1]);
        ::close(passed[0]);
        for (const pid_t writer : writers) {
            int status = 0;
            ASSERT_EQ(::waitpid(writer, &status, 0), writer);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        // The writers' lines pass the bound once: the older file keeps the
        // earlier lines, and every writer's lines are in one file or the other.
        const std::string older = readFile(path + ".1");
        ASSERT_TRUE(older.starts_with(earlier))
            << "the older file was replaced: " << older.size() << " bytes";
        EXPECT_EQ(
            rotationTestLines(older.substr(earlier.size())).size() + rotationTestLines(readFile(path)).size(),
            std::size_t{3 * kWriters});
    }
}

// Root's logs are readable by everyone, and a reader may lock what he has
// open. A writer turning the file over must not wait for such a lock.
TEST_F(LoggerRotationTest, AReadersLockOnTheLogHoldsUpNoTurnOver) {
    BaseLogger logger("Quillmark-AuthModule.log", false, false, bounded(200));
    const std::string path = fs::path(logPath).parent_path() / "Quillmark-AuthModule.log";
    logger.info("Test: the file is there");
    const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(::flock(reader, LOCK_EX), 0);
    auto logged = std::async(std::launch::async, [&] {
        for (int i = 0; i < 10; ++i) logger.info("Test: line " + std::to_string(i));
    });
    const bool done = logged.wait_for(30s) == std::future_status::ready;
    ::close(reader);
    ASSERT_TRUE(done) << "a writer waited for the reader's lock";
    EXPECT_TRUE(fs::exists(path + ".1"));
}

// A process's umask may be its user's (the authorization module runs in a
// user's sudo): the fresh file of a root log is still writable by its owner
// alone.
TEST_F(LoggerRotationTest, TheFreshFileIsWritableByItsOwnerAloneWhateverTheUmask) {
    const mode_t previous = ::umask(0);
    BaseLogger logger("Quillmark-AuthModule.log", false, false, bounded(200));
    for (int i = 0; i < 10; ++i) logger.info("Test: line " + std::to_string(i));
    ::umask(previous);
    const std::string path = fs::path(logPath).parent_path() / "Quillmark-AuthModule.log";
    ASSERT_TRUE(fs::exists(path + ".1"));
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
}

// The daily rule starts a log begun on an earlier day afresh: the lines
// before it, kept in the older file, go with it, as they did before a log
// had an older file.
TEST_F(LoggerRotationTest, ALogStartedAfreshAtStartTakesItsOlderFileWithIt) {
    struct Case {
        const char* name;
        std::chrono::hours bornBefore;
        bool resetLog;
        bool olderKept;
    };
    const Case cases[] = {
        {"born today", 0h, false, true},
        {"born yesterday", 30h, false, false},
        {"born today, reset", 0h, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(fs::path(logPath).parent_path());
        std::ofstream(logPath, std::ios::binary) << "current line\n";
        std::ofstream(olderPath(), std::ios::binary) << "older line\n";
        const auto now = clock->now();
        auto made = collaborators([&](const std::string&) { return std::optional(now - c.bornBefore); });
        BaseLogger logger("Quillmark-Agent.log", false, c.resetLog, made);
        EXPECT_EQ(fs::exists(olderPath()), c.olderKept);
        EXPECT_EQ(readFile(logPath), c.olderKept ? "current line\n" : "");
    }
}

// A program that runs with privileges it did not start with (the
// authorization module in every sudo) has an environment its user chose,
// TZ included: a zone that put a midnight between the log's birth and now
// made the file look begun on an earlier day, and any user's sudo emptied
// root's log and its older file.
TEST_F(LoggerRotationTest, AUsersTimeZoneNeverStartsARootLogAfresh) {
    const auto now = clock->now();
    const auto born = now - 30min;
    // East of UTC by `east`, local time is 15 minutes past a midnight: the
    // file was born the local day before.
    const long secondsOfDay = static_cast<long>(std::chrono::system_clock::to_time_t(now) % 86400);
    long east = ((15 * 60 - secondsOfDay) % 86400 + 86400) % 86400;
    if (east > 12 * 3600) east -= 86400;
    const long magnitude = std::labs(east);
    char zone[64];
    std::snprintf(zone, sizeof zone, "QMT%c%02ld:%02ld:%02ld", east >= 0 ? '-' : '+', magnitude / 3600,
                  magnitude / 60 % 60, magnitude % 60);
    startPrivilegedLoggerUnder(zone, born);
    EXPECT_EQ(readFile(logPath), "current line\n") << "started afresh under TZ=" << zone;
    EXPECT_EQ(readFile(olderPath()), "older line\n");
}

// Bounded by size alone, the authorization module's log once kept its lines
// for good: the daily rule still holds for it, by the days of UTC, which no
// zone of its user's moves.
TEST_F(LoggerRotationTest, APrivilegedProgramsLogBornOnAnEarlierDayIsStartedAfreshWhateverItsUsersTimeZone) {
    const auto now = clock->now();
    const long secondsOfDay = static_cast<long>(std::chrono::system_clock::to_time_t(now) % 86400);
    // A minute before the last midnight of UTC.
    const auto born = now - std::chrono::seconds(secondsOfDay + 60);
    // West of UTC by half an hour more than the time since that midnight:
    // in the user's zone both fall on one day (the fixture's clock is
    // in the afternoon, so the zone is less than a day west).
    const long west = secondsOfDay + 30 * 60;
    ASSERT_LT(west, 24L * 3600);
    char zone[64];
    std::snprintf(zone, sizeof zone, "QMT+%02ld:%02ld:%02ld", west / 3600, west / 60 % 60, west % 60);
    startPrivilegedLoggerUnder(zone, born);
    EXPECT_EQ(readFile(logPath), "") << "kept under TZ=" << zone;
    EXPECT_FALSE(fs::exists(olderPath()));
}

// The authorization module's log is written by programs that gained
// privileges (sudo, su: their days were UTC's) and by programs started as
// root (a login: their local days). Outside UTC the file was started afresh
// twice a day, and every day the lines between the two midnights went; the
// lines of a privileged program were stamped in its user's TZ. Every writer
// now takes the day and the stamp from the system's zone.
TEST_F(LoggerRotationTest, WritersInTwoZonesAndWithAUsersTimeZoneKeepOneLogWithEveryLine) {
    using namespace std::chrono;
    // Nine hours east of UTC: at 00:30 UTC it is 09:30 there.
    test::installSystemZone(root.path(), "Test/East", test::zoneFile(9 * 3600, {}, "<+09>-9"));
    clock->setNow(sys_days(2026y / March / 11) + 30min);
    const std::string localStamp = "2026-03-11 09:30:00";
    struct Writer {
        const char* name;
        bool privileged;
        std::optional<std::string> zone;
    };
    const Writer writers[] = {
        {"a privileged program, its user's TZ west", true, "QMT+10"},
        {"a root program, TZ east of the system's", false, "QMT-14"},
        {"a root program, no TZ", false, std::nullopt},
        {"a privileged program, no TZ", true, std::nullopt},
        {"a privileged program, its user's TZ UTC", true, "UTC"},
    };
    const auto write = [&](const Writer& writer, system_clock::time_point born, const std::string& line) {
        const ScopedStartPrivileges privileges(
            std::make_shared<const StartPrivileges>(StartPrivileges{writer.privileged}));
        const test::ScopedEnvironmentVariable zone("TZ", writer.zone);
        ::tzset();
        {
            BaseLogger logger("Quillmark-AuthModule.log", false, false,
                              collaborators([&](const std::string&) { return std::optional(born); }));
            logger.info(line);
        }
        ::tzset();
    };
    const std::string path = fs::path(logPath).parent_path() / "Quillmark-AuthModule.log";

    // Born at 00:30 of the system's day, the UTC day before: one log.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << "earlier\n";
    std::string expected = "earlier\n";
    for (const auto& writer : writers) {
        SCOPED_TRACE(writer.name);
        write(writer, sys_days(2026y / March / 10) + 15h + 30min, std::string("Test: ") + writer.name);
        expected += localStamp + " [INFO] Test: " + writer.name + "\n";
        EXPECT_EQ(readFile(path), expected);
    }

    // At 01:00 of the system's next day, 16:00 UTC: born at 23:30 of the
    // system's day before, the same UTC day, the log is started afresh
    // whoever comes first.
    clock->setNow(sys_days(2026y / March / 11) + 16h);
    for (const auto& writer : writers) {
        SCOPED_TRACE(writer.name);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << "yesterday's\n";
        write(writer, sys_days(2026y / March / 11) + 14h + 30min, "Test: first today");
        EXPECT_EQ(readFile(path), "2026-03-12 01:00:00 [INFO] Test: first today\n");
    }
}

TEST_F(LoggerRotationTest, ACachedLoggersBatchesAreBoundToo) {
    CachedLogger logger("Quillmark-Agent.log", false, false, bounded(10000));
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 1001; ++i) logger.info("Test: batched");
    }
    // Each batch of 1,000 lines passes the bound by itself and is turned over at once.
    EXPECT_LE(fs::file_size(logPath), 10000u);
    EXPECT_TRUE(fs::exists(olderPath()));
}

}  // namespace
}  // namespace qm
