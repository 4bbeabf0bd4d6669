#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace qm::test {

// One of the installed programs started by a user (a uid of no groups but
// its own, as a login that is not root gives none of root's), with the test
// peer preloaded into it or as it is; what it prints is read line by line as
// it comes.
class UserProgram {
  public:
    // `preload`: the test peer's module, where the user can read it.
    UserProgram(uid_t uid, const std::filesystem::path& program, const std::filesystem::path& preload,
                const std::vector<std::string>& words)
        : UserProgram(uid, program, std::vector<std::string>{}, testPeerEnvironment(preload, words)) {}

    // The program with those arguments, and with `environment` ("NAME=value")
    // before this process's own variables, which it thereby overrides; this
    // process's preloaded library is never handed on.
    UserProgram(uid_t uid, const std::filesystem::path& program, const std::vector<std::string>& arguments,
                std::vector<std::string> environment) {
        for (char** variable = environ; *variable; ++variable)
            if (!std::string(*variable).starts_with("LD_PRELOAD=")) environment.emplace_back(*variable);
        std::vector<char*> envp;
        for (auto& variable : environment) envp.push_back(variable.data());
        envp.push_back(nullptr);
        std::vector<std::string> words{program.string()};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);

        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
                ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        output_ = out[0];
    }
    ~UserProgram() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) ::close(output_);
    }
    UserProgram(const UserProgram&) = delete;
    UserProgram& operator=(const UserProgram&) = delete;

    pid_t pid() const { return pid_; }
    // Reads until a line satisfies `wanted`; false when the program ends or
    // a minute passes first.
    bool waitForLine(const std::function<bool(const std::string&)>& wanted) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            for (; checked_ < lines_.size(); ++checked_)
                if (wanted(lines_[checked_])) {
                    ++checked_;
                    return true;
                }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || output_ < 0) return false;
            pollfd watched{output_, POLLIN, 0};
            if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t read = ::read(output_, chunk, sizeof chunk);
            if (read <= 0) {
                ::close(output_);
                output_ = -1;
                continue;
            }
            pending_.append(chunk, static_cast<std::size_t>(read));
            for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;
                 pending_.erase(0, end + 1))
                lines_.push_back(pending_.substr(0, end));
        }
    }
    bool waitForLine(const std::string& line) {
        return waitForLine([&](const std::string& seen) { return seen == line; });
    }
    // Everything it printed, once it ended.
    std::vector<std::string> finish() {
        waitForLine([](const std::string&) { return false; });
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return lines_;
    }
    const std::vector<std::string>& lines() const { return lines_; }

  private:
    static std::vector<std::string> testPeerEnvironment(const std::filesystem::path& preload,
                                                        const std::vector<std::string>& words) {
        std::string peerWords;
        for (const auto& word : words) peerWords += word + "\n";
        return {"LD_PRELOAD=" + preload.string(), "QM_TEST_PEER_ARGUMENTS=" + peerWords};
    }

    pid_t pid_ = -1;
    int output_ = -1;
    std::string pending_;
    std::vector<std::string> lines_;
    std::size_t checked_ = 0;
};

}  // namespace qm::test
