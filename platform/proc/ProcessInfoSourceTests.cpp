#include "platform/proc/ProcessInfoSource.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
}  // namespace qm
