/*
 * Runs a program, or just an access check, under another user's ids by forking and changing
 * identity in the child, so the test process keeps its own. runAsUser uses two pipes: one carries
 * the program's output, the other a failed step with its errno. The parent drains the output,
 * reads the step pipe, then reaps the child and builds the result from all three.
 */
#include "tests/support/UserCommand.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/root/UniqueFd.h"

namespace qm::test {

namespace {

enum Step : int { redirecting, droppingGroups, takingGroup, takingUser, starting };

std::string stepText(int step, uid_t uid, const std::string& program) {
    switch (step) {
        case redirecting:
            return "send its output to the test";
        case droppingGroups:
            return "drop root's groups";
        case takingGroup:
            return "take the group id " + std::to_string(uid);
        case takingUser:
            return "take the user id " + std::to_string(uid);
        default:
            return "start " + program;
    }
}

}  // namespace

UserCommand runAsUser(uid_t uid, const std::string& program, const std::vector<std::string>& arguments) {
    UserCommand result;
    int steps[2];
    int output[2];
    // Close-on-exec lets a successful execv close the child's step end, so the parent reads 0
    // bytes there; a full pair of ints means a step failed.
    if (::pipe2(steps, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
        result.failure = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    UniqueFd stepRead(steps[0]), stepWrite(steps[1]), outputRead(output[0]), outputWrite(output[1]);
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into words, so words must not change from here on; both are built before the
    // fork because they allocate.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        result.failure = std::string("fork: ") + std::strerror(errno);
        return result;
    }
    if (pid == 0) {
        // Only what is safe after a fork: the step and errno, as numbers.
        const auto fail = [&](int step) {
            const int failure[2] = {step, errno};
            (void)!::write(stepWrite.get(), failure, sizeof failure);
            ::_exit(127);
        };
        if (::dup2(outputWrite.get(), STDOUT_FILENO) < 0 || ::dup2(outputWrite.get(), STDERR_FILENO) < 0)
            fail(redirecting);
        if (uid != 0) {
            // The user id goes last: once root is given up, the process may no longer change its
            // groups.
            if (::setgroups(0, nullptr) != 0) fail(droppingGroups);
            if (::setgid(uid) != 0) fail(takingGroup);
            if (::setuid(uid) != 0) fail(takingUser);
        }
        ::execv(program.c_str(), argv.data());
        fail(starting);
    }
    // While the parent holds its own write ends, the reads below can never see end of file.
    stepWrite.reset();
    outputWrite.reset();
    char buffer[4096];
    // Drained before waitpid, since a child blocked on a full pipe would not exit.
    for (ssize_t count; (count = ::read(outputRead.get(), buffer, sizeof buffer)) != 0;) {
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) break;
        result.output.append(buffer, static_cast<std::size_t>(count));
    }
    int failure[2] = {};
    ssize_t count;
    do {
        count = ::read(stepRead.get(), failure, sizeof failure);
    } while (count < 0 && errno == EINTR);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) {
        result.failure = std::string("waitpid: ") + std::strerror(errno);
        return result;
    }
    // A missing program /x arrives as {4, ENOENT} and reads "could not start /x: No such file or
    // directory"; a program that itself exits with 127 sends no pair and keeps that status.
    if (count == static_cast<ssize_t>(sizeof failure)) {
        result.failure = "could not " + stepText(failure[0], uid, program) + ": " + std::strerror(failure[1]);
        return result;
    }
    if (!WIFEXITED(status)) {
        result.failure = "ended with wait status " + std::to_string(status);
        return result;
    }
    result.status = WEXITSTATUS(status);
    return result;
}

bool userMayAccess(uid_t uid, const std::string& path, int mode) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // A failed identity change exits with 2, which the parent counts as no access. access()
        // checks the real user id, which root's setuid changes too.
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
        ::_exit(::access(path.c_str(), mode) == 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace qm::test
