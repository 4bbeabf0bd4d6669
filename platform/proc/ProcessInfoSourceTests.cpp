#include "platform/proc/ProcessInfoSource.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// A copy of cat started from `executable`, waiting on a pipe that only the
// test writes to, until the object goes.
class RunningProgram {
  public:
    explicit RunningProgram(const fs::path& executable) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        input_ = ends[1];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[0], STDIN_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        const std::string path = executable.string();
        char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
        // Returns once the program runs, its image replaced.
        const int spawned = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[0]);
        if (spawned != 0) {
            ::close(input_);
            throw std::runtime_error("posix_spawn: " + std::to_string(spawned));
        }
    }
    ~RunningProgram() {
        ::close(input_);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
};

void copyProgram(const fs::path& to) {
    fs::copy_file("/bin/cat", to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

// The kernel names a removed executable by its old path and " (deleted)": that
// path may now be another file, and a live file may carry the suffix itself.
TEST(ProcProcessInfoSource, AnExecutableDeletedWhileItRunsHasNoPath) {
    struct Case {
        const char* what;
        const char* name;
        // After the program started from `program`; gives the path expected.
        std::function<std::optional<std::string>(const fs::path& program)> change;
    };
    const std::vector<Case> cases{
        {"untouched", "tool", [](const fs::path& p) { return p.string(); }},
        {"a live file named as if deleted", "tool (deleted)", [](const fs::path& p) { return p.string(); }},
        {"removed", "tool",
         [](const fs::path& p) {
             fs::remove(p);
             return std::nullopt;
         }},
        {"removed, another file in its place", "tool",
         [](const fs::path& p) {
             fs::remove(p);
             copyProgram(p);
             return std::nullopt;
         }},
        {"removed, while a file named as the kernel names it lives", "tool",
         [](const fs::path& p) {
             fs::remove(p);
             copyProgram(p.string() + " (deleted)");
             return std::nullopt;
         }},
        {"moved away, another file in its place", "tool",
         [](const fs::path& p) {
             fs::rename(p, p.string() + ".old");
             copyProgram(p);
             return p.string() + ".old";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TemporaryDirectory folder;
        const fs::path program = folder.path() / c.name;
        copyProgram(program);
        const RunningProgram running(program);
        const auto expected = c.change(program);
        EXPECT_EQ(ProcProcessInfoSource().pidPath(running.pid()), expected);
        const auto region = ProcProcessInfoSource().executableRegion(running.pid());
        EXPECT_EQ(region ? std::optional(region->path) : std::nullopt, expected);
    }
}

// A companion run by a user meets the agent, a root process, whose
// executable link is closed to it: the name a root process was started by
// stands in, when it is a full path to a regular file; a name that is not,
// and every link of a process that is not root's, still say nothing.
TEST(ProcProcessInfoSource, ARootProcessIsNamedToOtherUsersByTheFullPathItWasStartedBy) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "starting a process as root and reading it as another user takes root";
    test::TemporaryDirectory folder;
    fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    const fs::path program = folder.path() / "agent";
    copyProgram(program);
    const RunningProgram byFullPath(program);
    // As another user, in a child: the answers come back through a pipe.
    const auto readAsAnotherUser = [](pid_t pid) -> std::optional<std::string> {
        int ends[2];
        if (::pipe(ends) != 0) return std::nullopt;
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(ends[0]);
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
            const auto path = ProcProcessInfoSource().pidPath(pid);
            const std::string answer = path ? "+" + *path : "-";
            if (::write(ends[1], answer.data(), answer.size()) < 0) ::_exit(3);
            ::_exit(0);
        }
        ::close(ends[1]);
        std::string answer;
        char buffer[4096];
        for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;)
            answer.append(buffer, static_cast<std::size_t>(got));
        ::close(ends[0]);
        ::waitpid(child, nullptr, 0);
        if (answer.empty() || answer == "-") return std::nullopt;
        return answer.substr(1);
    };
    EXPECT_EQ(readAsAnotherUser(byFullPath.pid()), program.string());
    EXPECT_EQ(ProcProcessInfoSource().pidPath(byFullPath.pid()), program.string()) << "root reads the link";

    // Started by a name that is no full path: nothing to go by.
    const fs::path previous = fs::current_path();
    fs::current_path(folder.path());
    std::optional<std::string> relative;
    {
        const RunningProgram byRelativeName("./agent");
        relative = readAsAnotherUser(byRelativeName.pid());
    }
    fs::current_path(previous);
    EXPECT_EQ(relative, std::nullopt);
}

// A program run from an anonymous memory file is what a fileless attack
// looks like. Given no path, the running-processes killer passed it over and
// its network flows were let through unjudged; its memory file's name is
// the path it is judged by, as a removed program is judged by its old path.
TEST(ProcProcessInfoSourceTest, AProgramRunFromAMemoryFileWasNotJudged) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"/memfd:sealed-91173221a7ea (deleted)", "/memfd:sealed-91173221a7ea"},
        {"/memfd:runner", "/memfd:runner"},
        {"/usr/bin/true", std::nullopt},
        {"/usr/bin/old (deleted)", std::nullopt},
    };
    for (const auto& [link, path] : cases)
        EXPECT_EQ(ProcProcessInfoSource::memoryFilePathOfLink(link), path) << link;
}

// The start time is the 22nd field, counted after the name, which a program
// names itself and which may hold spaces and parentheses.
TEST(ProcProcessInfoSourceTest, TheStartTimeIsReadAfterTheLastParenthesisOfTheName) {
    const std::string tail = " 0 0 0 2 2 0 0 20 0 1 0 ";
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {"25202 (cat) R 25182 25182 15360 0 -1 4194304 130 0 0 0 2 2 0 0 20 0 1 0 92972 3133440 378\n",
         92972},
        {"412 (cat) S 1 412 412 0 -1 4194304 90" + tail + "92972 3133440 378\n", 92972},
        {"412 (a) S 1 (b) 2 3) S 1 412 412 0 -1 4194304 90" + tail + "7 3133440 378\n", 7},
        {"412 (x 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20) S 1 412 412 0 -1 4194304 90" + tail +
             "18446744073709551615 1\n",
         18446744073709551615ull},
        {"412 (cat) S 1 412 412 0 -1 4194304 90" + tail + "-5 3133440\n", std::nullopt},
        {"412 (cat) S 1 412 412 0 -1 4194304 90" + tail + "12a 3133440\n", std::nullopt},
        {"412 (cat) S 1 412 412 0 -1 4194304 90" + tail, std::nullopt},
        {"412 cat S 1 412 412 0 -1 4194304 90" + tail + "92972 3133440\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [line, startTime] : cases)
        EXPECT_EQ(ProcProcessInfoSource::startTimeOfStatLine(line), startTime) << line;
}

// Processes started between the count and the listing come first once pids
// have wrapped round: a busy machine started 500 while the agent looked for
// its health service, the highest pid, which a list cut at the count lost.
TEST(ProcProcessInfoSourceTest, AllPidsKeepsTheHighestWhenTheListGrowsBeforeItIsRead) {
    class Growing final : public ProcessInfoSource {
      public:
        int listAllPids(pid_t* buffer, int capacity) const override {
            if (!buffer) return 3;
            std::vector<pid_t> pids;
            for (pid_t pid = 2; pid < 502; ++pid) pids.push_back(pid);
            pids.insert(pids.end(), {32001, 32002, 32679});
            const int filled = std::min(capacity, static_cast<int>(pids.size()));
            std::copy_n(pids.begin(), filled, buffer);
            return filled;
        }
        std::optional<std::string> pidPath(pid_t) const override { return std::nullopt; }
        std::optional<std::string> name(pid_t) const override { return std::nullopt; }
        std::optional<uid_t> effectiveUid(pid_t) const override { return std::nullopt; }
        std::optional<ExecutableRegion> executableRegion(pid_t) const override { return std::nullopt; }
    };
    const auto pids = allPids(Growing());
    EXPECT_EQ(pids.size(), 503u);
    EXPECT_EQ(pids.back(), 32679);
}

// The launch runner walks a requester's ancestors by the parent field, the
// 4th, read past a name that may hold a parenthesis of its own.
TEST(ProcProcessInfoSourceTest, TheParentIsTheKernelsRecordReadAfterTheName) {
    EXPECT_EQ(ProcProcessInfoSource::parentPid(::getpid()), ::getppid());
    EXPECT_EQ(ProcProcessInfoSource::parentPid(0), std::nullopt);
    EXPECT_EQ(ProcProcessInfoSource::statFieldOfStatLine("412 (a) S 7 (b) 2 3) S 9 412 412\n", 4), 9u);
    EXPECT_EQ(ProcProcessInfoSource::statFieldOfStatLine("412 (cat) S 9 412\n", 2), std::nullopt);
}

// A process's identity is read of the process itself: its pid, its user and
// a start time no earlier than that of the process that started it; once it
// has ended and been reaped, its pid names nothing, and its identity no
// longer runs.
TEST(ProcProcessInfoSourceTest, AProcessIdentityRunsUntilItsProcessEnds) {
    const ProcProcessInfoSource processes;
    const auto self = processes.identity(::getpid());
    ASSERT_TRUE(self);
    EXPECT_TRUE(self->known());
    EXPECT_EQ(self->uid, ::geteuid());
    EXPECT_TRUE(self->stillRuns(processes));
    EXPECT_EQ(ProcProcessInfoSource::startTime(::getpid()), self->startTime);

    std::optional<ProcessIdentity> child;
    {
        const RunningProgram running("/bin/cat");
        child = processes.identity(running.pid());
        ASSERT_TRUE(child);
        EXPECT_EQ(child->pid, running.pid());
        EXPECT_EQ(child->uid, ::geteuid());
        EXPECT_GE(child->startTime, self->startTime);
        EXPECT_TRUE(child->stillRuns(processes));
        EXPECT_FALSE(child->sameProcess(*self));
        EXPECT_EQ(ProcProcessInfoSource::startTime(running.pid()), child->startTime);
    }
    EXPECT_FALSE(processes.identity(child->pid));
    EXPECT_FALSE(ProcProcessInfoSource::startTime(child->pid));
    EXPECT_FALSE(child->stillRuns(processes));
    EXPECT_FALSE(processes.identity(0));
    EXPECT_FALSE(processes.identity(-1));
    EXPECT_FALSE(ProcProcessInfoSource::startTime(0));
}

}  // namespace
}  // namespace qm
