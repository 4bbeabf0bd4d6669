#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/identity/AccountDirectory.h"
#include "platform/launchd/LaunchControl.h"
#include "platform/proc/Subprocess.h"
#include "platform/root/SystemPath.h"
#include "platform/security/authorization/AuthorizationClient.h"
#include "platform/security/authorization/AuthorizationEngine.h"
#include "platform/security/authorization/AuthorizationServices.h"
#include "platform/xpc/XPCListener.h"

// The authorization engine as a machine runs it, under the current system
// root: its daemon installed with its launch job and started by the launch
// runner as root, its security agent host installed root's at its fixed
// place. Needs root (the runner starts daemons as root, the host changes
// user).
namespace qm::test {

namespace engine_run {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class Condition>
bool waitFor(Condition condition, std::chrono::seconds bound = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// Copies a file or folder into the root as root's, folders 0755, with every
// folder above it made root's 0755.
inline bool installRootOwned(const fs::path& from, const std::string& systemTermsPath) {
    bool owned = true;
    const fs::path to = systemPath(systemTermsPath);
    fs::create_directories(to.parent_path());
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    for (auto path = to;; path = path.parent_path()) {
        owned = ::chown(path.c_str(), 0, 0) == 0 && owned;
        if (fs::is_directory(path)) ::chmod(path.c_str(), 0755);
        if (path == fs::path(systemRoot()) || path == path.root_path()) break;
    }
    if (fs::is_directory(to))
        for (const auto& entry : fs::recursive_directory_iterator(to)) {
            owned = ::chown(entry.path().c_str(), 0, 0) == 0 && owned;
            ::chmod(entry.path().c_str(), entry.is_directory() || (entry.status().permissions() &
                                                                   fs::perms::owner_exec) != fs::perms::none
                                              ? 0755
                                              : 0644);
        }
    else
        ::chmod(to.c_str(), 0755);
    return owned;
}

// A client of the engine run as a user: its standard output kept, its
// standard input a pipe the test closes to let a client told to hold end.
class Child {
  public:
    Child(uid_t uid, gid_t gid, std::vector<std::string> arguments) {
        int out[2];
        int in[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        // Made before the fork: a child of a threaded process must not allocate.
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::dup2(out[1], 1) != 1 || ::dup2(in[0], 0) != 0) ::_exit(125);
            if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
            ::execve(argv[0], argv.data(), environ);
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        output_ = out[0];
        input_ = in[1];
    }
    ~Child() {
        release();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(output_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // What it printed up to and with the first line that begins with
    // `start`, while it may still run; empty when it ended or a minute
    // passed first.
    std::string printedThrough(const std::string& start) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        for (;;) {
            for (std::size_t line = 0; line < text_.size();) {
                const auto end = text_.find('\n', line);
                if (end == std::string::npos) break;
                if (text_.compare(line, start.size(), start) == 0) return text_.substr(0, end + 1);
                line = end + 1;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd watched{output_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0) return {};
            char chunk[256];
            const ssize_t n = ::read(output_, chunk, sizeof chunk);
            if (n <= 0) return {};
            text_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Lets a client that holds end.
    void release() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }
    // What it printed, once it ended.
    std::string finish() {
        release();
        char chunk[256];
        for (ssize_t n; (n = ::read(output_, chunk, sizeof chunk)) > 0;)
            text_.append(chunk, static_cast<std::size_t>(n));
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return text_;
    }

  private:
    pid_t pid_ = -1;
    int output_ = -1;
    int input_ = -1;
    std::string text_;
};

}  // namespace engine_run

class AuthorizationEngineRun {
  public:
    static constexpr uid_t kHostUid = 392;

    explicit AuthorizationEngineRun(std::filesystem::path runnerLog) : runnerLog_(std::move(runnerLog)) {}
    // The runner ends its jobs before it ends itself.
    ~AuthorizationEngineRun() { stop(); }
    AuthorizationEngineRun(const AuthorizationEngineRun&) = delete;
    AuthorizationEngineRun& operator=(const AuthorizationEngineRun&) = delete;

    // Installs the host, the daemon and its job, starts the runner and waits
    // until the engine takes connections; false when any step failed.
    bool start() {
        using engine_run::installRootOwned;
        namespace fs = std::filesystem;
        const bool installed =
            installRootOwned(fs::path(QM_SECURITY_AGENT_BUNDLE),
                             fs::path(AuthorizationEngineNames::hostExecutable)
                                 .parent_path()
                                 .parent_path()
                                 .parent_path()
                                 .string()) &&
            installRootOwned(fs::path(QM_AUTHORIZATION_ENGINE), AuthorizationEngineNames::executable) &&
            installRootOwned(fs::path(QM_AUTHORIZATION_ENGINE_JOB), AuthorizationEngineNames::jobFile);
        ::chmod(systemPath(AuthorizationEngineNames::jobFile).c_str(), 0644);
        if (!installed) return false;
        runner_.emplace(Subprocess::spawn(QM_LAUNCH_RUNNER, {"--log", runnerLog_.string()}));
        return engine_run::waitFor([&] { return fs::exists(systemPath(launchd::kControlSocket)); }) &&
               started(1) && engine_run::waitFor([&] { return listens(); });
    }
    // The root's account files as the engine reads them: root, the host's
    // account and the group that reads the passwords, and "staff".
    static void writeAccountFiles() {
        namespace fs = std::filesystem;
        const auto write = [](const std::string& systemTermsPath, const std::string& text) {
            const fs::path path = systemPath(systemTermsPath);
            fs::create_directories(path.parent_path());
            std::ofstream(path) << text;
        };
        write("/etc/passwd", "root:x:0:0:root:/var/root:/bin/sh\n_securityagent:x:" +
                                 std::to_string(kHostUid) + ":42:SecurityAgent:/var/empty:/usr/bin/false\n");
        write("/etc/group", "root:x:0:\nshadow:x:42:\nstaff:x:20:\n");
        write("/etc/shadow", "root:*::0:99999:7:::\n_securityagent:*::0:99999:7:::\n");
    }
    // A user in "staff" with that password and "/Users/<name>" as his home.
    static UserRecord addUser(AccountDirectory& accounts, const std::string& name, uid_t uid,
                              const std::string& password) {
        UserAttributes attributes;
        attributes.uniqueID = std::to_string(uid);
        attributes.primaryGroupID = "20";
        attributes.fullName = name;
        attributes.homeDirectory = "/Users/" + name;
        attributes.userShell = "/bin/sh";
        accounts.createUser(name, attributes);
        accounts.setPassword(accounts.usersNamed(name).at(0), password);
        return accounts.usersNamed(name).at(0);
    }
    // The administrator right a user's process asks for: an administrator's
    // name and password, kept for the asking process for 30 seconds.
    static AuthorizationDictionary::value_type administratorRightRule() {
        return {"authenticate-admin-30",
                AuthorizationDictionary{{"class", "user"}, {"group", "admin"}, {"timeout", 30}}};
    }

    // The runner's exit status; none when none ran.
    std::optional<int> stop() {
        if (!runner_) return std::nullopt;
        ::kill(runner_->pid(), SIGTERM);
        const int status = runner_->waitUntilExit();
        runner_.reset();
        return status;
    }

    const std::filesystem::path& runnerLog() const { return runnerLog_; }
    std::string runnerLines() const {
        std::ifstream in(runnerLog_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The pids of the engine's daemon the runner started, in order.
    std::vector<pid_t> enginePids() const {
        const std::string startedLine =
            std::string("Launch runner: Started ") + AuthorizationEngineNames::service + " (pid ";
        std::vector<pid_t> pids;
        std::istringstream lines(runnerLines());
        for (std::string line; std::getline(lines, line);)
            if (const auto at = line.find(startedLine); at != std::string::npos)
                pids.push_back(static_cast<pid_t>(std::stol(line.substr(at + startedLine.size()))));
        return pids;
    }
    bool started(std::size_t times) {
        return engine_run::waitFor([&] { return enginePids().size() >= times; });
    }
    // Whether the engine's service takes connections now.
    static bool listens() {
        const auto path = xpcServiceSocketPath(AuthorizationEngineNames::service);
        sockaddr_un address{};
        if (!path || path->size() >= sizeof address.sun_path) return false;
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path->c_str(), path->size() + 1);
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool connected =
            probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        if (probe >= 0) ::close(probe);
        return connected;
    }
    // The first dialog a host shows, once one is shown; none after `bound`.
    static std::optional<AuthorizationDialog> waitForDialog(
        std::chrono::seconds bound = std::chrono::seconds(30)) {
        std::optional<AuthorizationDialog> shown;
        engine_run::waitFor(
            [&] {
                const auto dialogs = AuthorizationEngineDialogs();
                if (!dialogs.empty()) shown = dialogs.front();
                return shown.has_value();
            },
            bound);
        return shown;
    }

  private:
    std::filesystem::path runnerLog_;
    std::optional<Subprocess> runner_;
};

}  // namespace qm::test
