#include "platform/proc/ProcessInfoSource.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/root/StartedPath.h"
#include "platform/root/UniqueFd.h"
#include "platform/root/UniqueHandle.h"

namespace qm {

namespace {

ProcessWide<ProcessInfoSource>& slot() {
    static ProcessWide<ProcessInfoSource> instance(
        []() -> std::shared_ptr<ProcessInfoSource> { return std::make_shared<ProcProcessInfoSource>(); });
    return instance;
}

std::optional<pid_t> pidFromName(std::string_view name) {
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
    return pid;
}

std::string procEntry(pid_t pid, const char* entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// A file of /proc whole, read through the folder of its process; none when
// it cannot be read or is larger than any such file is.
std::optional<std::string> readProcFileAt(int folder, const char* name) {
    const UniqueFd file(::openat(folder, name, O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(chunk, static_cast<std::size_t>(n));
        if (text.size() > (1u << 16)) return std::nullopt;
    }
}

// The effective user of a process's status file: the second of its "Uid:"
// line's real, effective, saved and file-system ids.
std::optional<uid_t> effectiveUidOfStatus(std::istream& status) {
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("Uid:")) continue;
        std::istringstream ids(line.substr(4));
        uid_t real = 0;
        uid_t effective = 0;
        if (ids >> real >> effective) return effective;
        return std::nullopt;
    }
    return std::nullopt;
}

std::vector<pid_t> readPids() {
    std::vector<pid_t> pids;
    const UniqueHandle<DIR, ::closedir> folder(::opendir("/proc"));
    if (!folder) return pids;
    while (const dirent* entry = ::readdir(folder.get())) {
        if (auto pid = pidFromName(entry->d_name)) pids.push_back(*pid);
    }
    return pids;
}

// Another user's closed link says nothing; a root process's started path
// stands in for its link.
std::optional<std::string> startedNameOfRootProcess(pid_t pid, std::size_t bufferSize) {
    std::ifstream status(procEntry(pid, "status"));
    bool root = false;
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("Uid:")) continue;
        std::istringstream ids(line.substr(4));
        uid_t real = 1;
        uid_t effective = 1;
        root = static_cast<bool>(ids >> real >> effective) && real == 0 && effective == 0;
        break;
    }
    if (!root) return std::nullopt;
    auto started = startedPathOfRootProcess(pid);
    if (!started || started->first.size() >= bufferSize) return std::nullopt;
    return std::move(started->first);
}

}  // namespace

int ProcProcessInfoSource::listAllPids(pid_t* buffer, int capacity) const {
    const std::vector<pid_t> pids = readPids();
    if (pids.empty()) return -1;
    if (!buffer) return static_cast<int>(pids.size());
    int filled = 0;
    for (; filled < capacity && filled < static_cast<int>(pids.size()); ++filled)
        buffer[filled] = pids[filled];
    return filled;
}

std::optional<std::string> ProcProcessInfoSource::pidPath(pid_t pid) const {
    const std::string link = procEntry(pid, "exe");
    char path[PATH_MAX + 16];
    const ssize_t length = ::readlink(link.c_str(), path, sizeof path);
    if (length < 0 && errno == EACCES) return startedNameOfRootProcess(pid, bufferSize);
    if (length <= 0 || static_cast<std::size_t>(length) == sizeof path) return std::nullopt;
    std::string result(path, static_cast<std::size_t>(length));
    // The platform's buffer holds the terminator too.
    if (result.size() >= bufferSize) return std::nullopt;
    if (auto memoryFile = memoryFilePathOfLink(result)) return memoryFile;
    // The link's text is only a name: the file the process runs may have
    // been removed (the kernel then adds " (deleted)", which a live file may
    // also carry in its name) and another put in its place, or the name may
    // belong to another mount namespace. It is the executable's path only
    // while it names that very file here.
    const UniqueFd executable(::open(link.c_str(), O_PATH | O_CLOEXEC));
    struct stat running {};
    if (!executable || ::fstat(executable.get(), &running) != 0 || running.st_nlink == 0) return std::nullopt;
    struct stat named {};
    if (::stat(result.c_str(), &named) != 0 || named.st_dev != running.st_dev ||
        named.st_ino != running.st_ino)
        return std::nullopt;
    return result;
}

std::optional<std::string> ProcProcessInfoSource::memoryFilePathOfLink(std::string_view link) {
    // An anonymous memory file is never linked into a folder, so the kernel
    // always marks it removed; its name is all there is to judge it by.
    constexpr std::string_view prefix = "/memfd:";
    constexpr std::string_view deleted = " (deleted)";
    if (!link.starts_with(prefix)) return std::nullopt;
    if (link.ends_with(deleted)) link.remove_suffix(deleted.size());
    return std::string(link);
}

std::optional<std::string> ProcProcessInfoSource::name(pid_t pid) const {
    std::ifstream file(procEntry(pid, "comm"));
    std::string name;
    if (!std::getline(file, name) || name.empty()) return std::nullopt;
    return name;
}

std::optional<uid_t> ProcProcessInfoSource::effectiveUid(pid_t pid) const {
    std::ifstream file(procEntry(pid, "status"));
    return effectiveUidOfStatus(file);
}

std::optional<ProcessIdentity> ProcProcessInfoSource::identity(pid_t pid) const {
    if (pid <= 0) return std::nullopt;
    // Both files are read through the one folder: once its process has gone
    // the folder answers nothing, even after the pid passed to another
    // process, so the start time and the user are of one process.
    const UniqueFd folder(
        ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return std::nullopt;
    const auto stat = readProcFileAt(folder.get(), "stat");
    const auto status = readProcFileAt(folder.get(), "status");
    if (!stat || !status) return std::nullopt;
    std::istringstream statusLines(*status);
    const auto uid = effectiveUidOfStatus(statusLines);
    const auto started = startTimeOfStatLine(*stat);
    if (!uid || !started || *started == 0) return std::nullopt;
    return ProcessIdentity{pid, *uid, *started};
}

std::optional<std::uint64_t> ProcProcessInfoSource::startTime(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const auto stat = readProcFileAt(AT_FDCWD, procEntry(pid, "stat").c_str());
    if (!stat) return std::nullopt;
    const auto started = startTimeOfStatLine(*stat);
    if (!started || *started == 0) return std::nullopt;
    return started;
}

std::optional<pid_t> ProcProcessInfoSource::parentPid(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const auto stat = readProcFileAt(AT_FDCWD, procEntry(pid, "stat").c_str());
    if (!stat) return std::nullopt;
    constexpr int parentField = 4;
    const auto parent = statFieldOfStatLine(*stat, parentField);
    if (!parent) return std::nullopt;
    return static_cast<pid_t>(*parent);
}

std::optional<std::uint64_t> ProcProcessInfoSource::startTimeOfStatLine(std::string_view line) {
    constexpr int startTimeField = 22;
    return statFieldOfStatLine(line, startTimeField);
}

std::optional<std::uint64_t> ProcProcessInfoSource::statFieldOfStatLine(std::string_view line, int wanted) {
    // The name is the only field that may hold a ")": the fields proper
    // begin after the last one, with the state, the third.
    const auto nameEnd = line.rfind(')');
    if (nameEnd == std::string_view::npos || wanted < 3) return std::nullopt;
    line.remove_prefix(nameEnd + 1);
    int field = 2;
    for (;;) {
        const auto begin = line.find_first_not_of(' ');
        if (begin == std::string_view::npos) return std::nullopt;
        line.remove_prefix(begin);
        const auto end = std::min(line.find_first_of(" \n"), line.size());
        if (++field == wanted) {
            std::uint64_t value = 0;
            const auto [parsed, error] = std::from_chars(line.data(), line.data() + end, value);
            if (error != std::errc() || parsed != line.data() + end) return std::nullopt;
            return value;
        }
        line.remove_prefix(end);
    }
}

std::optional<ProcessInfoSource::ExecutableRegion> ProcProcessInfoSource::executableRegion(pid_t pid) const {
    auto path = pidPath(pid);
    if (!path) return std::nullopt;
    struct stat status {};
    if (::stat(procEntry(pid, "exe").c_str(), &status) != 0) return std::nullopt;
    return ExecutableRegion{std::move(*path), static_cast<int64_t>(status.st_size)};
}

std::optional<ProcessIdentity> ProcessInfoSource::identity(pid_t) const {
    return std::nullopt;
}

std::shared_ptr<ProcessInfoSource> currentProcessInfoSource() {
    return slot().get();
}

ScopedProcessInfoSource::ScopedProcessInfoSource(std::shared_ptr<ProcessInfoSource> source)
    : ProcessWide<ProcessInfoSource>::Scoped(slot(), std::move(source)) {}

std::vector<pid_t> allPids(const ProcessInfoSource& source) {
    int room = source.listAllPids(nullptr, 0);
    if (room <= 0) return {};
    for (;;) {
        room += room / 4 + 64;
        std::vector<pid_t> pids(static_cast<std::size_t>(room));
        const int filled = source.listAllPids(pids.data(), room);
        if (filled <= 0) return {};
        // A full buffer may have left some out: asked again with more room.
        if (filled < room) {
            pids.resize(static_cast<std::size_t>(filled));
            return pids;
        }
    }
}

}  // namespace qm
