#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/launchd/LaunchJob.h"

namespace qm::launchd {

// A user a job runs as, from the user database.
struct JobUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
    std::string shell;
    // Supplementary groups, the primary one included.
    std::vector<gid_t> groups;
};

// The user named `name`: from the system's user database when the system
// root is "/", else from the root's "/etc/passwd" (the accounts a test
// root holds; their groups are the primary one alone). None when unknown.
std::optional<JobUser> lookUpJobUser(const std::string& name);

// The environment a job's process starts with: PATH, HOME, USER, LOGNAME
// and SHELL of its user, and from `inherited` (NAME=value entries, the
// runner's own) the product's settings (QUILLMARK_*, the system root among
// them) and the display settings (DISPLAY, WAYLAND_DISPLAY, XAUTHORITY,
// and the window toolkit's QT_QPA_PLATFORM, QT_QPA_GENERIC_PLUGINS and
// QT_PLUGIN_PATH, which the integration runs use to act as the person at the
// screen); nothing else of the runner's.
// With a `runtimeFolder`, XDG_RUNTIME_DIR names it.
std::vector<std::string> jobEnvironment(const JobUser& user, const std::vector<std::string>& inherited,
                                        const std::string& runtimeFolder = {});

// The user's runtime folder "/run/user/<uid>" under the system root, made as
// a login session would make it (the user's own, mode 0700) when it is
// missing. None when what is there is not a folder the user owns alone (a
// link, a file, another owner's folder): the job then starts without one
// rather than in a folder someone else prepared.
std::optional<std::string> prepareRuntimeFolder(const JobUser& user);

// The runner's own environment as NAME=value entries.
std::vector<std::string> currentEnvironment();

// Starts the job's program (under the system root) as `user`, directly (no
// shell), in a session of its own, in the folder "/", with standard input from /dev/null,
// standard output and error to `output` (inherited when it is -1), the
// signal mask cleared and no other descriptor. The child's pid; throws
// std::system_error when the program could not be started (the exec's own
// error included).
pid_t startJobProcess(const LaunchJob& job, const JobUser& user, const std::vector<std::string>& environment,
                      int output = -1);

}  // namespace qm::launchd
