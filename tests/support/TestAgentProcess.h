#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qm::test {

// The test agent (agent/core/testing/TestAgent.cpp) as a child process of a
// test: the agent's message service with recording delegates, under the
// system root in force. Commands go to its standard input, its report lines
// are kept in order and can be waited for.
class TestAgentProcess {
  public:
    struct Options {
        // Every peer is taken for the installed program of that kind
        // ("uiAgent", "app", …); none: peers are recognised as the agent does.
        std::optional<std::string> peersAs;
        // Where the program is copied, as the system names it, before it runs
        // from there: root's file (mode 0755) in root's folders (0755) under
        // the system root. None: it runs from the build tree.
        std::optional<std::string> installedAt;
    };

    // The agent's executable as it is installed.
    static std::string installedAgentPath();
    // Run from the agent's installed place, taking every peer for the
    // installed program of that kind.
    static Options installedFor(std::string peerKind) {
        Options options;
        options.peersAs = std::move(peerKind);
        options.installedAt = installedAgentPath();
        return options;
    }

    // Starts it and waits until its service listens; throws std::runtime_error
    // when it cannot be copied or started, or does not get ready.
    explicit TestAgentProcess(Options options);
    // Kills it when it still runs.
    ~TestAgentProcess();
    TestAgentProcess(const TestAgentProcess&) = delete;
    TestAgentProcess& operator=(const TestAgentProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The executable it runs, as the kernel names it.
    const std::string& executable() const { return executable_; }

    // One command line (see TestAgent.cpp).
    void command(const std::string& line);
    // An `answer` or `exit-on` command, and whether its acknowledgement came
    // within the bound. Only a line written after the command counts: an
    // earlier command's "ok" must not let the test run ahead of this one.
    bool commandAcknowledged(const std::string& line, std::chrono::seconds bound = std::chrono::seconds(20));
    // Every line it wrote so far.
    std::vector<std::string> lines() const;
    // Waits until a line (after the first `from`) matches; the line, or none
    // when `bound` passed first.
    std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& matches,
                                           std::size_t from = 0,
                                           std::chrono::seconds bound = std::chrono::seconds(20)) const;
    // Waits for that exact line.
    bool waitForLine(const std::string& line, std::size_t from = 0,
                     std::chrono::seconds bound = std::chrono::seconds(20)) const;
    // Ends the process (SIGKILL) and waits for it.
    void kill();
    // Waits for the process to end by itself; whether it ended within the bound.
    bool waitForExit(std::chrono::seconds bound = std::chrono::seconds(20));

  private:
    void readOutput(int fd);

    pid_t pid_ = -1;
    bool reaped_ = false;
    int input_ = -1;
    std::string executable_;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

}  // namespace qm::test
