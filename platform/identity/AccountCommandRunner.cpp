/*
 * Runs one program to its end, feeding its standard input through a socket pair and reducing its
 * outcome to one number. The order of closing matters: the parent drops the child's end before
 * sending, so a dead child makes send fail instead of block, and its own end before waiting, so a
 * child reading to end of input can finish.
 */
#include "platform/identity/AccountCommandRunner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/identity/AccountDirectory.h"
#include "platform/root/UniqueFd.h"

extern char** environ;

namespace qm {

namespace {

// File actions and attributes released on every path out.
struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

int SpawnAccountCommandRunner::run(const std::string& program, const std::vector<std::string>& arguments,
                                   const std::string& standardInput) {
    // A socket rather than a pipe: a child that exits before reading its
    // input must not raise SIGPIPE in the agent (send takes MSG_NOSIGNAL).
    int ends[2];
    // Close-on-exec keeps the child from inheriting `ours`, which would hide the end of input from
    // it; the duplicate made on standard input does not carry the flag.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        throw AccountError(std::string("Cannot start ") + program + ": " + std::strerror(errno));
    UniqueFd ours(ends[0]);
    UniqueFd theirs(ends[1]);

    SpawnActions spawnActions;
    posix_spawn_file_actions_adddup2(&spawnActions.actions, theirs.get(), STDIN_FILENO);
    posix_spawn_file_actions_addopen(&spawnActions.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&spawnActions.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    // The pointers borrow from `program` and `arguments`, and the closing null ends the list.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns its error number, so the message uses that value and not errno.
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &spawnActions.actions, nullptr, argv.data(), environ);
    if (spawned != 0)
        throw AccountError(std::string("Cannot start ") + program + ": " + std::strerror(spawned));
    theirs.reset();

    std::size_t written = 0;
    while (written < standardInput.size()) {
        const ssize_t sent =
            ::send(ours.get(), standardInput.data() + written, standardInput.size() - written, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) break;  // the child stopped reading; its status tells the outcome
        // send may take only part: after 4 of 10 bytes, the next round sends 6 from offset 4.
        written += static_cast<std::size_t>(sent);
    }
    ours.reset();

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw AccountError(std::string("Cannot wait for ") + program + ": " + std::strerror(errno));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by signal 9 gives 137, which an exit status of 137 would also give.
    return 128 + WTERMSIG(status);
}

}  // namespace qm
