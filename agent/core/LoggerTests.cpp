/*
 * Checks what the loggers write to the log file and the system log, when an old file is emptied,
 * and which lines AgentLogger also reports to a server. The clock moves only when a test moves it,
 * so a stamp taken after logging equals the one in the line and whole files can be compared.
 * Reports go out on the fixture's queue to a local test server, and are drained before the
 * requests are counted.
 */
#include <gtest/gtest.h>
#include <syslog.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "agent/core/AgentLogger.h"
#include "agent/core/BaseLogger.h"
#include "agent/core/CachedLogger.h"
#include "agent/core/Logger.h"
#include "agent/core/SessionStorage.h"
#include "platform/dispatch/Clock.h"
#include "platform/root/SystemLog.h"
#include "shared/foundation/QMTimeFormatter.h"
#include "shared/server/QMNetworkRequest.h"
#include "shared/server/QMServerFinder.h"
#include "tests/server/TestServerProcess.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Entry = SystemLogCapture::Entry;

// A missing file reads as empty, so a comparison with an empty string does not tell whether the
// file was made.
std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

class LoggerTest : public ::testing::Test {
  protected:
    BaseLogger::Collaborators collaborators(BaseLogger::BirthTimeReader birthTime = nullptr) {
        return {clock, systemLog,
                birthTime ? std::move(birthTime) : BaseLogger::BirthTimeReader(&BaseLogger::statxBirthTime)};
    }
    // Holds until the clock next moves: a test that advances the clock has to take the stamp
    // first.
    std::string stamp() const { return QMTimeFormatter(clock).getCurrentTimestamp(); }

    test::TemporarySystemRoot root;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<SystemLogCapture> systemLog = std::make_shared<SystemLogCapture>();
    std::string logPath = (root.path() / "Library/Logs/Quillmark/Quillmark-Agent.log").string();
};

// The system log gets each text whole, percent sign included, and a warning goes there as
// LOG_NOTICE. Debug lines go nowhere, even with the file asked for.
TEST_F(LoggerTest, EachLevelWritesItsSystemLogEntryAndFileLine) {
    BaseLogger logger("Quillmark-Agent.log", false, false, collaborators());
    EXPECT_EQ(logger.logUrl(), logPath);
    logger.error("A: one");
    logger.warning("B: two");
    logger.info("C: 100% three");
    logger.debug("D: four");
    logger.debug("D: five", true);

    const std::string time = stamp();
    EXPECT_EQ(readFile(logPath),
              time + " [ERROR] A: one\n" + time + " [WARNING] B: two\n" + time + " [INFO] C: 100% three\n");
    EXPECT_EQ(systemLog->entries(), (std::vector<Entry>{{LOG_ERR, "Quillmark [ERROR] A: one"},
                                                        {LOG_NOTICE, "Quillmark [WARNING] B: two"},
                                                        {LOG_INFO, "Quillmark [INFO] C: 100% three"}}));
}

// The flag governs the file alone: the three lines still reach the system log, and the file is
// empty or was never made.
TEST_F(LoggerTest, WriteToFileFalseReachesOnlyTheSystemLog) {
    BaseLogger logger("Quillmark-Agent.log", false, false, collaborators());
    logger.error("quiet", false);
    logger.warning("quiet", false);
    logger.info("quiet", false);
    EXPECT_EQ(readFile(logPath), "");
    EXPECT_EQ(systemLog->entries().size(), 3u);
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
    // 30 hours back is an earlier day from any hour, even across a 25-hour day. 365 days back is
    // the same day and month, unless a 29 February lies between, so a check that ignored the year
    // would keep that file. Without a birth time the file is kept.
    const Case cases[] = {
        {"born today", 0h, false, false},
        {"born yesterday", 30h, false, true},
        {"born a year ago", 24h * 365, false, true},
        {"no birth time", std::nullopt, false, false},
        {"born today, reset", 0h, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(logPath, "old line\n");
        const auto now = clock->now();
        BaseLogger logger("Quillmark-Agent.log", false, c.resetLog,
                          collaborators([&](const std::string&) -> std::optional<BaseLogger::TimePoint> {
                              if (!c.bornBefore) return std::nullopt;
                              return now - *c.bornBefore;
                          }));
        logger.info("new");
        EXPECT_EQ(readFile(logPath), std::string(c.emptied ? "" : "old line\n") + stamp() + " [INFO] new\n");
    }
}

// The test does not set the file's birth time but moves the clock around it: at birth the old line
// stays, and 30 hours later a new logger empties the file before a line is logged.
TEST_F(LoggerTest, DailyRuleReadsTheFileSystemsBirthTime) {
    writeFile(logPath, "old line\n");
    const auto born = BaseLogger::statxBirthTime(logPath);
    if (!born) GTEST_SKIP() << "the file system keeps no birth time";
    clock->setNow(*born);
    { BaseLogger("Quillmark-Agent.log", false, false, collaborators()).info("today"); }
    EXPECT_EQ(readFile(logPath).substr(0, 9), "old line\n");

    clock->setNow(*born + 30h);
    BaseLogger logger("Quillmark-Agent.log", false, false, collaborators());
    EXPECT_EQ(readFile(logPath), "");
    // The rule runs only at start: past midnight the same file goes on.
    clock->setNow(*born + 60h);
    logger.info("later");
    EXPECT_EQ(readFile(logPath), stamp() + " [INFO] later\n");
}

TEST_F(LoggerTest, UnwritableFolderLeavesOnlyTheSystemLogAfterOneOpenFailure) {
    // With a file at Library/Logs, the Quillmark folder below it cannot be made.
    writeFile((root.path() / "Library").string() + "/Logs", "a file where the folder should be");
    BaseLogger logger("Quillmark-Agent.log", false, false, collaborators());
    logger.error("first");
    logger.info("second");
    // The order shows that a line goes to the system log before the file is tried, and that the
    // logger says nothing about the folder when made. The second line meets the same folder but
    // adds no second failure.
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
    // One prefix fits all lines because the clock stands still. A line broken into by another
    // thread would miss it, and a file made twice could lose some of the 8 * 200 = 1600 lines.
    const std::string prefix = stamp() + " [INFO] T: ";
    while (std::getline(file, line)) {
        EXPECT_TRUE(line.starts_with(prefix)) << line;
        ++count;
    }
    EXPECT_EQ(count, threads * linesEach);
}

TEST_F(LoggerTest, CachedLoggerWritesBatchesOfAThousandOrAfterSixtySeconds) {
    CachedLogger logger("Quillmark-Agent.log", false, false, collaborators());
    for (int i = 0; i < 1000; ++i) logger.info("line");
    EXPECT_EQ(readFile(logPath), "");

    const std::string line = stamp() + " [INFO] line\n";
    logger.info("line 1001");
    const std::string line1001 = stamp() + " [INFO] line 1001\n";
    std::string expected;
    for (int i = 0; i < 1000; ++i) expected += line;
    EXPECT_EQ(readFile(logPath), expected);

    // The same rule by time: at 59 seconds nothing is written, at 60 the two held lines are, and
    // the line that set it off stays behind. Held lines keep the stamp of when they were logged,
    // not of when they were written.
    clock->advance(59s);
    logger.info("after 59 s");
    const std::string line59 = stamp() + " [INFO] after 59 s\n";
    EXPECT_EQ(readFile(logPath), expected);
    clock->advance(1s);
    logger.info("after 60 s");
    EXPECT_EQ(readFile(logPath), expected + line1001 + line59);
}

TEST(LoggerHolderTest, ScopedInstallsAndRestoresTheProcessLogger) {
    test::TemporarySystemRoot root;
    auto outer = std::make_shared<CachedLogger>(
        "x.log", false, false,
        BaseLogger::Collaborators{std::make_shared<ManualClock>(), std::make_shared<SystemLogCapture>(),
                                  nullptr});
    auto inner = std::make_shared<CachedLogger>(
        "y.log", false, false,
        BaseLogger::Collaborators{std::make_shared<ManualClock>(), std::make_shared<SystemLogCapture>(),
                                  nullptr});
    // Two scopes are nested so that the inner one has a logger to put back: its end has to bring
    // back outer, not an empty holder.
    Logger::Scoped installed(outer);
    {
        Logger::Scoped scoped(inner);
        EXPECT_EQ(Logger::shared(), inner);
    }
    EXPECT_EQ(Logger::shared(), outer);
}

class AgentLoggerTest : public LoggerTest {
  protected:
    std::shared_ptr<AgentLogger> makeLogger(std::optional<std::string> customApiServer = std::nullopt,
                                            std::string apiServer = {}) {
        if (apiServer.empty()) apiServer = server.httpBaseUrl();
        return std::make_shared<AgentLogger>(
            "Quillmark-Agent.log", false, false, std::make_shared<QMNetworkRequest>(),
            [=] {
                // Captured by copy: the values are asked for when a report goes out, after
                // makeLogger has returned and its arguments are gone.
                return AgentLogger::ReportValues{customApiServer, apiServer, "computer", "key", "4.2"};
            },
            reports, collaborators());
    }
    // Every report asked for so far has been sent or has failed.
    void drainReports() {
        reports.sync([] {});
    }

    test::TestServerProcess server;
    DispatchQueue reports{"agent-logger-tests.reports"};
};

// Keeping a line out of the file does not keep it from being reported: the two errors and the
// warning arrive in the order logged. The file gets the two lines that allow it, the system log
// all but the debug line.
TEST_F(AgentLoggerTest, ErrorsAndWarningsAreReportedOnceAndInfoNever) {
    auto logger = makeLogger();
    logger->error("E: to file");
    logger->error("E: system log only", false);
    logger->warning("W: warned", false);
    logger->info("I: not reported");
    logger->debug("D: nowhere");
    drainReports();

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    std::vector<std::string> bodies;
    for (const auto& request : requests) {
        EXPECT_EQ(request.endpoint, "reportServiceError");
        EXPECT_EQ(request.query, "ComputerId=computer&AuthKey=key");
        EXPECT_EQ(request.header("QMVersion"), "4.2");
        bodies.push_back(request.body);
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"E: to file", "E: system log only", "W: warned"}));
    EXPECT_EQ(readFile(logPath), stamp() + " [ERROR] E: to file\n" + stamp() + " [INFO] I: not reported\n");
    EXPECT_EQ(systemLog->entries().size(), 4u);
}

// The plain server address is not the test server's, so the arrival of the report shows which of
// the two was used.
TEST_F(AgentLoggerTest, CustomApiServerIsPreferred) {
    auto logger = makeLogger(server.httpBaseUrl(), "http://127.0.0.1:1/");
    logger->warning("W: via custom");
    drainReports();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, "W: via custom");
}

TEST_F(AgentLoggerTest, SessionReportValuesAreTheProcessSessionsWhenTheReportGoesOut) {
    SessionStorage::Sources sources;
    sources.bundleVersion = "4.2";
    sources.serverFinder = std::make_shared<QMServerFinder>();
    sources.settings =
        std::make_shared<AgentGlobalSettings>(std::make_shared<UserDefaults>("com.quillmark.app.agent"));
    sources.log = [](OSLogType, const std::string&) {};
    const auto session = std::make_shared<SessionStorage>(std::move(sources));
    ScopedSessionStorage installed(session);
    session->setApiServer("http://127.0.0.1:1/");  // nothing listens: the custom server has to win
    session->setCustomApiServer(server.httpBaseUrl());

    auto logger = std::make_shared<AgentLogger>("Quillmark-Agent.log", false, false,
                                                std::make_shared<QMNetworkRequest>(),
                                                AgentLogger::sessionReportValues(), reports, collaborators());
    // Registered after the logger was made, as at a first start.
    session->setComputerRegisterInfo({"computer-2", "key-2"});
    // The logger exists already, so the new id and key in the request show that the values are
    // read for the report and not kept from when the logger was made.
    logger->warning("W: with the session's values");
    drainReports();

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, "ComputerId=computer-2&AuthKey=key-2");
    // The session's report values carry the bundle version with a prefix, while makeLogger's hand
    // over 4.2 as it stands.
    EXPECT_EQ(requests[0].header("QMVersion"), "[MAC] 4.2");
    EXPECT_EQ(requests[0].body, "W: with the session's values");
}

// The failure is itself an error line, but it must not be reported: with the server still down,
// each failed report would bring on another.
TEST_F(AgentLoggerTest, FailedReportWritesOneLineAndIsNeverReported) {
    server.scriptAnswer("reportServiceError", 500, "down");
    auto logger = makeLogger();
    logger->error("E: broken", false);
    drainReports();

    EXPECT_EQ(server.requests().size(), 1u);
    const std::string text =
        "Agent Logger: Error sending service error report. Error report: \"E: broken\". Send error: "
        "\"'127.0.0.1' "
        "Bad status code received from server 500. With data: down\"";
    // The failure line goes to the file although the error it tells of was kept out of it.
    EXPECT_EQ(readFile(logPath), stamp() + " [ERROR] " + text + "\n");
    EXPECT_EQ(systemLog->entries(), (std::vector<Entry>{{LOG_ERR, "Quillmark [ERROR] E: broken"},
                                                        {LOG_ERR, "Quillmark [ERROR] " + text}}));
}

TEST_F(AgentLoggerTest, PendingReportsOutliveTheLogger) {
    server.scriptAnswer("reportServiceError", 500, "down");
    // The logger is a temporary, let go at the end of this statement while its report may still be
    // queued. The failure line must reach the file all the same.
    makeLogger()->error("E: last words", false);
    drainReports();
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_NE(readFile(logPath).find("Error report: \"E: last words\""), std::string::npos);
}

}  // namespace
}  // namespace qm
