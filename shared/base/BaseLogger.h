#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/Clock.h"
#include "platform/root/BoundedLogFile.h"
#include "platform/root/SystemLog.h"
#include "shared/base/LoggerProtocol.h"
#include "shared/foundation/QMTimeZoneRules.h"

namespace qm {

// The file logger of every program: each message goes to the system log and,
// unless the call says otherwise, as one line "yyyy-MM-dd HH:mm:ss [LEVEL]
// message" to "Logs/Quillmark/<logFileName>" of the system library (or the
// user's, userLibraryFolder()). A file created on an earlier day than the clock's is emptied when
// the logger is made, and the older file it kept goes; a program running past midnight keeps its file.
// The day and the stamps are the system's zone's (QMTimeZoneRules::system), never the process's TZ:
// one log is written by programs the system started and by programs a user started (the
// authorization module in his sudo), and every one of them keeps the same days and stamps.
//
// The file is bounded: once a write leaves it longer than maximumFileBytes it
// becomes "<logFileName>.1" (replacing the one before) and a fresh file takes
// its place, so a log takes about twice the bound however much is logged,
// and the newest lines are always kept (BoundedLogFile, which also keeps a
// log open to no other user: its folders are made 0755 whatever the umask
// and refused when another user may write them, and a link at its name is
// not followed; the system library's folders of the process's own user left
// open to others by an older install are set back to 0755). Every line
// reaches the file in one write under the file's lock, which the turn to a
// fresh file needs; lines never mix. A file or a turn-over's lock that cannot
// be opened, at start or at a turn-over, is tried again at a later line, and
// the failure goes to the system log; meanwhile the lines go on into the file
// held, if any, up to twice the bound, and a line sums up the rest once a file
// opens or lines go in again. A file removed under the logger (its folder with it) is made
// again at the next line; anything else at its name (a second link, a user's
// file, a folder, a FIFO) is moved aside for a fresh file.
class BaseLogger : public LoggerProtocol {
  public:
    using TimePoint = std::chrono::system_clock::time_point;
    // The file's birth time; none when the file system keeps none.
    using BirthTimeReader = std::function<std::optional<TimePoint>(const std::string& path)>;

    // Enough for many days of a program's ordinary lines, and well below
    // what the log collector copies of one file, so that the current file and
    // the one kept before it reach its archive whole.
    static constexpr std::uint64_t kMaximumFileBytes = std::uint64_t{8} << 20;

    struct Collaborators {
        std::shared_ptr<Clock> clock;
        std::shared_ptr<SystemLog> systemLog;
        BirthTimeReader birthTime;
        std::uint64_t maximumFileBytes = kMaximumFileBytes;
        // The zone of the days and stamps; the system's, read when the
        // logger is made, when none.
        std::optional<QMTimeZoneRules> zone = std::nullopt;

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
        LogFile(std::shared_ptr<Clock> clock, QMTimeZoneRules zone)
            : clock(std::move(clock)), zone(std::move(zone)) {}

        const std::shared_ptr<Clock> clock;
        const QMTimeZoneRules zone;
        std::optional<std::string> logUrl;
        std::shared_ptr<SystemLog> systemLog;
        // Held while a text is written and while the file is turned over.
        std::mutex writing;
        // None when the log's folder could not be opened or was refused.
        std::optional<BoundedLogFile> file;

        // One write of a line or a batch of lines; the file is turned over
        // when it has passed its bound.
        void writeDirectly(const std::string& text);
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
                     const BirthTimeReader& birthTime, std::uint64_t maximumBytes);

    std::shared_ptr<Clock> clock_;
    std::shared_ptr<LogFile> file_;
};

}  // namespace qm
