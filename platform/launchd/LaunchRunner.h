#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/launchd/LaunchJob.h"

namespace qm::launchd {

// The launch jobs loaded and their processes: daemons once, as root; agents
// once for every user with a graphical session on the seat, as that user,
// ended with SIGTERM when the user's last session goes. A job that keeps
// alive is started again after an exit, at most once every 10 seconds.
// Single-threaded: the program's loop calls it; what it does to processes
// goes through its actions.
class LaunchRunner {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kRestartInterval{10};

    struct Actions {
        // Starts one process of `job`, for an agent as `user` (empty for a
        // daemon); its pid, or none when it could not start (the action
        // has said why).
        std::function<std::optional<pid_t>(const LaunchJob& job, const std::string& user)> start;
        std::function<void(pid_t, int signal)> signal;
        std::function<Clock::time_point()> now;
        std::function<void(const std::string& line)> log;
        // Reads a job file; readLaunchJobFile (owner root) unless replaced.
        std::function<JobFileRead(const std::string& path)> read;
    };

    // What launchctl is told.
    struct Result {
        int status = 0;
        std::string message;
        // Processes sent SIGTERM by an unload; the caller waits for them.
        std::vector<pid_t> stopping;
    };

    explicit LaunchRunner(Actions actions);

    // Loads the job in the file at `path` (a path on this machine) and, when
    // it runs at load, starts it. Refused files are logged.
    Result load(const std::string& path);
    // Forgets the job loaded from `path` and sends its processes SIGTERM.
    // A path nothing was loaded from is no failure.
    Result unload(const std::string& path);
    // A user's own requests: his instance of the per-user job in the agent
    // file at `path` is loaded or unloaded, nobody else's. A job root loaded
    // stays loaded for the other users; a job nobody else loaded is loaded
    // for him alone. Any other file is refused.
    // An instance that is the asking process itself (`asking` says so) is
    // not signalled: it is left to end on its own, never started again, so
    // that it may finish what it asked for.
    Result loadForUser(const std::string& path, const std::string& user);
    Result unloadForUser(const std::string& path, const std::string& user,
                         const std::function<bool(pid_t)>& asking = {});

    // The jobs loaded, by label, with the running process: every job for
    // root (an empty user), for a user his own instances of agent jobs.
    struct Listed {
        std::string label;
        std::optional<pid_t> pid;
        bool operator==(const Listed&) const = default;
    };
    std::vector<Listed> list(const std::string& user = {}) const;

    // Loads every "*.plist" in the folder (a path on this machine), in name order.
    void loadFolder(const std::string& folder);

    // The users with a graphical session on the seat now.
    void setSessionUsers(const std::set<std::string>& users);
    // A child ended with its wait status.
    void processExited(pid_t pid, int waitStatus);
    // Starts the jobs whose restart is due.
    void startDueRestarts();
    // When the next restart is due; none when none waits.
    std::optional<Clock::time_point> nextRestart() const;
    // Sends every process SIGTERM (the runner ends); their pids.
    std::vector<pid_t> stopAll();

    // The running process of a job (for an agent, of a user's instance).
    std::optional<pid_t> pidOf(const std::string& label, const std::string& user = {}) const;
    bool loaded(const std::string& label) const { return jobs_.count(label) != 0; }

  private:
    struct Instance {
        pid_t pid = 0;
        std::optional<Clock::time_point> lastStart;
        std::optional<Clock::time_point> restartAt;
        bool stopping = false;
        // Unloaded at its own request and not signalled: it ends on its own,
        // or when its user's last session ends.
        bool endsOnItsOwn = false;
    };
    struct Loaded {
        LaunchJob job;
        std::map<std::string, Instance> instances;  // by user; "" for a daemon
        // An agent job root loaded runs for every session user but those who
        // unloaded it; one only users loaded runs for those users alone.
        bool forEveryone = true;
        std::set<std::string> unloadedBy;
        std::set<std::string> loadedBy;
    };

    static bool loadedFor(const Loaded& loaded, const std::string& user);
    void reconcile(Loaded& loaded);
    void start(Loaded& loaded, const std::string& user);
    void scheduleRestart(Loaded& loaded, const std::string& user, Instance& instance);
    static std::string name(const Loaded& loaded, const std::string& user);

    Actions actions_;
    std::map<std::string, Loaded> jobs_;                           // by label
    std::map<pid_t, std::pair<std::string, std::string>> owners_;  // pid → label, user
    std::set<std::string> sessionUsers_;
};

}  // namespace qm::launchd
