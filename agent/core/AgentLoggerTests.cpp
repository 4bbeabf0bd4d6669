/*
 * Checks the agent's logger against a local test server that records requests and can be told to
 * fail. Each test logs through a real AgentLogger, waits for the report queue to empty, and then
 * compares what the server received with the log file and the captured system log. The wait is
 * essential, because reports are sent asynchronously and the server's list would otherwise be read
 * too early.
 */
#include <gtest/gtest.h>
#include <syslog.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/core/AgentLogger.h"
#include "agent/core/SessionStorage.h"
#include "shared/base/testing/LoggerFixture.h"
#include "shared/server/QMNetworkRequest.h"
#include "shared/server/QMServerFinder.h"
#include "tests/server/TestServerProcess.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Entry = SystemLogCapture::Entry;

class AgentLoggerTest : public test::LoggerFixture {
  protected:
    // An empty apiServer stands for the test server's own address, so tests name one only when
    // they want a different target. The provider copies both values and returns fixed registration
    // data, keeping these tests independent of SessionStorage.
    std::shared_ptr<AgentLogger> makeLogger(std::optional<std::string> customApiServer = std::nullopt,
                                            std::string apiServer = {}) {
        if (apiServer.empty()) apiServer = server.httpBaseUrl();
        return std::make_shared<AgentLogger>(
            "Quillmark-Agent.log", false, false, std::make_shared<QMNetworkRequest>(),
            [=] {
                return AgentLogger::ReportValues{customApiServer, apiServer, "computer", "key", "4.2"};
            },
            reports, collaborators());
    }
    // Every report asked for so far has been sent or has failed.
    void drainReports() {
        // The queue is serial, so an empty block run synchronously returns only after the reports
        // queued before it have finished.
        reports.sync([] {});
    }

    test::TestServerProcess server;
    // Owned by the test and passed to the logger, so the test can wait on the same queue even
    // after the logger is gone.
    DispatchQueue reports{"agent-logger-tests.reports"};
};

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
    // Comparing the ordered list also shows that reports arrive in the order they were logged.
    EXPECT_EQ(bodies, (std::vector<std::string>{"E: to file", "E: system log only", "W: warned"}));
    // Only the two messages logged with file writing left on appear here; the second error and the
    // warning passed false.
    EXPECT_EQ(readFile(logPath), stamp() + " [ERROR] E: to file\n" + stamp() + " [INFO] I: not reported\n");
    // Two errors, one warning and one info line make four; the debug line adds none.
    EXPECT_EQ(systemLog->entries().size(), 4u);
}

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
    // Set on the session alone: the logger is given no server, so the report can reach the test
    // server only through SessionStorage::shared().
    session->setCustomApiServer(server.httpBaseUrl());

    auto logger = std::make_shared<AgentLogger>("Quillmark-Agent.log", false, false,
                                                std::make_shared<QMNetworkRequest>(),
                                                AgentLogger::sessionReportValues(), reports, collaborators());
    // Registered after the logger was made, as at a first start.
    session->setComputerRegisterInfo({"computer-2", "key-2"});
    logger->warning("W: with the session's values");
    drainReports();

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, "ComputerId=computer-2&AuthKey=key-2");
    // The session puts the platform tag before the bundle version, so the 4.2 given above arrives
    // as \"[MAC] 4.2\".
    EXPECT_EQ(requests[0].header("QMVersion"), "[MAC] 4.2");
    EXPECT_EQ(requests[0].body, "W: with the session's values");
}

TEST_F(AgentLoggerTest, FailedReportWritesOneLineAndIsNeverReported) {
    server.scriptAnswer("reportServiceError", 500, "down");
    auto logger = makeLogger();
    logger->error("E: broken", false);
    drainReports();

    // Had the failure line been reported as well, a second request would have been queued.
    EXPECT_EQ(server.requests().size(), 1u);
    const std::string text =
        "Agent Logger: Error sending service error report. Error report: \"E: broken\". Send error: "
        "\"'127.0.0.1' "
        "Bad status code received from server 500. With data: down\"";
    EXPECT_EQ(readFile(logPath), stamp() + " [ERROR] " + text + "\n");
    EXPECT_EQ(systemLog->entries(), (std::vector<Entry>{{LOG_ERR, "Quillmark [ERROR] E: broken"},
                                                        {LOG_ERR, "Quillmark [ERROR] " + text}}));
}

TEST_F(AgentLoggerTest, PendingReportsOutliveTheLogger) {
    server.scriptAnswer("reportServiceError", 500, "down");
    // The temporary logger is destroyed at the end of this statement, possibly with its report
    // still queued. The failure line checked below shows that the task kept the file and the
    // network object alive.
    makeLogger()->error("E: last words", false);
    drainReports();
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_NE(readFile(logPath).find("Error report: \"E: last words\""), std::string::npos);
}

}  // namespace
}  // namespace qm
