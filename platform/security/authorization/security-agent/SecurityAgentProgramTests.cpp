#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/root/EnvironmentSetting.h"
#include "platform/root/UniqueFd.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm::securityagent {
namespace {

namespace fs = std::filesystem;

// The host program as the engine starts it: its connection on descriptor 3
// and only the environment given here.
class StartedHost {
  public:
    explicit StartedHost(const std::vector<std::string>& environment) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
        connection_ = UniqueFd(pair[0]);
        const UniqueFd theirs(pair[1]);
        // Every read of the test is bounded: a host that never answers fails it.
        const timeval bound{60, 0};
        ::setsockopt(connection_.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        std::vector<std::string> entries = environment;
        std::vector<char*> envp;
        for (auto& entry : entries) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string program = QM_SECURITY_AGENT_PROGRAM;
        char* argv[] = {program.data(), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::dup2(theirs.get(), 3) != 3) ::_exit(127);
            ::execve(program.c_str(), argv, envp.data());
            ::_exit(127);
        }
    }
    ~StartedHost() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    StartedHost(const StartedHost&) = delete;
    StartedHost& operator=(const StartedHost&) = delete;

    bool started() const { return pid_ > 0 && connection_; }
    bool send(const std::string& line) {
        return ::send(connection_.get(), line.data(), line.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(line.size());
    }
    // Reads the host's lines until one holds `text`; false when the host
    // ended or said nothing for the bound.
    bool readUntil(const std::string& text) {
        for (;;) {
            if (received_.find(text) != std::string::npos) return true;
            char chunk[4096];
            const ssize_t n = ::recv(connection_.get(), chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            received_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    void closeConnection() { connection_.reset(); }
    void signal(int number) const { ::kill(pid_, number); }
    // Waits for the host's end.
    void waitForEnd() {
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    UniqueFd connection_;
    std::string received_;
};

// The host, started by the engine without a runtime folder, had the toolkit
// make "runtime-<user>" in the temporary folder, and left it there whichever
// way it ended: after every run of the engine, and of the test suite. It
// leaves nothing in the temporary folder, at any of its ends.
TEST(SecurityAgentProgram, AHostStartedWithoutARuntimeFolderLeavesNothingInTheTemporaryFolder) {
    const struct Case {
        const char* name;
        // The request the host is busy with when it is ended, and its answer.
        const char* request;
        const char* answer;
        bool bySignal;
    } cases[] = {
        {"the engine closes the connection", R"({"op":"invoke","plugin":""})", R"("op":"done")", false},
        {"the engine ends it", R"({"op":"invoke","plugin":""})", R"("op":"done")", true},
        {"the engine ends it while a dialog is shown",
         R"({"op":"credentials","right":"system.privilege.admin"})", R"("op":"dialog")", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TemporaryDirectory temporary;
        std::vector<std::string> environment = {"QT_QPA_PLATFORM=offscreen", "HOME=/var/empty",
                                                "TMPDIR=" + temporary.path().string()};
        if (const auto root = environmentSetting("QUILLMARK_ROOT"))
            environment.push_back("QUILLMARK_ROOT=" + *root);
        StartedHost host(environment);
        ASSERT_TRUE(host.started());
        ASSERT_TRUE(host.send(std::string(c.request) + "\n"));
        ASSERT_TRUE(host.readUntil(c.answer));

        if (c.bySignal)
            host.signal(SIGTERM);
        else
            host.closeConnection();
        host.waitForEnd();

        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(temporary.path()))
            left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace qm::securityagent
