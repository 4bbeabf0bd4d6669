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

std::optional<std::string> libraryFolder(bool useUserLibrary) {
    if (useUserLibrary) {
        const auto library = BaseLogger::userLibraryFolder();
        return library ? std::optional<std::string>(*library + "/") : std::nullopt;
    }
    return systemPath("/Library/");
}

bool sameLocalDay(std::chrono::system_clock::time_point a, std::chrono::system_clock::time_point b) {
    const std::time_t at = std::chrono::system_clock::to_time_t(a);
    const std::time_t bt = std::chrono::system_clock::to_time_t(b);
    std::tm ad{};
    std::tm bd{};
    if (!::localtime_r(&at, &ad) || !::localtime_r(&bt, &bd)) return true;
    return ad.tm_year == bd.tm_year && ad.tm_yday == bd.tm_yday;
}

void createEmptyFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
}

// Made as createEmptyFile makes it, but what another process has written to
// it meanwhile stays.
void createFileIfMissing(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
}

// The older file kept by a turn-over holds lines from before the file's, so
// a log started afresh loses it too.
void replaceWithEmptyFile(const std::string& path, const std::string& olderPath) {
    std::error_code ignored;
    std::filesystem::remove(olderPath, ignored);
    std::filesystem::remove(path, ignored);
    createEmptyFile(path);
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
    : clock_(std::move(collaborators.clock)), file_(std::make_shared<LogFile>(clock_)) {
    file_->systemLog = std::move(collaborators.systemLog);
    file_->maximumBytes = collaborators.maximumFileBytes;
    prepareFile(logFileName, useUserLibrary, resetLog, collaborators.birthTime);
}

BaseLogger::~BaseLogger() = default;

void BaseLogger::prepareFile(const std::string& logFileName, bool useUserLibrary, bool resetLog,
                             const BirthTimeReader& birthTime) {
    const auto library = libraryFolder(useUserLibrary);
    if (!library) return;
    const std::string path = *library + "Logs/Quillmark/" + logFileName;
    file_->logUrl = path;

    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    if (error) return;

    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        createEmptyFile(path);
        return;
    }
    if (resetLog) {
        replaceWithEmptyFile(path, file_->olderPath());
        return;
    }
    const std::optional<TimePoint> born = birthTime ? birthTime(path) : std::nullopt;
    if (born && !sameLocalDay(*born, clock_->now())) {
        replaceWithEmptyFile(path, file_->olderPath());
        return;
    }
    file_->fileHandle();
}

QMFileHandle* BaseLogger::LogFile::fileHandle() {
    std::call_once(opened, [this] {
        if (logUrl) handle = QMFileHandle::appendingAtPath(*logUrl, systemLog);
    });
    return handle.get();
}

void BaseLogger::LogFile::writeDirectly(const std::string& text) {
    std::lock_guard lock(writing);
    QMFileHandle* stream = fileHandle();
    if (!stream) return;
    stream->write(text);
    stream->flush();
    // The stream appends, so its position is the file's length, whatever
    // else wrote to the file meanwhile.
    const long length = std::ftell(stream->filePointer());
    if (length >= 0 && static_cast<std::uint64_t>(length) > maximumBytes) turnOver();
}

void BaseLogger::LogFile::turnOver() {
    // Other processes may write to the file too, each through a descriptor of
    // its own. The file is turned over only while it is still the one named:
    // a writer that finds it moved aside already follows to the fresh file
    // rather than moving that one aside in its turn, which would throw away
    // the older file's lines. No lock orders two writers that turn over at
    // the same moment: anyone who can read the file could hold a lock on it
    // for good and stop every writer; at worst the older file is replaced
    // twice, and the bound holds.
    const int descriptor = ::fileno(handle->filePointer());
    struct stat held {};
    struct stat named {};
    const bool stillNamed = ::fstat(descriptor, &held) == 0 && ::stat(logUrl->c_str(), &named) == 0 &&
                            held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    if (stillNamed && ::rename(logUrl->c_str(), olderPath().c_str()) != 0) {
        // A file that cannot be set aside is emptied rather than left to grow.
        createEmptyFile(*logUrl);
    }
    // fopen would make a missing file 0666 less the umask, and in a user's
    // sudo the umask is the user's: a root log must not become his to write.
    createFileIfMissing(*logUrl);
    handle = QMFileHandle::appendingAtPath(*logUrl, systemLog);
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
    std::string line = timeFormatter.getCurrentTimestamp();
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
