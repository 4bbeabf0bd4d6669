#include "ui-agent/MainApplicationControl.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/proc/Subprocess.h"
#include "platform/root/SystemPath.h"
#include "shared/base/InstalledPaths.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::uiagent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An instance is a process of this user running the installed main
// application's executable; another program is never one, and a kill
// through the descriptor ends the instance.
TEST(ProcessMainApplicationControlTest, ListsAndEndsOnlyTheInstalledApplicationsProcesses) {
    qm::test::TemporarySystemRoot root;
    const fs::path executable = systemPath(installed::applicationExecutable);
    fs::create_directories(executable.parent_path());
    fs::copy_file("/bin/sleep", executable);
    ::chmod(executable.c_str(), 0755);

    Subprocess instance = Subprocess::spawn(executable.string(), {"60"});
    Subprocess other = Subprocess::spawn("/bin/sleep", {"60"});
    const ProcessMainApplicationControl control;
    const auto listed = [&] {
        const auto instances = control.runningInstances();
        return std::find(instances.begin(), instances.end(), instance.pid()) != instances.end();
    };
    // The new process runs the copied program once its exec is done.
    for (int round = 0; round < 2000 && !listed(); ++round) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(listed());
    const auto instances = control.runningInstances();
    EXPECT_EQ(std::count(instances.begin(), instances.end(), other.pid()), 0);

    control.forceTerminate(other.pid());
    control.forceTerminate(instance.pid());
    EXPECT_EQ(instance.waitUntilExit(), 128 + SIGKILL);
    EXPECT_FALSE(listed());
    // The other program was left alone.
    EXPECT_EQ(::kill(other.pid(), 0), 0);
    ::kill(other.pid(), SIGKILL);
    other.waitUntilExit();
}

}  // namespace
}  // namespace qm::uiagent
