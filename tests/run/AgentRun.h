#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/proc/Subprocess.h"
#include "platform/root/SystemPath.h"
#include "tests/server/TestServerProcess.h"
#include "tests/support/ScopedEnvironmentVariable.h"

namespace qm::test {

// One run of the agent's main road on a machine of its own: a fresh system
// root holding the sample files, the test management server over HTTPS (with
// a certificate authority of its own) serving the sample state, the agent's
// registration in its keychain under the root, and the agent program pointed
// at that server with its Endpoint Security feed on. The agent, the server
// and the root (unless kept) go with the object.
class AgentRun {
  public:
    struct Options {
        bool keepRoot = false;
        // Readable when the run is to end early (a signal's arrival): every
        // wait gives up then. -1: none.
        int interruptFd = -1;
        // The registration key seeded in the agent's keychain.
        std::string authKey = kAuthKey;
        // False: nothing is seeded, and the agent starts unregistered.
        bool registered = true;
    };

    // The registration the sample state knows.
    static constexpr const char* kComputerId = "sample-computer";
    static constexpr const char* kAuthKey = "sample-key";
    // The version the run's agent bundle carries.
    static constexpr const char* kAgentVersion = "1.0.0";
    static constexpr const char* kAgentBuild = "1";

    AgentRun();
    explicit AgentRun(Options options);
    ~AgentRun();
    AgentRun(const AgentRun&) = delete;
    AgentRun& operator=(const AgentRun&) = delete;

    // The server's sample state as kept in the tree; throws, naming the
    // file, when it cannot be read or is no JSON object.
    static std::string sampleStateJson();
    static std::filesystem::path sampleStateFile();
    // The feed program, for a person to run it again by hand.
    static std::filesystem::path feedProgram();

    const std::filesystem::path& root() const { return root_; }
    // Keeps the root when the object goes (a failed run, kept to be read).
    void keepRoot() { options_.keepRoot = true; }
    // The agent program as installed under the root, in its bundle.
    std::filesystem::path agentProgram() const;
    // The sample files as copied under the root, in a fixed order: permitted
    // by hash, unknown, denied by path, denied with request.
    std::vector<std::filesystem::path> sampleFiles() const;
    std::filesystem::path agentLog() const;
    TestServerProcess& server() { return *server_; }

    void startAgent();
    // Ends the agent at once, as a crash would, and waits for it.
    void killAgent();
    // Asks the agent to end and waits for it; kills it when it does not end
    // within `bound`. The agent's wait status; -1 when none ran.
    int stopAgent(std::chrono::milliseconds bound = std::chrono::seconds(10));
    bool agentRunning() const { return agent_.has_value(); }
    // The running agent's process; -1 when none runs.
    pid_t agentPid() const { return agent_ ? agent_->pid() : -1; }

    // Waits until the agent's log holds at least `count` lines ending with
    // `text`; false when `bound` passes, the agent ends or the run is
    // interrupted first.
    bool waitForLogLine(const std::string& text, size_t count = 1,
                        std::chrono::milliseconds bound = std::chrono::seconds(60));
    // Waits until `done` holds, asking again at every change of a file in
    // `folder` (which must exist) and at a short interval besides (a change
    // that reaches no file event); false as for waitForLogLine.
    bool waitUntil(const std::filesystem::path& folder, const std::function<bool()>& done,
                   std::chrono::milliseconds bound = std::chrono::seconds(60));
    // The folder of the agent's stores under the root.
    std::filesystem::path storeFolder() const;
    std::vector<std::string> logLines() const;
    // The last `count` error lines of the agent's log.
    std::vector<std::string> lastErrorLines(size_t count = 10) const;
    size_t countLogLines(const std::string& text) const;

    struct FeedResult {
        int status = -1;
        std::string output;  // empty when the feed wrote to the terminal
    };
    // Runs the feed program over `files`, each once per pass, executed by
    // `uid` (by default this process's user).
    FeedResult feed(const std::vector<std::filesystem::path>& files, int passes = 2,
                    Subprocess::Output output = Subprocess::Output::captured,
                    std::optional<uid_t> uid = std::nullopt) const;

    bool interrupted() const;

  private:
    Options options_;
    std::filesystem::path root_;
    std::optional<ScopedSystemRootSettings> rootSettings_;
    std::vector<std::unique_ptr<ScopedEnvironmentVariable>> environment_;
    std::unique_ptr<TestServerProcess> server_;
    std::optional<Subprocess> agent_;
};

}  // namespace qm::test
