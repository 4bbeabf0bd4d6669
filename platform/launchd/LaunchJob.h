#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qm::launchd {

// The two folders jobs are loaded from, as the system names them.
inline constexpr const char* kDaemonFolder = "/Library/LaunchDaemons/";
inline constexpr const char* kAgentFolder = "/Library/LaunchAgents/";

// One launch job as its property list describes it.
struct LaunchJob {
    // A daemon runs once, as root; an agent once for every user with a
    // graphical session on the seat, as that user.
    enum class Kind { daemon, agent };

    std::string label;
    // The program as the system names it (the system root is applied when
    // it is started) and its whole argument vector, its name first.
    std::string program;
    std::vector<std::string> arguments;
    bool runAtLoad = false;
    bool keepAlive = false;
    Kind kind = Kind::daemon;
    // The job file it was loaded from, as given.
    std::string file;
};

// A job file read, or why it was refused.
struct JobFileRead {
    std::optional<LaunchJob> job;
    std::string refusal;
};

// The largest job file taken.
inline constexpr std::size_t kMaximumJobFileBytes = 1 << 20;

// Reads the job file at `path` (a path on this machine, the system root
// already applied). The file decides what runs as root or as any user, so
// it is taken only from a daemon or agent folder under the system root, only
// as a regular file that is no link, owned by `owner` (root outside tests)
// and writable by nobody else (no write for others, none for its group
// unless that is root's group). The rest is the list's: a Label, a Program
// or ProgramArguments (strings), naming an absolute path, RunAtLoad and
// KeepAlive (a dictionary of conditions counts as true).
JobFileRead readLaunchJobFile(const std::string& path, uid_t owner = 0);

// The kind of job a file at `path` holds, from its folder; none outside the
// two folders.
std::optional<LaunchJob::Kind> jobKindOf(const std::string& path);

}  // namespace qm::launchd
