#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/BenchFolders.h"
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

}  // namespace bench_folders_tests
}  // namespace qm::test
