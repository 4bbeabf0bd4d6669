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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/root/SystemPath.h"
#include "platform/security/authorization/AuthorizationClient.h"
#include "platform/security/authorization/AuthorizationEngine.h"
#include "platform/xpc/XPCListener.h"

// The authorization engine's daemon and its host under a run's system root,
// for the runs that ask it as the system's users would.
namespace qm::test::authrun {

namespace fs = std::filesystem;

template <class Condition>
bool waitFor(Condition condition, std::chrono::seconds bound = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// Copies a file or folder into the root as root's, folders 0755, with every
// folder above it made root's 0755.
inline void install(const fs::path& from, const std::string& systemTermsPath) {
    const fs::path to = systemPath(systemTermsPath);
    fs::create_directories(to.parent_path());
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    for (auto path = to;; path = path.parent_path()) {
        EXPECT_EQ(::chown(path.c_str(), 0, 0), 0);
        if (fs::is_directory(path)) ::chmod(path.c_str(), 0755);
        if (path == fs::path(systemRoot()) || path == path.root_path()) break;
    }
    if (fs::is_directory(to))
        for (const auto& entry : fs::recursive_directory_iterator(to)) {
            EXPECT_EQ(::chown(entry.path().c_str(), 0, 0), 0);
            ::chmod(entry.path().c_str(), entry.is_directory() || (entry.status().permissions() &
                                                                   fs::perms::owner_exec) != fs::perms::none
                                              ? 0755
                                              : 0644);
        }
    else
        ::chmod(to.c_str(), 0755);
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
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::dup2(out[1], 1) != 1 || ::dup2(in[0], 0) != 0) ::_exit(125);
            if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
            std::vector<char*> argv;
            for (auto& argument : arguments) argv.push_back(argument.data());
            argv.push_back(nullptr);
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

// Whether the engine's service takes connections now.
inline bool engineListens() {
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

// The first dialog the engine's hosts show, once one shows; none when none
// does within the bound.
inline std::optional<AuthorizationDialog> waitForDialog() {
    std::optional<AuthorizationDialog> shown;
    waitFor([&] {
        const auto dialogs = AuthorizationEngineDialogs();
        if (!dialogs.empty()) shown = dialogs.front();
        return shown.has_value();
    });
    return shown;
}

}  // namespace qm::test::authrun
