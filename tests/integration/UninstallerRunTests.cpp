// The uninstaller program as the agent starts it, under a temporary system
// root with the product installed and no agent running.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/proc/Subprocess.h"
#include "platform/root/SystemPath.h"
#include "platform/root/UniqueFd.h"
#include "platform/security/keychain/Keychain.h"
#include "shared/base/GlobalConfig.h"
#include "shared/base/InstalledPaths.h"
#include "shared/elevation/KeychainItem.h"
#include "shared/elevation/KeychainManager.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::test {
namespace uninstaller_run {

namespace fs = std::filesystem;

// Creates the missing parent folders first, because an ofstream creates only the file itself. A
// file already there is replaced, not appended to.
void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// The log's lines without their time and level.
std::vector<std::string> messagesIn(const fs::path& log) {
    std::vector<std::string> messages;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        // The first "] " ends the level, so "[INFO] Uninstaller: Uninstall finished" becomes
        // "Uninstaller: Uninstall finished". A line without it is kept whole, and a log that does
        // not exist yields an empty list.
        const auto level = line.find("] ");
        messages.push_back(level == std::string::npos ? line : line.substr(level + 2));
    }
    return messages;
}

// Each test gets its own root holding an installed product, a neighbouring application and two
// keychain items. The uninstaller runs as a separate process, so the tests judge it by its exit
// status, its log and what is left on disk and in the keychain.
class UninstallerRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The program has to stand at its installed path: started by another path it ends with 1
        // before it removes anything.
        program = systemPath(installed::uninstaller);
        fs::create_directories(fs::path(program).parent_path());
        fs::copy_file(QM_UNINSTALLER_PROGRAM, program);
        writeText(systemPath(installed::applicationExecutable), "application");
        writeText(systemPath(GlobalConfig::uiAgentPlistPath()), "job");
        // Another application beside the product, to show that the removal stays within the
        // product's own bundle.
        writeText(systemPath("/Applications/Other.app/Contents/MacOS/Other"), "another application");
        fs::create_directories(log.parent_path());
        // One item of each service: the uninstall takes the user data item and leaves the computer
        // id, so both are needed to tell a selective removal from a complete one.
        keychain = std::make_shared<FileKeychain>(defaultKeychainFolder());
        KeychainItem(keychain, std::string(KeychainManager::kUserDataService), "Quillmark")
            .saveValue("secret");
        KeychainItem(keychain, std::string(KeychainManager::kComputerIdService), "root")
            .saveValue("computer");
    }

    std::size_t items(std::string_view service) const {
        return KeychainItem::allItems(keychain, std::string(service)).size();
    }

    // Declared before the log path, whose initializer reads it; members are initialized in the
    // order of their declaration.
    TemporarySystemRoot root;
    std::string program;
    fs::path log = root.path() / "Library/Logs/Quillmark/Quillmark-Uninstaller.log";
    std::shared_ptr<Keychain> keychain;
};

TEST_F(UninstallerRunTest, StartedFromItsInstalledPathItRemovesTheProductAndEndsWithZero) {
    // Waits for the end before the log is read, so the messages below are those of the complete
    // run.
    EXPECT_EQ(Subprocess::spawn(program, {}).waitUntilExit(), 0);

    const auto messages = messagesIn(log);
    // Keeps the start line and the uninstaller's own steps; other lines may stand between them
    // without failing the test. The steps that remain must match in number, text and order.
    std::vector<std::string> flow;
    for (const auto& message : messages)
        if (message.starts_with("Uninstaller: ") || message.starts_with("Starting Quillmark"))
            flow.push_back(message);
    EXPECT_EQ(flow,
              (std::vector<std::string>{
                  "Starting Quillmark Uninstaller",
                  "Uninstaller: Waiting for Quillmark.app and Quillmark Agent to close",
                  "Uninstaller: Uninstalling plists",
                  "Uninstaller: Uninstalling keys",
                  "Uninstaller: Uninstalling auth components",
                  "Uninstaller: Cannot initialize configuration storage. Error initializing db. unable to "
                  "open database file",
                  "Uninstaller: Removing Quillmark.app...",
                  "Uninstaller: Uninstall finished",
              }));
    // Ends the test here on an empty log, since front() of an empty vector is undefined.
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "-------------------------------------------");

    EXPECT_FALSE(fs::exists(systemPath(installed::applicationBundle)));
    EXPECT_FALSE(fs::exists(systemPath(GlobalConfig::uiAgentPlistPath())));
    EXPECT_TRUE(fs::exists(systemPath("/Applications/Other.app/Contents/MacOS/Other")));
    // The configuration storage could not be opened, as the flow above shows, and the attempt must
    // not leave a new database behind.
    EXPECT_FALSE(
        fs::exists(systemPath("/Library/Application Support/Quillmark/ElevationConfigurationStorage.db")));
    EXPECT_EQ(items(KeychainManager::kUserDataService), 0u);
    EXPECT_EQ(items(KeychainManager::kComputerIdService), 1u);
}

TEST_F(UninstallerRunTest, StartedFromAnywhereElseItEndsWithOneAndRemovesNothing) {
    const std::string link = (root.path() / "QuillmarkUninstaller").string();
    // The link leads to the very same program, so only the path it is started by differs. The
    // message names the link and not its target.
    fs::create_symlink(program, link);
    EXPECT_EQ(Subprocess::spawn(link, {}).waitUntilExit(), 1);
    ASSERT_FALSE(messagesIn(log).empty());
    EXPECT_EQ(messagesIn(log).back(), "Uninstaller: Uninstaller was launched from unexpected path " + link);
    EXPECT_TRUE(fs::exists(systemPath(installed::applicationBundle)));
    EXPECT_TRUE(fs::exists(systemPath(GlobalConfig::uiAgentPlistPath())));
    EXPECT_EQ(items(KeychainManager::kUserDataService), 1u);
}

TEST_F(UninstallerRunTest, AFileSystemMountedInsideTheBundleIsNotEntered) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: only root mounts a file system, even in a namespace of its own";
    const std::string mounted = systemPath(std::string(installed::applicationBundle) + "/Contents/Mounted");
    fs::create_directories(mounted);
    // In a mount namespace of its own, so the mount never reaches the machine.
    auto shell = Subprocess::spawn(
        "/usr/bin/unshare",
        {"--mount", "--propagation", "private", "/bin/sh", "-c",
         "mount -t tmpfs tmpfs \"$1\" && echo kept > \"$1/kept\" || exit 99; \"$2\"; status=$?; "
         "cat \"$1/kept\"; exit $status",
         "sh", mounted, program},
        Subprocess::Output::captured);
    // The shell exits with 99 if the mount or the file in it fails. Otherwise it runs the
    // uninstaller, prints the kept file and passes on the uninstaller's status, so 0 together with
    // "kept" means both a finished uninstall and an untouched mount. Output is read before the
    // wait, as a full pipe would block the shell.
    const std::string output = shell.readOutputToEnd();
    ASSERT_EQ(shell.waitUntilExit(), 0) << output;
    EXPECT_EQ(output, "kept\n");
    const auto messages = messagesIn(log);
    ASSERT_FALSE(messages.empty());
    // The text of EXDEV: the removal stops at the border of the file system. The bundle's folder
    // cannot go while it holds a mount, but the run still goes on to its last step and the
    // executable is removed.
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Uninstaller: Failed to uninstall Quillmark.app Invalid cross-device link"),
              messages.end());
    EXPECT_EQ(messages.back(), "Uninstaller: Uninstall finished");
    EXPECT_FALSE(fs::exists(systemPath(installed::applicationExecutable)));
}

// One user's process of the agent's executable, which every user may run,
// held root's uninstaller for its whole wait: it logged that the agent did not
// close, ended with 1 and removed nothing, with no agent running. The user's
// process is not the agent, and is left to run.
TEST_F(UninstallerRunTest, AUsersProcessAtTheAgentsPathDoesNotStopTheUninstall) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root starts a process as another user";
    const fs::path agent = systemPath(installed::agentExecutable);
    fs::create_directories(agent.parent_path());
    // A copy, not a link, so that the process's /proc exe entry names the agent's installed path.
    fs::copy_file("/bin/sleep", agent);
    // So that the user reaches the executable under the test's root.
    fs::permissions(root.path(), fs::perms(0755));
    auto users = Subprocess::spawn(
        "/usr/bin/setpriv", {"--reuid=5555", "--regid=5555", "--clear-groups", agent.string(), "1000"});
    const std::string exe = "/proc/" + std::to_string(users.pid()) + "/exe";
    std::error_code error;
    const auto running = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // setpriv replaces itself with the agent's copy under the same pid, so the exe link changes to
    // the agent's path only after that exec. Until then the uninstaller would have no such process
    // to meet. A failed read gives an empty path and the loop tries again, for ten seconds at
    // most.
    while (fs::read_symlink(exe, error) != agent && std::chrono::steady_clock::now() < running)
        std::this_thread::yield();
    ASSERT_EQ(fs::read_symlink(exe, error), agent);

    auto uninstaller = Subprocess::spawn(program, {});
    // Without the user's process it ends within seconds; its wait for an
    // agent is longer than a minute.
    const UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, uninstaller.pid(), 0)));
    // A pidfd becomes readable when its process ends, so poll returns 1 then and 0 after 30
    // seconds, well short of the wait for an agent.
    pollfd ended{handle.get(), POLLIN, 0};
    const bool endedInTime = ::poll(&ended, 1, 30'000) == 1;
    // Without this the wait below would last as long as the uninstaller's own.
    if (!endedInTime) ::kill(uninstaller.pid(), SIGKILL);
    const int status = uninstaller.waitUntilExit();
    EXPECT_TRUE(endedInTime) << "the uninstaller waited for the user's process";
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(systemPath(installed::applicationBundle)));
    EXPECT_FALSE(fs::exists(systemPath(GlobalConfig::uiAgentPlistPath())));
    // A timeout of 0 only asks for the present state: a result of 0 means the process has not
    // ended.
    pollfd usersEnded{static_cast<int>(::syscall(SYS_pidfd_open, users.pid(), 0)), POLLIN, 0};
    EXPECT_EQ(::poll(&usersEnded, 1, 0), 0) << "the user's process was ended";
    ::close(usersEnded.fd);
    ::kill(users.pid(), SIGKILL);
    // Collects the killed process, whose sleep would otherwise have lasted 1000 seconds.
    users.waitUntilExit();
}

}  // namespace uninstaller_run
}  // namespace qm::test
