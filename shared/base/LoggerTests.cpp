/*
 * Checks what the loggers leave behind: file lines with their time stamps, system log entries, the
 * choice of folder, and the logger installed for the process. Most tests build a logger on the
 * fixture's clock and captured system log, write a few lines and compare the results exactly.
 * Whether an existing file is emptied is decided when a logger is constructed, so file and clock
 * must be prepared before that. The last two tests set up a system root of their own.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/root/EnvironmentSetting.h"
#include "platform/root/SystemLog.h"
#include "shared/base/BaseLogger.h"
#include "shared/base/CachedLogger.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/LoggerFixture.h"
#include "shared/foundation/QMTimeFormatter.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Entry = SystemLogCapture::Entry;

void writeFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Opening the stream this way drops any earlier content, so the file ends up with exactly the
    // given text.
    std::ofstream(path, std::ios::binary) << content;
}

using LoggerTest = test::LoggerFixture;

TEST_F(LoggerTest, EachLevelWritesItsSystemLogEntryAndFileLine) {
    // The two flags after the file name choose the user's library and a reset of the log at start.
    BaseLogger logger("Quillmark-Agent.log", false, false, collaborators());
    EXPECT_EQ(logger.logUrl(), logPath);
    logger.error("A: one");
    logger.warning("B: two");
    // The percent sign must come through as plain text and not be taken as the start of a format.
    logger.info("C: 100% three");
    logger.debug("D: four");
    // Asking for the file explicitly makes no difference: neither debug line appears in the
    // expected file or entries.
    logger.debug("D: five", true);

    const std::string time = stamp();
    EXPECT_EQ(readFile(logPath),
              time + " [ERROR] A: one\n" + time + " [WARNING] B: two\n" + time + " [INFO] C: 100% three\n");
    EXPECT_EQ(systemLog->entries(), (std::vector<Entry>{{LOG_ERR, "Quillmark [ERROR] A: one"},
                                                        {LOG_NOTICE, "Quillmark [WARNING] B: two"},
                                                        {LOG_INFO, "Quillmark [INFO] C: 100% three"}}));
}

TEST_F(LoggerTest, WriteToFileFalseReachesOnlyTheSystemLog) {
    BaseLogger logger("Quillmark-Agent.log", false, false, collaborators());
    logger.error("quiet", false);
    logger.warning("quiet", false);
    logger.info("quiet", false);
    EXPECT_EQ(readFile(logPath), "");
    // Three entries show that error, warning and info all still reached the system log.
    EXPECT_EQ(systemLog->entries().size(), 3u);
}

TEST_F(LoggerTest, UserLibraryLogStaysUnderTheSystemRootInForce) {
    // The strings of the passwd entry lie in this buffer, so it has to live as long as pw_dir is
    // read.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    ASSERT_EQ(::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found), 0);
    // getpwuid_r also returns 0 when the user has no entry and reports that only through the null
    // pointer.
    ASSERT_NE(found, nullptr);
    BaseLogger logger("Quillmark-App.log", true, false, collaborators());
    logger.info("in the user's library");
    const std::string path = systemPath(found->pw_dir) + "/Library/Logs/Quillmark/Quillmark-App.log";
    // A position of 0 means the path starts with the root, so the test has not written into the
    // real home folder.
    EXPECT_EQ(path.rfind(systemRoot() + "/", 0), 0u) << path;
    EXPECT_NE(readFile(path).find("in the user's library"), std::string::npos);
}

// Which existing files the logger keeps when it starts, by the file's birth
// time against the clock's day.
TEST_F(LoggerTest, ExistingFileIsEmptiedOnlyWhenBornOnAnEarlierDayOrReset) {
    struct Case {
        const char* name;
        std::optional<std::chrono::hours> bornBefore;  // none: no birth time
        bool resetLog;
        bool emptied;
    };
    // Thirty hours are longer than even a 25-hour day, so that birth falls on an earlier day
    // whatever the clock's time of day. A missing birth time keeps the file, and a reset empties
    // it even when it was born today.
    const Case cases[] = {
        {"born today", 0h, false, false},
        {"born yesterday", 30h, false, true},
        {"born a year ago", 24h * 365, false, true},
        {"no birth time", std::nullopt, false, false},
        {"born today, reset", 0h, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, so no line of the case before is left in the file.
        writeFile(logPath, "old line\n");
        const auto now = clock->now();
        BaseLogger logger("Quillmark-Agent.log", false, c.resetLog,
                          collaborators([&](const std::string&) -> std::optional<BaseLogger::TimePoint> {
                              // Stands in for the file system's answer, since a test cannot choose
                              // the birth time of a real file.
                              if (!c.bornBefore) return std::nullopt;
                              return now - *c.bornBefore;
                          }));
        logger.info("new");
        EXPECT_EQ(readFile(logPath), std::string(c.emptied ? "" : "old line\n") + stamp() + " [INFO] new\n");
    }
}

TEST_F(LoggerTest, DailyRuleReadsTheFileSystemsBirthTime) {
    writeFile(logPath, "old line\n");
    const auto born = BaseLogger::statxBirthTime(logPath);
    if (!born) GTEST_SKIP() << "the file system keeps no birth time";
    // The clock is set to the birth itself, so the first logger starts on the file's own day and
    // must keep the old line.
    clock->setNow(*born);
    { BaseLogger("Quillmark-Agent.log", false, false, collaborators()).info("today"); }
    // The old line is 9 bytes long with its line break; only that beginning is compared, because
    // the new line follows it.
    EXPECT_EQ(readFile(logPath).substr(0, 9), "old line\n");

    clock->setNow(*born + 30h);
    BaseLogger logger("Quillmark-Agent.log", false, false, collaborators());
    // The file is already empty before anything is logged, so the constructor did it and not the
    // first write.
    EXPECT_EQ(readFile(logPath), "");
    // The rule runs only at start: past midnight the same file goes on.
    clock->setNow(*born + 60h);
    logger.info("later");
    EXPECT_EQ(readFile(logPath), stamp() + " [INFO] later\n");
}

TEST_F(LoggerTest, UnwritableFolderLeavesOnlyTheSystemLogAfterOneOpenFailure) {
    // A regular file in the folder's place keeps the log folder from being made, even for a test
    // that runs as root.
    writeFile((root.path() / "Library").string() + "/Logs", "a file where the folder should be");
    BaseLogger logger("Quillmark-Agent.log", false, false, collaborators());
    logger.error("first");
    logger.info("second");
    // The message comes before the open failure because the system log gets it first. The second
    // message adds no further failure entry.
    EXPECT_EQ(systemLog->entries(),
              (std::vector<Entry>{{LOG_ERR, "Quillmark [ERROR] first"},
                                  {LOG_ERR, "Quillmark [ERROR] Failed to open log file " + logPath},
                                  {LOG_INFO, "Quillmark [INFO] second"}}));
}

TEST_F(LoggerTest, ThreadsLoggingTheirFirstLinesTogetherShareOneFile) {
    std::filesystem::remove(logPath);
    BaseLogger logger("Quillmark-Agent.log", false, false, collaborators());
    std::filesystem::remove(logPath);  // made at start; the first write makes it again
    constexpr int threads = 8;
    constexpr int linesEach = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&logger, t] {
            for (int i = 0; i < linesEach; ++i)
                logger.info("T: " + std::to_string(t) + " " + std::to_string(i));
        });
    }
    for (auto& writer : writers) writer.join();
    std::ifstream file(logPath);
    std::string line;
    int count = 0;
    // A line torn or mixed with another thread's would not start with this prefix or would change
    // the count below.
    const std::string prefix = stamp() + " [INFO] T: ";
    while (std::getline(file, line)) {
        EXPECT_TRUE(line.starts_with(prefix)) << line;
        ++count;
    }
    // Eight threads with 200 lines each must give 1600 lines, so none was lost while the file was
    // being made again.
    EXPECT_EQ(count, threads * linesEach);
}

TEST_F(LoggerTest, CachedLoggerWritesBatchesOfAThousandOrAfterSixtySeconds) {
    CachedLogger logger("Quillmark-Agent.log", false, false, collaborators());
    // A full batch of 1000 lines is still held in memory; it takes one more line to write it out.
    for (int i = 0; i < 1000; ++i) logger.info("line");
    EXPECT_EQ(readFile(logPath), "");

    const std::string line = stamp() + " [INFO] line\n";
    logger.info("line 1001");
    // The stamp is taken right after logging, because a line keeps the time it was logged and not
    // the time it reaches the file.
    const std::string line1001 = stamp() + " [INFO] line 1001\n";
    std::string expected;
    for (int i = 0; i < 1000; ++i) expected += line;
    EXPECT_EQ(readFile(logPath), expected);

    clock->advance(59s);
    logger.info("after 59 s");
    const std::string line59 = stamp() + " [INFO] after 59 s\n";
    EXPECT_EQ(readFile(logPath), expected);
    clock->advance(1s);
    logger.info("after 60 s");
    // At 60 seconds the new line causes the two waiting lines to be written and stays behind
    // itself, so it is missing from the expected text.
    EXPECT_EQ(readFile(logPath), expected + line1001 + line59);
}

TEST(UserLibraryTest, HomeFromTheEnvironmentOnlyWhenItIsAFolderOfTheProcesssOwnUser) {
    // Homes are named as the system names them and found under the root in
    // force, whichever root the test process was started under.
    test::TemporarySystemRoot root;
    const auto placed = [&](const std::string& home) {
        // The leading slash has to go, since joining an absolute path would discard the root:
        // "/home/own" becomes "home/own" below it.
        return (root.path() / std::filesystem::path(home).relative_path()).string();
    };
    std::filesystem::create_directories(placed("/home/own"));
    std::filesystem::create_directories(placed("/home/other"));
    writeFile(placed("/home/file"), "");
    // A group of -1 leaves the folder's group unchanged; only the owner matters here.
    if (::chown(placed("/home/other").c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0)
        GTEST_SKIP() << "giving a folder to another user takes root";
    const std::string own = "/home/own";

    const std::optional<std::string> fromDatabase = [] {
        // With HOME unset the answer comes from the user database, and it serves as the expected
        // value for the refused homes below.
        test::ScopedEnvironmentVariable unset("HOME", std::nullopt);
        return BaseLogger::userLibraryFolder();
    }();
    ASSERT_TRUE(fromDatabase);
    EXPECT_TRUE(fromDatabase->ends_with("/Library")) << *fromDatabase;
    // Trailing slashes are dropped from an accepted home. The relative "home/own" is refused
    // although a folder of that name exists under the root.
    const struct {
        std::string home;
        std::optional<std::string> library;
    } cases[] = {
        {own, placed(own) + "/Library"},
        {own + "//", placed(own) + "/Library"},
        // Somebody else's folder, a file, a relative or missing path: the user database's home.
        {"/home/other", fromDatabase},
        {"/home/file", fromDatabase},
        {"home/own", fromDatabase},
        {"/home/missing", fromDatabase},
        {"", fromDatabase},
    };
    for (const auto& each : cases) {
        test::ScopedEnvironmentVariable home("HOME", each.home);
        EXPECT_EQ(BaseLogger::userLibraryFolder(), each.library) << each.home;
    }
    {
        // A process that gained its privileges at start takes no setting.
        test::ScopedEnvironmentVariable home("HOME", own);
        ScopedStartPrivileges gained(std::make_shared<StartPrivileges>(StartPrivileges{true}));
        EXPECT_EQ(BaseLogger::userLibraryFolder(), fromDatabase);
    }

    test::ScopedEnvironmentVariable home("HOME", own);
    // Built without collaborators, so this goes through the logger's own defaults, and the path
    // must already follow HOME.
    BaseLogger logger("UIAgentHome.log", true, false);
    EXPECT_EQ(logger.logUrl(), placed(own) + "/Library/Logs/Quillmark/UIAgentHome.log");
    logger.info("line");
    EXPECT_TRUE(std::filesystem::exists(placed(own) + "/Library/Logs/Quillmark/UIAgentHome.log"));
}

TEST(LoggerHolderTest, ScopedInstallsAndRestoresTheProcessLogger) {
    // Made before the loggers, so that their files belong under the temporary root.
    test::TemporarySystemRoot root;
    auto outer = std::make_shared<CachedLogger>(
        "x.log", false, false,
        BaseLogger::Collaborators{std::make_shared<ManualClock>(), std::make_shared<SystemLogCapture>(),
                                  nullptr});
    auto inner = std::make_shared<CachedLogger>(
        "y.log", false, false,
        BaseLogger::Collaborators{std::make_shared<ManualClock>(), std::make_shared<SystemLogCapture>(),
                                  nullptr});
    // A known logger is installed first, so the end of the inner scope has something definite to
    // return to.
    Logger::Scoped installed(outer);
    {
        Logger::Scoped scoped(inner);
        EXPECT_EQ(Logger::shared(), inner);
    }
    // The outer logger must be back as soon as the inner object is gone, without any further call.
    EXPECT_EQ(Logger::shared(), outer);
}

}  // namespace
}  // namespace qm
