/*
 * Starts a child with posix_spawn, optionally feeds it a text and captures its output, and sees
 * that it is reaped. Spawning wires up the descriptors, starts the child and sends the input, then
 * returns an object that owns the pid and the output's read end. The caller reads to the end and
 * waits for the status, or drops the object and leaves the reaping to a background thread.
 */
#include "platform/proc/Subprocess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace qm {

namespace {

[[noreturn]] void fail(int code) {
    throw SubprocessError(code, std::system_category().message(code));
}

class FileActions {
  public:
    FileActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

// Retries when a signal interrupts the wait, and gives -1 when waitpid fails otherwise. A child
// killed by SIGKILL, signal 9, gives 128 + 9 = 137.
int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

Subprocess Subprocess::spawn(const std::string& executablePath, const std::vector<std::string>& arguments,
                             Output output, std::optional<std::string_view> standardInput) {
    std::vector<char*> argv;
    // Room for the path as argv[0] and the closing null. The pointers borrow from the caller's
    // strings, which outlive the spawn call.
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(executablePath.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    FileActions actions;
    int pipeFds[2] = {-1, -1};
    if (output == Output::captured) {
        // Both ends close on exec, so a child that another thread starts at
        // the same moment never holds the write end and keeps the pipe open.
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) fail(errno);
        ::posix_spawn_file_actions_adddup2(actions.get(), pipeFds[1], STDOUT_FILENO);
    }
    // A socket rather than a pipe: a child that exits before reading its
    // input must not raise SIGPIPE here (send takes MSG_NOSIGNAL).
    int inputFds[2] = {-1, -1};
    if (standardInput) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inputFds) != 0) {
            // Saved first, because the closes below may overwrite errno.
            const int error = errno;
            if (pipeFds[0] >= 0) ::close(pipeFds[0]);
            if (pipeFds[1] >= 0) ::close(pipeFds[1]);
            fail(error);
        }
        ::posix_spawn_file_actions_adddup2(actions.get(), inputFds[1], STDIN_FILENO);
    }
    pid_t pid = -1;
    const int result =
        ::posix_spawn(&pid, executablePath.c_str(), actions.get(), nullptr, argv.data(), environ);
    // The parent must drop its copies of the child's ends: holding the write end, it would never
    // read an end of file, and holding the child's socket end, it would not see the child stop
    // reading.
    if (pipeFds[1] >= 0) ::close(pipeFds[1]);
    if (inputFds[1] >= 0) ::close(inputFds[1]);
    if (result != 0) {
        if (pipeFds[0] >= 0) ::close(pipeFds[0]);
        if (inputFds[0] >= 0) ::close(inputFds[0]);
        // posix_spawn returns its error code, so that is passed on rather than errno.
        fail(result);
    }
    if (standardInput) {
        std::size_t written = 0;
        while (written < standardInput->size()) {
            const ssize_t sent = ::send(inputFds[0], standardInput->data() + written,
                                        standardInput->size() - written, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) break;  // the child stopped reading; its status tells the outcome
            written += static_cast<std::size_t>(sent);
        }
        ::close(inputFds[0]);
    }
    return Subprocess(pid, pipeFds[0]);
}

Subprocess::Subprocess(Subprocess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      outputFd_(std::exchange(other.outputFd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        outputFd_ = std::exchange(other.outputFd_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
    }
    return *this;
}

Subprocess::~Subprocess() {
    release();
}

// A child whose status is already known has been reaped, and its pid may belong to another process
// by now, so it is not waited for again. The thread takes the pid by value because this object may
// be gone before the child ends.
void Subprocess::release() {
    if (outputFd_ >= 0) ::close(std::exchange(outputFd_, -1));
    if (pid_ > 0 && !status_) {
        std::thread([pid = pid_] { waitFor(pid); }).detach();
    }
    pid_ = -1;
}

std::string Subprocess::readOutputToEnd() {
    std::string output;
    if (outputFd_ < 0) return output;
    char buffer[16384];
    for (;;) {
        const ssize_t count = ::read(outputFd_, buffer, sizeof buffer);
        if (count == 0) break;
        if (count < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        output.append(buffer, static_cast<std::size_t>(count));
    }
    return output;
}

// The status is kept because a child can be reaped only once. Read captured output to its end
// first: a child blocked on a full pipe would never exit.
int Subprocess::waitUntilExit() {
    if (!status_) status_ = waitFor(pid_);
    return *status_;
}

}  // namespace qm
