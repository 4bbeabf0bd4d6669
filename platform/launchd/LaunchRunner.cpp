/*
 * Keeps a table of jobs by label, each with one instance per user, and brings the running
 * processes in line with it. Loads and session changes edit the table and then call reconcile,
 * which stops instances that no longer belong and starts missing ones. Every started pid is noted
 * in owners_, through which processExited finds the instance again and drops it, replaces it or
 * sets a restart time. Nothing here waits or sleeps: the caller has to report exits and call
 * startDueRestarts once the time from nextRestart has come.
 */
#include "platform/launchd/LaunchRunner.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>

namespace qm::launchd {
namespace {

// Turns a raw wait status into log text: a process that exits with 3 gives "status 3", one killed
// by SIGTERM gives "signal 15". Anything else is printed as the raw number.
std::string describeExit(int waitStatus) {
    if (WIFEXITED(waitStatus)) return "status " + std::to_string(WEXITSTATUS(waitStatus));
    if (WIFSIGNALED(waitStatus)) return "signal " + std::to_string(WTERMSIG(waitStatus));
    return "wait status " + std::to_string(waitStatus);
}

}  // namespace

LaunchRunner::LaunchRunner(Actions actions) : actions_(std::move(actions)) {
    // Only the reader has a fallback. The other actions are called without a check, and an empty
    // std::function throws when called.
    if (!actions_.read) actions_.read = [](const std::string& path) { return readLaunchJobFile(path); };
}

// The name used in log lines: "agent for ann" for a user's instance, the bare label when the user
// is empty, as for a daemon.
std::string LaunchRunner::name(const Loaded& loaded, const std::string& user) {
    return user.empty() ? loaded.job.label : loaded.job.label + " for " + user;
}

// The file is read and checked before the table is touched, so a refused file changes nothing. A
// label that is already present is an error, except when only users had loaded it from this same
// file.
LaunchRunner::Result LaunchRunner::load(const std::string& path) {
    auto read = actions_.read(path);
    if (!read.job) {
        actions_.log("Launch runner: Refused job file " + path + ": " + read.refusal);
        return {1, path + ": refused: " + read.refusal, {}};
    }
    // Copied out because the job is moved into the table further down.
    const std::string label = read.job->label;
    if (const auto found = jobs_.find(label); found != jobs_.end()) {
        auto& loaded = found->second;
        // Root's load of a job users loaded for themselves makes it everyone's.
        if (loaded.forEveryone || std::filesystem::path(loaded.job.file).lexically_normal() !=
                                      std::filesystem::path(path).lexically_normal())
            return {1, label + ": already loaded", {}};
        // The job in the table stays and the one just read is dropped. With both user sets
        // cleared, reconcile adds instances for the session users who lack one and leaves running
        // ones alone.
        loaded.forEveryone = true;
        loaded.loadedBy.clear();
        loaded.unloadedBy.clear();
        actions_.log("Launch runner: Loaded " + label + " from " + path + " for every user");
        reconcile(loaded);
        return {};
    }
    // A new entry starts with forEveryone true, so nothing more is needed for root's load to cover
    // every user.
    auto& loaded = jobs_[label];
    loaded.job = std::move(*read.job);
    actions_.log("Launch runner: Loaded " + label + " from " + path);
    reconcile(loaded);
    return {};
}

LaunchRunner::Result LaunchRunner::unload(const std::string& path) {
    // The job is found by the path it was loaded from, without reading the file, so this works
    // even after the file was changed or removed. Normalizing is purely textual: "/a/./b" matches
    // "/a/b".
    const std::string wanted = std::filesystem::path(path).lexically_normal().string();
    const auto found = std::find_if(jobs_.begin(), jobs_.end(), [&](const auto& entry) {
        return std::filesystem::path(entry.second.job.file).lexically_normal().string() == wanted;
    });
    if (found == jobs_.end()) return {0, path + ": nothing loaded from it", {}};
    Result result;
    for (const auto& [user, instance] : found->second.instances) {
        // An instance waiting for a restart has pid 0, which kill(2) would take as the caller's
        // whole process group.
        if (instance.pid <= 0) continue;
        actions_.signal(instance.pid, SIGTERM);
        result.stopping.push_back(instance.pid);
        // Its end is still logged, under the label it ran as.
        owners_[instance.pid] = {found->first + " (unloaded)", user};
    }
    actions_.log("Launch runner: Unloaded " + found->first);
    // The owners_ entries changed above outlive the job. Their new label matches no job of the old
    // name, so when the old process ends, processExited logs it and leaves alone a job loaded
    // again under that name.
    jobs_.erase(found);
    return result;
}

LaunchRunner::Result LaunchRunner::loadForUser(const std::string& path, const std::string& user) {
    // Decided from the path alone, before the file is read.
    if (jobKindOf(path) != LaunchJob::Kind::agent)
        return {
            1, path + ": refused: a user loads only the per-user jobs of " + std::string(kAgentFolder), {}};
    auto read = actions_.read(path);
    if (!read.job) {
        actions_.log("Launch runner: Refused job file " + path + " of " + user + ": " + read.refusal);
        return {1, path + ": refused: " + read.refusal, {}};
    }
    const std::string label = read.job->label;
    auto found = jobs_.find(label);
    if (found == jobs_.end()) {
        auto& loaded = jobs_[label];
        loaded.job = std::move(*read.job);
        // Both lines must come before reconcile, which starts instances only for users that
        // loadedFor accepts.
        loaded.forEveryone = false;
        loaded.loadedBy.insert(user);
        actions_.log("Launch runner: Loaded " + label + " from " + path + " for " + user);
        reconcile(loaded);
        return {};
    }
    auto& loaded = found->second;
    if (loadedFor(loaded, user)) return {1, label + ": already loaded", {}};
    // The job others run stays as it was loaded: a user takes it back as it
    // is, never from another file.
    if (std::filesystem::path(loaded.job.file).lexically_normal() !=
        std::filesystem::path(path).lexically_normal())
        return {1, label + ": loaded from another file, " + loaded.job.file, {}};
    // For a job root loaded, leaving unloadedBy is enough: with unloadedBy {ann}, her load empties
    // it and the job covers her again. For a job only users loaded, she has to be added to
    // loadedBy instead.
    loaded.unloadedBy.erase(user);
    if (!loaded.forEveryone) loaded.loadedBy.insert(user);
    actions_.log("Launch runner: Loaded " + label + " from " + path + " for " + user);
    // If the user's previous process is still ending, its instance counts as present and nothing
    // starts now; processExited reconciles again when it has gone.
    reconcile(loaded);
    return {};
}

LaunchRunner::Result LaunchRunner::unloadForUser(const std::string& path, const std::string& user,
                                                 const std::function<bool(pid_t)>& asking) {
    if (jobKindOf(path) != LaunchJob::Kind::agent)
        return {
            1, path + ": refused: a user unloads only the per-user jobs of " + std::string(kAgentFolder), {}};
    const std::string wanted = std::filesystem::path(path).lexically_normal().string();
    const auto found = std::find_if(jobs_.begin(), jobs_.end(), [&](const auto& entry) {
        return std::filesystem::path(entry.second.job.file).lexically_normal().string() == wanted;
    });
    // A job that runs for others but not for this user gets the same answer as one that is not
    // loaded at all.
    if (found == jobs_.end() || !loadedFor(found->second, user))
        return {0, path + ": nothing loaded from it", {}};
    auto& loaded = found->second;
    if (loaded.forEveryone)
        loaded.unloadedBy.insert(user);
    else
        loaded.loadedBy.erase(user);
    Result result;
    if (const auto instance = loaded.instances.find(user); instance != loaded.instances.end()) {
        // Without this, startDueRestarts would bring the unloaded job back.
        instance->second.restartAt.reset();
        if (instance->second.pid > 0 && !instance->second.stopping && asking &&
            asking(instance->second.pid)) {
            // Marking it as stopping makes processExited drop the instance even if the job keeps
            // alive. Its pid stays out of the result, or the caller would wait for the very
            // process that is asking.
            instance->second.stopping = true;
            instance->second.endsOnItsOwn = true;
            actions_.log("Launch runner: " + name(loaded, user) + " (pid " +
                         std::to_string(instance->second.pid) +
                         ") asked for its own job's unload; it ends on its own");
        } else if (instance->second.pid > 0 && !instance->second.stopping) {
            actions_.signal(instance->second.pid, SIGTERM);
            instance->second.stopping = true;
            result.stopping.push_back(instance->second.pid);
        } else if (instance->second.pid <= 0) {
            // There is no process whose exit would remove the entry later, and an entry left
            // behind would make reconcile believe the user already has an instance after his next
            // load.
            loaded.instances.erase(instance);
        }
    }
    actions_.log("Launch runner: Unloaded " + found->first + " for " + user);
    return result;
}

std::vector<LaunchRunner::Listed> LaunchRunner::list(const std::string& user) const {
    std::vector<Listed> listed;
    for (const auto& [label, loaded] : jobs_) {
        if (user.empty()) {
            // For root, a job without instances still gets a line, without a pid; otherwise there
            // is one line per instance.
            if (loaded.instances.empty()) listed.push_back({label, std::nullopt});
            for (const auto& [owner, instance] : loaded.instances)
                listed.push_back({owner.empty() ? label : label + " for " + owner,
                                  instance.pid > 0 ? std::optional<pid_t>(instance.pid) : std::nullopt});
            continue;
        }
        // The kind has to be checked as well: a daemon is loaded for everyone, so loadedFor alone
        // would show it to each user.
        if (loaded.job.kind != LaunchJob::Kind::agent || !loadedFor(loaded, user)) continue;
        const auto instance = loaded.instances.find(user);
        listed.push_back({label, instance != loaded.instances.end() && instance->second.pid > 0
                                     ? std::optional<pid_t>(instance->second.pid)
                                     : std::nullopt});
    }
    return listed;
}

// Which set counts depends on who loaded the job: unloadedBy lists the exceptions to root's load,
// loadedBy lists the only users of a job without one. Sessions play no part here; reconcile checks
// them separately.
bool LaunchRunner::loadedFor(const Loaded& loaded, const std::string& user) {
    return loaded.forEveryone ? !loaded.unloadedBy.count(user) : loaded.loadedBy.count(user) != 0;
}

void LaunchRunner::loadFolder(const std::string& folder) {
    std::error_code error;
    std::vector<std::string> files;
    // With the error code passed, a folder that cannot be opened gives an empty range instead of
    // an exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.path().extension() == ".plist") files.push_back(entry.path().string());
    // Directory order is unspecified. Sorting settles which of two files with the same label is
    // loaded: the first by name, as load turns the second away.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) load(file);
}

// Takes the complete set, not a change to it. Going from {ann} to {tess} ends ann's agents and
// starts tess's where the jobs run at load.
void LaunchRunner::setSessionUsers(const std::set<std::string>& users) {
    sessionUsers_ = users;
    for (auto& [label, loaded] : jobs_) reconcile(loaded);
}

// Makes one job's instances match the session users and the loads. It may be called at any time
// and repeated, since an existing entry, even one with pid 0, prevents another start.
void LaunchRunner::reconcile(Loaded& loaded) {
    if (loaded.job.kind == LaunchJob::Kind::daemon) {
        // A daemon has the single key "". Its entry remains after it exits by itself, so a daemon
        // that does not keep alive is not started again here.
        if (loaded.job.runAtLoad && !loaded.instances.count("")) start(loaded, "");
        return;
    }
    for (auto it = loaded.instances.begin(); it != loaded.instances.end();) {
        auto& [user, instance] = *it;
        if (sessionUsers_.count(user) && loadedFor(loaded, user)) {
            ++it;
            continue;
        }
        // The user's last session ended, or he unloaded the job.
        instance.restartAt.reset();
        if (instance.pid <= 0) {
            it = loaded.instances.erase(it);
            continue;
        }
        // A process already told to stop is not signalled again. The exception is one left to end
        // on its own whose user has no session any more; clearing the flag makes sure that happens
        // only once.
        if (!instance.stopping || (instance.endsOnItsOwn && !sessionUsers_.count(user))) {
            instance.endsOnItsOwn = false;
            actions_.log("Launch runner: The last session of " + user + " ended; stopping " +
                         loaded.job.label + " (pid " + std::to_string(instance.pid) + ")");
            actions_.signal(instance.pid, SIGTERM);
            instance.stopping = true;
        }
        ++it;
    }
    if (!loaded.job.runAtLoad) return;
    // Whoever has an entry is passed over, including a user whose agent has exited or is still
    // stopping. That entry goes when his sessions end or the stopped process exits.
    for (const auto& user : sessionUsers_)
        if (loadedFor(loaded, user) && !loaded.instances.count(user)) start(loaded, user);
}

// Reuses the user's entry or creates it, and clears what the previous run left in it.
void LaunchRunner::start(Loaded& loaded, const std::string& user) {
    auto& instance = loaded.instances[user];
    instance.restartAt.reset();
    instance.stopping = false;
    instance.endsOnItsOwn = false;
    // Taken before the attempt, so a failed start also counts towards the restart interval.
    instance.lastStart = actions_.now();
    const auto pid = actions_.start(loaded.job, user);
    if (!pid) {
        instance.pid = 0;
        // A failed start is retried like an exit: failing at second 100 sets the next attempt for
        // second 110.
        if (loaded.job.keepAlive) scheduleRestart(loaded, user, instance);
        return;
    }
    instance.pid = *pid;
    owners_[*pid] = {loaded.job.label, user};
    actions_.log("Launch runner: Started " + name(loaded, user) + " (pid " + std::to_string(*pid) + ")");
}

// Spaces starts by the interval, counted from the last start and not from the exit. A process
// started at second 100 that ends at 103 waits until 110; one that ends at 150 is started again at
// once.
void LaunchRunner::scheduleRestart(Loaded& loaded, const std::string& user, Instance& instance) {
    const auto now = actions_.now();
    const auto earliest = instance.lastStart ? *instance.lastStart + kRestartInterval : now;
    if (earliest <= now) {
        start(loaded, user);
        return;
    }
    instance.restartAt = earliest;
}

void LaunchRunner::processExited(pid_t pid, int waitStatus) {
    const auto owner = owners_.find(pid);
    // Exits of processes this runner did not start are ignored.
    if (owner == owners_.end()) return;
    // These are copies, as the entry they come from is erased on the next line.
    const auto [label, user] = owner->second;
    owners_.erase(owner);
    actions_.log("Launch runner: " + (user.empty() ? label : label + " for " + user) + " (pid " +
                 std::to_string(pid) + ") ended with " + describeExit(waitStatus));
    const auto job = jobs_.find(label);
    if (job == jobs_.end()) return;
    auto& loaded = job->second;
    const auto found = loaded.instances.find(user);
    // The pid must still be the instance's own; otherwise an old process's exit would be taken for
    // the end of its successor.
    if (found == loaded.instances.end() || found->second.pid != pid) return;
    auto& instance = found->second;
    instance.pid = 0;
    if (instance.stopping) {
        // The entry has to go before reconcile, which would otherwise see the user as already
        // served.
        loaded.instances.erase(found);
        // The user may have logged in again meanwhile.
        reconcile(loaded);
        return;
    }
    // Without keepAlive the entry stays with pid 0, which marks the job as having had its run.
    if (loaded.job.keepAlive) scheduleRestart(loaded, user, instance);
}

void LaunchRunner::startDueRestarts() {
    const auto now = actions_.now();
    for (auto& [label, loaded] : jobs_) {
        // The due users are collected first and started afterwards, so the walk does not run over
        // instances while start changes them. One that fails again waits for a later call.
        std::vector<std::string> due;
        for (const auto& [user, instance] : loaded.instances)
            if (instance.restartAt && *instance.restartAt <= now) due.push_back(user);
        for (const auto& user : due) start(loaded, user);
    }
}

// The earliest restart time over all instances. It may already have passed, which means
// startDueRestarts has work now.
std::optional<LaunchRunner::Clock::time_point> LaunchRunner::nextRestart() const {
    std::optional<Clock::time_point> next;
    for (const auto& [label, loaded] : jobs_)
        for (const auto& [user, instance] : loaded.instances)
            if (instance.restartAt && (!next || *instance.restartAt < *next)) next = instance.restartAt;
    return next;
}

std::vector<pid_t> LaunchRunner::stopAll() {
    std::vector<pid_t> pids;
    for (auto& [label, loaded] : jobs_) {
        for (auto& [user, instance] : loaded.instances) {
            instance.restartAt.reset();
            if (instance.pid <= 0) continue;
            // Instances that are already stopping are signalled too, including those left to end
            // on their own, so the list holds every process still running.
            actions_.signal(instance.pid, SIGTERM);
            instance.stopping = true;
            pids.push_back(instance.pid);
        }
    }
    // Nothing starts again once the runner ends.
    sessionUsers_.clear();
    // Clearing the session users holds back only agents. A daemon's entry is erased when it exits,
    // and the reconcile that follows would start it again if it still ran at load.
    for (auto& [label, loaded] : jobs_) loaded.job.runAtLoad = false;
    return pids;
}

// Gives none for an unknown label, for a user without an instance and for an instance waiting to
// restart. An agent's instance is found only under its user's name, since the empty default is the
// daemon's key.
std::optional<pid_t> LaunchRunner::pidOf(const std::string& label, const std::string& user) const {
    const auto job = jobs_.find(label);
    if (job == jobs_.end()) return std::nullopt;
    const auto instance = job->second.instances.find(user);
    if (instance == job->second.instances.end() || instance->second.pid <= 0) return std::nullopt;
    return instance->second.pid;
}

}  // namespace qm::launchd
