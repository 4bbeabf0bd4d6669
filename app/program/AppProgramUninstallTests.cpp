// The built program started with "-uninstall" under a temporary system root:
// the command's end reaches the program's loop, which ends with the
// command's status, and what the command has to say reaches whoever runs it:
// printed for root or without a graphical session, as alerts for a person at
// the desktop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/proc/Subprocess.h"
#include "platform/system-extensions/SystemExtensionRecordBackend.h"
#include "platform/system-extensions/testing/ScopedRecordService.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"
#include "tests/support/TestAgentProcess.h"

extern char** environ;

namespace qm::app {
namespace app_program_uninstall_tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits for a child's end within the bound; its status as a shell reports
// it, or none (and the child killed) when it did not end.
std::optional<int> waitForEnd(pid_t pid, std::chrono::seconds bound = 30s) {
    auto ended = std::async(std::launch::async, [pid] {
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    });
    if (ended.wait_for(bound) == std::future_status::ready) return ended.get();
    ::kill(pid, SIGKILL);
    ended.wait();
    return std::nullopt;
}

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

// Root at a terminal, the agent stopped and the removal prepared, and then
// the extension's deactivation fails: the program used to show its alert to
// nobody and wait for good. The alert is printed and the program ends with 1.
TEST(AppProgramUninstallTest, AFailedDeactivationIsPrintedAndEndsTheProgramWithOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "the agent is root's program at a root-owned path: needs root";
    test::TemporarySystemRoot root;
    test::ScopedEnvironmentVariable home("HOME", "/root");
    test::ScopedEnvironmentVariable console("QUILLMARK_CONSOLE_USER", "");
    test::TestAgentProcess agent(test::TestAgentProcess::installedFor("app"));
    ASSERT_TRUE(agent.commandAcknowledged("answer silentUninstall false"));
    // The record's writer, which deactivates for root, finds a folder where
    // the record of the active extensions is: it cannot be read, so the
    // removal is refused rather than written over it, even for root.
    test::ScopedRecordService recordService;
    fs::create_directories(root.path() / fs::path(sysext::RecordBackend::recordPath).relative_path());

    Subprocess program = Subprocess::spawn(QM_APP_PROGRAM, {"-uninstall"}, Subprocess::Output::captured);
    auto output = std::async(std::launch::async, [&program] { return program.readOutputToEnd(); });
    auto ended = std::async(std::launch::async, [&program] { return program.waitUntilExit(); });
    if (ended.wait_for(30s) != std::future_status::ready) {
        ::kill(program.pid(), SIGKILL);
        ended.wait();
        FAIL() << "the program waits after the failed deactivation; it printed: " << output.get();
    }
    EXPECT_EQ(ended.get(), 1);
    const std::string printed = output.get();
    EXPECT_NE(
        printed.find("Error uninstalling Quillmark Agent: Error: The record of active extensions cannot be "
                     "read; nothing was changed.\n"),
        std::string::npos)
        << printed;
    EXPECT_TRUE(agent.waitForLine("event prepareUninstallProcess false"));
}

// What the program's scripted stand-in, run with "-uninstall" as a standard
// user whom the uninstall refuses, wrote down and printed, and how it ended.
struct RefusedUserRun {
    std::optional<int> status;  // none: it did not end
    std::string recorded;       // the stand-in's record
    std::string printed;        // its standard output and error
};

RefusedUserRun runAsARefusedStandardUser(bool windowSystem) {
    constexpr uid_t kStandardUser = 3502;
    test::TemporarySystemRoot root;
    test::TestAgentProcess agent(test::TestAgentProcess::installedFor("app"));
    EXPECT_TRUE(agent.commandAcknowledged("answer silentUninstall false"));
    // The user finds the agent by its path under the root, as on a machine.
    ::chmod(root.path().c_str(), 0755);
    // The stand-in and what it writes down, where the user may reach them.
    test::TemporaryDirectory work;
    ::chmod(work.path().c_str(), 0777);
    const fs::path driver = work.path() / "Quillmark";
    fs::copy_file(QM_APP_RUN_DRIVER, driver);
    ::chmod(driver.c_str(), 0755);
    const fs::path record = work.path() / "record.txt";
    // A runtime folder of the user's own: given root's, the window system's
    // library refuses it and makes one of its own in the temporary folder,
    // which outlives the test.
    const fs::path runtime = work.path() / "runtime";
    fs::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
    EXPECT_EQ(::chown(runtime.c_str(), kStandardUser, kStandardUser), 0);
    test::ScopedEnvironmentVariable runtimeFolder("XDG_RUNTIME_DIR", runtime.string());
    test::ScopedEnvironmentVariable home("HOME", "/home/standard");
    test::ScopedEnvironmentVariable console("QUILLMARK_CONSOLE_USER", "standard");
    const std::optional<std::string> none;
    test::ScopedEnvironmentVariable platform("QT_QPA_PLATFORM",
                                             windowSystem ? std::optional<std::string>("offscreen") : none);
    test::ScopedEnvironmentVariable display("DISPLAY", none);
    test::ScopedEnvironmentVariable wayland("WAYLAND_DISPLAY", none);
    test::ScopedEnvironmentVariable recordFile("QUILLMARK_APP_DRIVER_RECORD", record.string());
    test::ScopedEnvironmentVariable script("QUILLMARK_APP_DRIVER_SCRIPT", "alerts");

    RefusedUserRun run;
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe";
        return run;
    }
    // Made before the fork: the child only switches user and starts it.
    std::string path = driver.string();
    std::string option = "-uninstall";
    char* argv[] = {path.data(), option.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::dup2(output[1], 1) < 0 || ::dup2(output[1], 2) < 0) ::_exit(125);
        if (::setgid(kStandardUser) != 0 || ::setuid(kStandardUser) != 0) ::_exit(126);
        ::execve(argv[0], argv, environ);
        ::_exit(127);
    }
    ::close(output[1]);
    auto printed = std::async(std::launch::async, [fd = output[0]] {
        std::string text;
        char buffer[4096];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) break;
            text.append(buffer, static_cast<size_t>(got));
        }
        ::close(fd);
        return text;
    });
    if (pid < 0) {
        ADD_FAILURE() << "no fork";
        return run;
    }
    run.status = waitForEnd(pid);
    run.printed = printed.get();
    std::ifstream in(record);
    std::stringstream recorded;
    recorded << in.rdbuf();
    run.recorded = recorded.str();
    return run;
}

// A standard user at the desktop whom the uninstall refuses: the program
// made no window in "-uninstall" and dropped its alert, so the person saw
// nothing at all. Run as that user, the program's scripted stand-in reads
// the alert on the screen and presses OK, and the program ends with 1.
TEST(AppProgramUninstallTest, ARefusedUserAtTheDesktopSeesTheUninstallFailedAlert) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the program as a second user: needs root";
    const RefusedUserRun run = runAsARefusedStandardUser(true);
    ASSERT_TRUE(run.status) << "the program did not end; it wrote down: " << run.recorded;
    EXPECT_EQ(*run.status, 1);
    std::vector<std::string> alerts;
    std::istringstream recorded(run.recorded);
    for (std::string line; std::getline(recorded, line);)
        if (line.starts_with("alert ")) alerts.push_back(line.substr(0, line.rfind(' ')));
    EXPECT_EQ(alerts,
              std::vector<std::string>{"alert Quillmark Uninstall failed|There was an error uninstalling "
                                       "Quillmark. Cannot obtain admin rights."});
}

// The same user from a terminal with no window system to open (a remote
// shell while somebody else is at the console): an alert needs a window,
// and making one without a display ends the program at once in the window
// system's library, before a word to the user. The alert is printed instead.
TEST(AppProgramUninstallTest, ARefusedUserWithoutAWindowSystemReadsTheAlertPrinted) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the program as a second user: needs root";
    const RefusedUserRun run = runAsARefusedStandardUser(false);
    ASSERT_TRUE(run.status) << "the program did not end; it printed: " << run.printed;
    EXPECT_EQ(*run.status, 1) << run.printed;
    EXPECT_NE(
        run.printed.find("Quillmark Uninstall failed: There was an error uninstalling Quillmark. Cannot "
                         "obtain admin rights.\n"),
        std::string::npos)
        << run.printed;
    EXPECT_EQ(run.recorded.find("alert "), std::string::npos) << run.recorded;
}

}  // namespace app_program_uninstall_tests
}  // namespace qm::app
