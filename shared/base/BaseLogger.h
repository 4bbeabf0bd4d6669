#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/Clock.h"
#include "platform/root/SystemLog.h"
#include "shared/base/LoggerProtocol.h"
#include "shared/base/QMFileHandle.h"
#include "shared/foundation/QMTimeFormatter.h"

namespace qm {

// The file logger of every program: each message goes to the system log and,
// unless the call says otherwise, as one line "yyyy-MM-dd HH:mm:ss [LEVEL]
// message" to "Logs/Quillmark/<logFileName>" of the system library (or the
// user's, userLibraryFolder()). A file created on an earlier day than the clock's is emptied when
// the logger is made; a program running past midnight keeps its file.
//
// It takes no lock of its own: every line reaches the stream in one fwrite
// followed by fflush, and the C library serialises calls on a stream, so
// lines never mix. The file is opened once, by whichever thread writes first.
class BaseLogger : public LoggerProtocol {
  public:
    using TimePoint = std::chrono::system_clock::time_point;
    // The file's birth time; none when the file system keeps none.
    using BirthTimeReader = std::function<std::optional<TimePoint>(const std::string& path)>;

    struct Collaborators {
        std::shared_ptr<Clock> clock;
        std::shared_ptr<SystemLog> systemLog;
        BirthTimeReader birthTime;

        // The process's clock and system log, and statx for birth times.
        static Collaborators defaults();
    };

    BaseLogger(std::string logFileName, bool useUserLibrary, bool resetLog,
               Collaborators collaborators = Collaborators::defaults());
    ~BaseLogger() override;

    using LoggerProtocol::debug;
    using LoggerProtocol::error;
    using LoggerProtocol::info;
    using LoggerProtocol::warning;
    void debug(const std::string& message, bool writeToFile) override;
    void error(const std::string& message, bool writeToFile) override;
    void warning(const std::string& message, bool writeToFile) override;
    void info(const std::string& message, bool writeToFile) override;

    // Writes a finished line (newline included) and flushes; nothing when
    // there is no file. Subclasses that batch replace it.
    virtual void writeLine(const std::string& line);

    const std::optional<std::string>& logUrl() const { return file_->logUrl; }

    // The user's library folder: "Library" in HOME when that names a folder
    // of the process's own user, else in the home the user database gives
    // that user; none without either.
    static std::optional<std::string> userLibraryFolder();

    // The birth time statx reports; none when the file system keeps none.
    static std::optional<TimePoint> statxBirthTime(const std::string& path);

  protected:
    enum class Level { error, warning, info };

    // The log file and what makes its lines, shared with work that may
    // outlive the logger.
    struct LogFile {
        explicit LogFile(std::shared_ptr<Clock> clock) : timeFormatter(std::move(clock)) {}

        QMTimeFormatter timeFormatter;
        std::optional<std::string> logUrl;
        std::shared_ptr<SystemLog> systemLog;
        std::once_flag opened;
        std::unique_ptr<QMFileHandle> handle;

        // The stream, opened for appending on first use; the outcome of that
        // first attempt holds for good.
        QMFileHandle* fileHandle();
        // One fwrite and one fflush.
        void writeDirectly(const std::string& line);
        // "<time> [<LABEL>] <message>\n".
        std::string makeLine(Level level, const std::string& message) const;
    };

    // The system-log entry of a level: "Quillmark [ERROR] <message>" and so on.
    static void writeSystemLog(SystemLog& systemLog, Level level, const std::string& message);
    std::string makeLine(Level level, const std::string& message) const {
        return file_->makeLine(level, message);
    }

    const std::shared_ptr<LogFile>& file() const { return file_; }
    SystemLog& systemLog() const { return *file_->systemLog; }
    const std::shared_ptr<Clock>& clock() const { return clock_; }

  private:
    void log(Level level, const std::string& message, bool writeToFile);
    void prepareFile(const std::string& logFileName, bool useUserLibrary, bool resetLog,
                     const BirthTimeReader& birthTime);

    std::shared_ptr<Clock> clock_;
    std::shared_ptr<LogFile> file_;
};

}  // namespace qm
