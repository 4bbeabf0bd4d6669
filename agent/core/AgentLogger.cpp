/*
 * Writes errors and warnings to the system log and, if asked, to the file on the calling thread,
 * then queues a report to the server. The session values are fetched inside the queued task, not
 * when the message is logged. A failed send is written through the file object directly, past
 * error(), and so queues no further report.
 */
#include "agent/core/AgentLogger.h"

#include <exception>

#include "agent/core/SessionStorage.h"
#include "shared/server/QMNetworkRequest.h"

namespace qm {

AgentLogger::AgentLogger(std::string logFileName, bool useUserLibrary, bool resetLog,
                         std::shared_ptr<QMNetworkRequest> qmNetworkRequest,
                         ReportValuesProvider reportValues, DispatchQueue reportQueue,
                         Collaborators collaborators)
    : BaseLogger(std::move(logFileName), useUserLibrary, resetLog, std::move(collaborators)),
      qmNetworkRequest_(std::move(qmNetworkRequest)),
      reportValues_(std::move(reportValues)),
      reportQueue_(std::move(reportQueue)) {}

AgentLogger::ReportValuesProvider AgentLogger::sessionReportValues() {
    return [] {
        const auto session = SessionStorage::shared();
        // Taken once, so the computer id and the key in a report come from the same reading of the
        // registration.
        ComputerRegisterInfo registration = session->computerRegisterInfo();
        return ReportValues{session->customApiServer(), session->apiServer(),
                            std::move(registration.computerId), std::move(registration.authKey),
                            session->qmVersion()};
    };
}

void AgentLogger::error(const std::string& message, bool writeToFile) {
    logAndReport(Level::error, message, writeToFile);
}

void AgentLogger::warning(const std::string& message, bool writeToFile) {
    logAndReport(Level::warning, message, writeToFile);
}

void AgentLogger::logAndReport(Level level, const std::string& message, bool writeToFile) {
    // The system log gets the message even when writeToFile is false.
    writeSystemLog(systemLog(), level, message);
    if (writeToFile) file()->writeDirectly(makeLine(level, message));

    // The task holds what it uses, so a report still pending when the
    // logger is replaced goes out and can still write its failure line.
    reportQueue_.async([file = file(), network = qmNetworkRequest_, values = reportValues_, message] {
        try {
            const ReportValues report = values();
            // A custom server wins whenever the optional holds a value, even an empty string. The
            // reference points into report, which outlives the call below.
            const std::string& server = report.customApiServer ? *report.customApiServer : report.apiServer;
            network->sendReportServiceError(server, report.computerId, report.authKey, report.qmVersion,
                                            message);
        } catch (const std::exception& failure) {
            const std::string text = "Agent Logger: Error sending service error report. Error report: \"" +
                                     message + "\". Send error: \"" + failure.what() + "\"";
            // This line goes to the file even if the caller passed writeToFile as false for the
            // message itself.
            writeSystemLog(*file->systemLog, Level::error, text);
            file->writeDirectly(file->makeLine(Level::error, text));
        }
    });
}

}  // namespace qm
