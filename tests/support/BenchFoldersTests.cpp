#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench/BenchFolders.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm::test {
namespace bench_folders_tests {

namespace fs = std::filesystem;

// How a benchmark program ends: a signal's number, or 0 for the end of its
// main (google-benchmark's own early exit is an exit too).
pid_t startAProgramThatKeeps(const fs::path& folder, int endsBy, int ready) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    // As a program started at a terminal has them, whatever the test's own;
    // and never left waiting past the bound, should no signal end it.
    for (const int stop : {SIGINT, SIGTERM, SIGHUP}) ::signal(stop, SIG_DFL);
    ::alarm(60);
    benchmarks::removeAtExit({folder});
    const char byte = 'r';
    if (::write(ready, &byte, 1) != 1) ::_exit(3);
    if (endsBy == 0) std::exit(0);
    for (;;) ::pause();
}

// A benchmark program ended by Ctrl-C or a stop signal left the folders of
// its kept fixtures behind: only the end of its main removed them.
TEST(BenchFoldersTest, TheKeptFoldersGoWhenTheProgramEndsByItsMainOrByAStopSignal) {
    for (const int endsBy : {0, SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(endsBy);
        const TemporaryDirectory temporary;
        const fs::path folder = temporary.path() / "kept";
        fs::create_directories(folder / "inside");
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = startAProgramThatKeeps(folder, endsBy, ready[1]);
        ASSERT_GT(child, 0);
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        if (endsBy != 0) {
            ASSERT_EQ(::kill(child, endsBy), 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (endsBy == 0) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        } else {
            // Still ended by the signal, as whoever sent it expects.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == endsBy) << status;
        }
        EXPECT_FALSE(fs::exists(folder));
    }
}

// A program that takes its own temporary folder, says which, and waits.
pid_t startAProgramWithItsOwnFolder(int ready) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    for (const int stop : {SIGINT, SIGTERM, SIGHUP}) ::signal(stop, SIG_DFL);
    ::alarm(60);
    std::string why;
    if (!benchmarks::takeOwnTemporaryFolder(why)) ::_exit(3);
    const std::string folder = std::getenv("TMPDIR");
    if (::write(ready, folder.data(), folder.size()) != static_cast<ssize_t>(folder.size())) ::_exit(3);
    ::close(ready);
    for (;;) ::pause();
}

// A benchmark program aborted by an uncaught error, or killed, left its
// folders in the temporary folder, 728 MB of them once. Everything it makes
// now lies in a folder of its own, which the next program to start removes
// once its owner is gone, and never while its owner lives.
TEST(BenchFoldersTest, TheOwnFolderOfAProgramKilledOutrightGoesAtTheNextStartAndALivingOnesStays) {
    const TemporaryDirectory temporary;
    const ScopedEnvironmentVariable temporaryFolder("TMPDIR", temporary.path().string());
    // A folder of the name whose maker has not locked it yet.
    fs::create_directories(temporary.path() / "quillmark-bench-making");
    std::vector<std::pair<pid_t, fs::path>> programs;
    for (int i = 0; i < 2; ++i) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = startAProgramWithItsOwnFolder(ready[1]);
        ASSERT_GT(child, 0);
        ::close(ready[1]);
        std::string folder;
        char buffer[512];
        for (ssize_t got; (got = ::read(ready[0], buffer, sizeof buffer)) > 0;)
            folder.append(buffer, static_cast<std::size_t>(got));
        ::close(ready[0]);
        ASSERT_EQ(fs::path(folder).parent_path(), temporary.path()) << folder;
        ASSERT_TRUE(fs::exists(folder));
        // What its benchmarks make goes inside.
        fs::create_directories(fs::path(folder) / "quillmark-test-root-kept/inside");
        programs.emplace_back(child, folder);
    }
    const auto [killed, killedFolder] = programs[0];
    const auto [living, livingFolder] = programs[1];
    int status = 0;
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    ASSERT_EQ(::waitpid(killed, &status, 0), killed);
    EXPECT_TRUE(fs::exists(killedFolder));

    benchmarks::removeFoldersOfEndedPrograms(temporary.path());
    EXPECT_FALSE(fs::exists(killedFolder));
    EXPECT_TRUE(fs::exists(livingFolder / "quillmark-test-root-kept/inside"));
    EXPECT_TRUE(fs::exists(temporary.path() / "quillmark-bench-making"));

    // The living one's goes with it, as its kept folders do.
    ASSERT_EQ(::kill(living, SIGTERM), 0);
    ASSERT_EQ(::waitpid(living, &status, 0), living);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_FALSE(fs::exists(livingFolder));
}

}  // namespace bench_folders_tests
}  // namespace qm::test
