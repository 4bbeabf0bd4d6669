/*
 * Starts the agent with two pipes as its standard input and output and talks to it in lines. A
 * reader thread splits the output into lines_ and sets ended_ when the output closes; both are
 * guarded by mutex_, and changed_ wakes the waiting methods after each change. Commands go
 * straight down the input pipe, and their answers are found by searching lines_. kill() and
 * waitForExit() both collect the child's status, and reaped_ keeps that to one time.
 */
#include "tests/support/TestAgentProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "platform/root/SystemPath.h"
#include "shared/base/InstalledPaths.h"

extern char** environ;

namespace qm::test {
namespace {

// Every folder from `folder` up to (not including) the system root.
void makeRootFolders(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const std::filesystem::path root = std::filesystem::path(systemRoot()).lexically_normal();
    // With the root /tmp/r and the folder /tmp/r/usr/lib this treats usr/lib, then usr. The test
    // for root_path() ends the walk when the folder does not lie under the root.
    for (auto current = folder.lexically_normal(); current != root && current != current.root_path();
         current = current.parent_path()) {
        if (chmod(current.c_str(), 0755) != 0 || chown(current.c_str(), 0, 0) != 0)
            throw std::runtime_error("cannot make " + current.string() + " root's");
    }
}

}  // namespace

std::string TestAgentProcess::installedAgentPath() {
    return std::string(installed::agentExecutable);
}

TestAgentProcess::TestAgentProcess(Options options) {
    executable_ = QM_TEST_AGENT;
    if (options.installedAt) {
        const std::filesystem::path target = systemPath(*options.installedAt);
        makeRootFolders(target.parent_path());
        // Beside it first, then renamed over it: the file a running agent
        // executes cannot be written.
        const std::filesystem::path copy = target.string() + ".new";
        std::filesystem::copy_file(executable_, copy, std::filesystem::copy_options::overwrite_existing);
        if (chmod(copy.c_str(), 0755) != 0 || chown(copy.c_str(), 0, 0) != 0)
            throw std::runtime_error("cannot make " + copy.string() + " root's");
        std::filesystem::rename(copy, target);
        executable_ = target.string();
    }
    int toChild[2];
    int fromChild[2];
    // Close-on-exec keeps the pipes' original descriptors out of the agent; the copies made by
    // dup2 as 0 and 1 stay open. Otherwise the agent would hold the write end of its own input and
    // never see it end.
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make pipes");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::vector<std::string> arguments{executable_};
    if (options.peersAs) {
        arguments.push_back("--peers-as");
        arguments.push_back(*options.peersAs);
    }
    // These pointers lead into the strings of `arguments`, which must not change until the spawn
    // is done.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, executable_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends: while it held the write end of the output, the reader
    // would never see that output end.
    close(toChild[0]);
    close(fromChild[1]);
    if (spawned != 0) {
        close(toChild[1]);
        close(fromChild[0]);
        throw std::runtime_error("cannot start " + executable_);
    }
    input_ = toChild[1];
    reader_ = std::thread([this, fd = fromChild[0]] { readOutput(fd); });
    if (!waitForLine("ready")) {
        kill();
        throw std::runtime_error("the test agent did not get ready");
    }
}

TestAgentProcess::~TestAgentProcess() {
    // The kill comes before the join, because the reader returns only once the output has closed.
    kill();
    if (input_ >= 0) close(input_);
    if (reader_.joinable()) reader_.join();
}

void TestAgentProcess::readOutput(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        // A read may stop in the middle of a line: "ok an" stays in `pending` until "swer\n"
        // completes it. Text without a final newline is not kept.
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            std::lock_guard lock(mutex_);
            lines_.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
            changed_.notify_all();
        }
    }
    close(fd);
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

void TestAgentProcess::command(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t done = write(input_, text.data() + written, text.size() - written);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return;
        written += static_cast<std::size_t>(done);
    }
}

bool TestAgentProcess::commandAcknowledged(const std::string& line, std::chrono::seconds bound) {
    // Counted before the command is sent, so an answer that comes at once still lies after `from`.
    const std::size_t from = lines().size();
    command(line);
    // The answer repeats just the first word: "answer a b" waits for "ok answer". A line without a
    // space is taken whole.
    return waitForLine("ok " + line.substr(0, line.find(' ')), from, bound);
}

std::vector<std::string> TestAgentProcess::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::optional<std::string> TestAgentProcess::waitForLine(
    const std::function<bool(const std::string&)>& matches, std::size_t from,
    std::chrono::seconds bound) const {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    // Each wake searches again from `from`, and the lines are tried before ended_, so a match
    // among the last lines still counts. Once the output has ended no line can follow, and the
    // wait stops before its bound.
    changed_.wait_for(lock, bound, [&] {
        for (std::size_t i = from; i < lines_.size(); ++i)
            if (matches(lines_[i])) {
                found = lines_[i];
                return true;
            }
        return ended_;
    });
    return found;
}

bool TestAgentProcess::waitForLine(const std::string& line, std::size_t from,
                                   std::chrono::seconds bound) const {
    return waitForLine([&](const std::string& candidate) { return candidate == line; }, from, bound)
        .has_value();
}

void TestAgentProcess::kill() {
    // Once reaped, the pid may belong to another process and must not be signalled.
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

bool TestAgentProcess::waitForExit(std::chrono::seconds bound) {
    if (pid_ <= 0 || reaped_) return true;
    {
        std::unique_lock lock(mutex_);
        // The closing of the output is taken as the sign of the exit; `bound` limits this wait,
        // not the waitpid below.
        if (!changed_.wait_for(lock, bound, [&] { return ended_; })) return false;
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return true;
}

}  // namespace qm::test
