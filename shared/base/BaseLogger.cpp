#include "shared/base/BaseLogger.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/root/EnvironmentSetting.h"
#include "platform/root/SystemPath.h"
#include "shared/foundation/QMLogLevel.h"

namespace qm {

namespace {

std::optional<std::string> passwordDatabaseHome() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir || !*found->pw_dir) {
        return std::nullopt;
    }
    std::string home = found->pw_dir;
    while (home.size() > 1 && home.ends_with('/')) home.pop_back();
    return home == "/" ? std::string() : home;
}

// The library folder, without a final "/".
std::optional<std::string> libraryFolder(bool useUserLibrary) {
    if (useUserLibrary) return BaseLogger::userLibraryFolder();
    return systemPath("/Library");
}

int priorityOf(OSLogType type) {
    switch (type) {
        case OSLogType::error:
            return LOG_ERR;
        case OSLogType::info:
            return LOG_INFO;
        default:
            return LOG_NOTICE;
    }
}

}  // namespace

std::optional<std::string> BaseLogger::userLibraryFolder() {
    // Homes are named as the system names them and opened under the system
    // root in force, so a program run under a root (a test, a demo) keeps its
    // log there and never in the machine's home.
    //
    // The home a login or a launch job gave the process counts when it is a
    // folder of the process's own user: a home of somebody else (a root
    // process started with a user's environment) would let that user choose,
    // by links, which file the process appends its lines to.
    if (auto home = environmentSetting("HOME"); home && home->starts_with('/')) {
        while (home->size() > 1 && home->ends_with('/')) home->pop_back();
        const std::string placed = systemPath(*home == "/" ? std::string() : *home);
        struct stat status {};
        if (::stat(placed.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid())
            return placed + "/Library";
    }
    const auto home = passwordDatabaseHome();
    if (!home) return std::nullopt;
    return systemPath(*home) + "/Library";
}

BaseLogger::Collaborators BaseLogger::Collaborators::defaults() {
    return {currentClock(), currentSystemLog(), &BaseLogger::statxBirthTime};
}

std::optional<BaseLogger::TimePoint> BaseLogger::statxBirthTime(const std::string& path) {
    struct statx status {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &status) != 0) return std::nullopt;
    if (!(status.stx_mask & STATX_BTIME)) return std::nullopt;
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::seconds(status.stx_btime.tv_sec) + std::chrono::nanoseconds(status.stx_btime.tv_nsec)));
}

BaseLogger::BaseLogger(std::string logFileName, bool useUserLibrary, bool resetLog,
                       Collaborators collaborators)
    : clock_(std::move(collaborators.clock)),
      file_(std::make_shared<LogFile>(
          clock_, collaborators.zone ? std::move(*collaborators.zone) : QMTimeZoneRules::system())) {
    file_->systemLog = std::move(collaborators.systemLog);
    prepareFile(logFileName, useUserLibrary, resetLog, collaborators.birthTime,
                collaborators.maximumFileBytes);
}

BaseLogger::~BaseLogger() = default;

void BaseLogger::prepareFile(const std::string& logFileName, bool useUserLibrary, bool resetLog,
                             const BirthTimeReader& birthTime, std::uint64_t maximumBytes) {
    const auto library = libraryFolder(useUserLibrary);
    if (!library) return;
    const std::filesystem::path libraryPath(*library);
    const std::string path = *library + "/Logs/Quillmark/" + logFileName;
    file_->logUrl = path;
    const auto reportUnopened = [systemLog = file_->systemLog, path] {
        systemLog->write(LOG_ERR, "Quillmark [ERROR] Failed to open log file " + path);
    };

    BoundedLogFile::Options options;
    options.maximumBytes = maximumBytes;
    options.now = [clock = clock_] { return std::chrono::nanoseconds(clock->uptimeNanoseconds()); };
    options.openFailed = reportUnopened;
    options.turnOverFailed = [systemLog = file_->systemLog, path] {
        systemLog->write(LOG_ERR, "Quillmark [ERROR] Failed to turn over log file " + path);
    };
    // Called under `writing`, by the file the LogFile owns.
    options.withheld = [file = file_.get()](std::uint64_t lines) {
        return file->makeLine(Level::warning, std::to_string(lines) +
                                                  " lines were left out of this log while it could not be "
                                                  "turned over");
    };
    // Root's folders are the product's to set right; a user's library is his.
    BoundedLogFile& file = file_->file.emplace(
        [base = libraryPath.parent_path().string(), library = libraryPath.filename().string(),
         setRight = !useUserLibrary, root = systemRoot()] {
            return BoundedLogFile::openFolder(base, {library, "Logs", "Quillmark"}, setRight, root);
        },
        logFileName, std::move(options));

    // The file is there from the start; the first line opens it.
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        file.make();
        return;
    }
    const std::optional<TimePoint> born = birthTime ? birthTime(path) : std::nullopt;
    if (resetLog || (born && file_->zone.localDay(*born) != file_->zone.localDay(clock_->now()))) {
        // The older file kept by a turn-over holds lines from before the
        // file's, so a log started afresh loses it too.
        file.startAfresh();
    }
}

void BaseLogger::LogFile::writeDirectly(const std::string& text) {
    std::lock_guard lock(writing);
    if (!file) return;
    if (file->write(text) == BoundedLogFile::Written::failed)
        systemLog->write(LOG_ERR, "Quillmark [ERROR] Failed to write to log file");
}

void BaseLogger::writeSystemLog(SystemLog& systemLog, Level level, const std::string& message) {
    switch (level) {
        case Level::error:
            systemLog.write(priorityOf(OSLogType::error), "Quillmark [ERROR] " + message);
            break;
        case Level::warning:
            systemLog.write(priorityOf(OSLogType::defaultLevel), "Quillmark [WARNING] " + message);
            break;
        case Level::info:
            systemLog.write(priorityOf(OSLogType::info), "Quillmark [INFO] " + message);
            break;
    }
}

std::string BaseLogger::LogFile::makeLine(Level level, const std::string& message) const {
    static const std::string labels[] = {str(OSLogType::error), str(OSLogType::defaultLevel),
                                         str(OSLogType::info)};
    const std::string& label = labels[static_cast<int>(level)];
    std::string line = zone.format(clock->now());
    line.reserve(line.size() + label.size() + message.size() + 5);
    line += " [";
    line += label;
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

void BaseLogger::log(Level level, const std::string& message, bool writeToFile) {
    writeSystemLog(systemLog(), level, message);
    if (writeToFile) writeLine(makeLine(level, message));
}

void BaseLogger::debug(const std::string&, bool) {}

void BaseLogger::error(const std::string& message, bool writeToFile) {
    log(Level::error, message, writeToFile);
}

void BaseLogger::warning(const std::string& message, bool writeToFile) {
    log(Level::warning, message, writeToFile);
}

void BaseLogger::info(const std::string& message, bool writeToFile) {
    log(Level::info, message, writeToFile);
}

void BaseLogger::writeLine(const std::string& line) {
    file_->writeDirectly(line);
}

}  // namespace qm
