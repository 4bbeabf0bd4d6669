#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/DispatchQueue.h"
#include "shared/base/BaseLogger.h"

namespace qm {

class QMNetworkRequest;

// The agent's logger: a BaseLogger that also sends every error and warning
// to the management server as a service error report. Reports leave the
// caller at once and go out one after another on a serial queue, so a burst
// of errors holds one worker rather than a thread each, and none is dropped.
// A report that fails is written as an error line of its own and never
// reported, so a failing server cannot cause a loop of reports.
class AgentLogger : public BaseLogger {
  public:
    // The session values a report needs, read when the report goes out.
    struct ReportValues {
        std::optional<std::string> customApiServer;
        std::string apiServer;
        std::string computerId;
        std::string authKey;
        std::string qmVersion;
    };
    using ReportValuesProvider = std::function<ReportValues()>;

    // The agent's provider: the process's session values (SessionStorage),
    // looked up when each report goes out, since the logger is installed
    // before the session exists and the registration changes while it runs.
    static ReportValuesProvider sessionReportValues();

    AgentLogger(std::string logFileName, bool useUserLibrary, bool resetLog,
                std::shared_ptr<QMNetworkRequest> qmNetworkRequest, ReportValuesProvider reportValues,
                DispatchQueue reportQueue = DispatchQueue("com.quillmark.agent.logger.service-error-reports"),
                Collaborators collaborators = Collaborators::defaults());

    using BaseLogger::error;
    using BaseLogger::warning;
    void error(const std::string& message, bool writeToFile) override;
    void warning(const std::string& message, bool writeToFile) override;

  private:
    void logAndReport(Level level, const std::string& message, bool writeToFile);

    std::shared_ptr<QMNetworkRequest> qmNetworkRequest_;
    ReportValuesProvider reportValues_;
    DispatchQueue reportQueue_;
};

}  // namespace qm
