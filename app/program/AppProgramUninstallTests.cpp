// The built program started with "-uninstall" as root, with no agent
// running under a temporary system root: the command's end reaches the
// program's loop, which ends with the command's status.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/proc/Subprocess.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::app {
namespace app_program_uninstall_tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(AppProgramUninstallTest, WithoutAnAgentRootRemovesTheBundleAndTheProgramExitsWithZero) {
    if (::geteuid() != 0) GTEST_SKIP() << "removes root's application bundle as root: needs root";
    test::TemporarySystemRoot root;
    test::ScopedEnvironmentVariable home("HOME", "/root");
    test::ScopedEnvironmentVariable console("QUILLMARK_CONSOLE_USER", "");
    const fs::path bundle = root.path() / "Applications/Quillmark.app";
    fs::create_directories(bundle / "Contents/MacOS");
    std::ofstream(bundle / "Contents/MacOS/Quillmark") << "program";

    Subprocess program = Subprocess::spawn(QM_APP_PROGRAM, {"-uninstall"});
    auto ended = std::async(std::launch::async, [&program] { return program.waitUntilExit(); });
    // The end comes only through the main loop; a lost one leaves the
    // program running.
    if (ended.wait_for(20s) != std::future_status::ready) {
        ::kill(program.pid(), SIGKILL);
        ended.wait();
        FAIL() << "the program did not end";
    }
    EXPECT_EQ(ended.get(), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(bundle)));
    EXPECT_TRUE(fs::exists(root.path() / "Applications"));
}

}  // namespace app_program_uninstall_tests
}  // namespace qm::app
