// The content filter's configuration as a machine keeps it beside the
// running agent: the configuration service as root, the console user a
// standard user asking it through his own program, and the agent's filter
// started and stopped by what the record says. A record the service keeps
// is always read back, and one that cannot be read turns nothing off.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/network-extension/NEConfigurationService.h"
#include "platform/network-extension/NEFilterManager.h"
#include "platform/network-extension/NEFlowFeedDriver.h"
#include "platform/proc/Subprocess.h"
#include "platform/root/SystemPath.h"
#include "platform/root/UniqueFd.h"
#include "platform/root/testing/FeedSocketClient.h"
#include "platform/xpc/XPCListener.h"
#include "tests/run/AgentRun.h"
#include "tests/support/FolderWait.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/UserCommand.h"

namespace qm::test {
namespace filter_record_run {

namespace fs = std::filesystem;

constexpr uid_t kAlex = 5555;  // at the console, a standard user without the grant

const std::string kStarted = "Network Extension Manager: Starting network filter...";
const std::string kStopped = "Network Extension Manager: Stopping network filter with reason: 5";
const std::string kRefusedOff =
    "Not permitted: only root, or a process the authorization engine keeps the \"authenticate-admin-30\" "
    "grant for, may turn the content filter off.\n";

class FilterRecordRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root and is asked by another user";
        run.emplace();
        const fs::path root = run->root();
        fs::permissions(root, fs::perms(0755));
        fs::create_directories(root / "etc");
        std::ofstream(root / "etc/passwd", std::ios::trunc)
            << "root:x:0:0:root:/root:/bin/sh\nalex:x:" << kAlex << ":" << kAlex
            << ":Alex:/home/alex:/bin/sh\n";
        // The client as an installation holds a program: root's, open to all.
        client = root / "usr/bin/qm-ne-configuration-client";
        fs::create_directories(client.parent_path());
        fs::copy_file(QM_NE_CONFIGURATION_CLIENT, client, fs::copy_options::overwrite_existing);
        fs::permissions(root / "usr", fs::perms(0755));
        fs::permissions(client.parent_path(), fs::perms(0755));
        fs::permissions(client, fs::perms(0755));

        daemon.emplace(Subprocess::spawn(QM_NE_CONFIGURATION_DAEMON, {}));
        const auto socket = xpcServiceSocketPath(ne::ConfigurationNames::service);
        ASSERT_TRUE(socket);
        fs::create_directories(fs::path(*socket).parent_path());
        ASSERT_TRUE(waitInFolder(
            fs::path(*socket).parent_path(), [&] { return fs::exists(*socket); }, std::chrono::seconds(60)));
        run->startAgent();
        ASSERT_TRUE(run->waitForLogLine("Agent: Application policies finished updating."));
    }
    void TearDown() override {
        if (daemon) {
            ::kill(daemon->pid(), SIGTERM);
            daemon->waitUntilExit();
        }
        if (HasFailure() && run) run->keepRoot();
    }

    // The client's line as `uid`, its exit status checked against it.
    std::string ask(uid_t uid, const std::string& verb, const std::string& description = "") {
        std::vector<std::string> arguments{verb};
        if (!description.empty()) arguments.push_back(description);
        const auto ran = runAsUser(uid, client.string(), arguments);
        EXPECT_EQ(ran.failure, "");
        EXPECT_EQ(ran.status == 0, ran.output.starts_with("ok")) << ran.output;
        return ran.output;
    }
    // What the running filter says of a flow of this process's own.
    std::optional<std::string> judge() {
        const fs::path runFolder = run->root() / "var/run";
        fs::create_directories(runFolder);
        if (!run->waitUntil(runFolder, [] { return fs::is_socket(ne::FlowFeedDriver::socketPath()); }))
            return std::nullopt;
        FeedSocketClient feed(ne::FlowFeedDriver::socketPath());
        return feed.ask("flow outbound 10.0.0.1 443");
    }
    // Waits until the record has been opened `count` times from now on; only
    // the agent's filter opens it by itself, once a second.
    static bool waitForOpensOfTheRecord(int count) {
        const UniqueFd watch(::inotify_init1(IN_CLOEXEC));
        if (!watch ||
            ::inotify_add_watch(watch.get(), systemPath(NEFilterManager::recordPath).c_str(), IN_OPEN) < 0)
            return false;
        alignas(inotify_event) char buffer[4096];
        for (int opened = 0; opened < count;) {
            pollfd ready{watch.get(), POLLIN, 0};
            if (::poll(&ready, 1, 30'000) <= 0) return false;
            const ssize_t length = ::read(watch.get(), buffer, sizeof buffer);
            if (length <= 0) return false;
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                opened += (event->mask & IN_OPEN) != 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return true;
    }
    static void writeUnreadableRecord() {
        const fs::path path = systemPath(NEFilterManager::recordPath);
        std::ofstream(path, std::ios::trunc)
            << "<plist><dict>" << std::string(NEFilterManager::kMaximumRecordBytes, ' ') << "</dict></plist>";
    }

    ScopedEnvironmentVariable flowFeed{ne::FlowFeedDriver::kSettingName, "on"};
    ScopedEnvironmentVariable consoleUser{"QUILLMARK_CONSOLE_USER", "alex"};
    std::optional<AgentRun> run;
    fs::path client;
    std::optional<Subprocess> daemon;
};

// alex saved an enabled record with a description of 15,000 "&", stored as
// 75,397 bytes: it read back as no record, the agent's filter stopped, his
// save of a disabled record then passed the rule that only root turns the
// filter off, and an enabled record saved again never started the filter.
TEST_F(FilterRecordRunTest, ARecordTooLargeToReadBackIsRefusedAndTheFilterStaysOn) {
    ASSERT_EQ(ask(kAlex, "on"), "ok\n");
    ASSERT_TRUE(run->waitForLogLine(kStarted));

    const std::string refused = ask(kAlex, "on", std::string(15'000, '&'));
    EXPECT_NE(refused.find("The filter configuration is too large"), std::string::npos) << refused;
    const auto stored = NEFilterManager::readStoredRecord();
    EXPECT_FALSE(stored.unreadable);
    ASSERT_TRUE(stored.record);
    EXPECT_TRUE(stored.record->isEnabled);
    EXPECT_EQ(stored.record->localizedDescription, "Quillmark");
    EXPECT_EQ(ask(kAlex, "off"), kRefusedOff);
    EXPECT_EQ(ask(kAlex, "load"), "ok enabled\n");

    EXPECT_EQ(judge(), "allow") << "the filter judges flows";
    // Root's turning off is the first stop: nothing before it stopped the filter.
    EXPECT_EQ(ask(0, "off"), "ok\n");
    ASSERT_TRUE(run->waitForLogLine(kStopped));
    EXPECT_EQ(run->countLogLines(kStopped), 1u);
    EXPECT_EQ(run->countLogLines(kStarted), 1u);
}

// A record that cannot be read (here larger than any reader takes, as root's
// disk may leave it) is not "no configuration": the filter stays as it was,
// alex's disabled save and removal are refused, and root's disable then
// enable starts the filter again, which it never did before.
TEST_F(FilterRecordRunTest, AnUnreadableRecordTurnsNothingOffAndRootsDisableThenEnableStartsTheFilterAgain) {
    ASSERT_EQ(ask(0, "on"), "ok\n");
    ASSERT_TRUE(run->waitForLogLine(kStarted));

    writeUnreadableRecord();
    EXPECT_EQ(ask(kAlex, "off"), kRefusedOff);
    EXPECT_EQ(ask(kAlex, "remove"), kRefusedOff);
    EXPECT_EQ(ask(kAlex, "load"), "The stored filter configuration cannot be read.\n");
    // The filter has looked at the record twice since, the first look's
    // stop, had there been one, long written: none was.
    ASSERT_TRUE(waitForOpensOfTheRecord(2));
    EXPECT_EQ(run->countLogLines(kStopped), 0u);
    EXPECT_TRUE(NEFilterManager::readStoredRecord().unreadable) << "nobody but root's save replaced it";
    EXPECT_EQ(judge(), "allow");

    // Root disables: the first stop of the run, so the unreadable record
    // stopped nothing; then enables again, and the filter starts anew.
    EXPECT_EQ(ask(0, "off"), "ok\n");
    ASSERT_TRUE(run->waitForLogLine(kStopped));
    EXPECT_EQ(run->countLogLines(kStopped), 1u);
    EXPECT_EQ(run->countLogLines(kStarted), 1u);
    EXPECT_EQ(ask(0, "on"), "ok\n");
    ASSERT_TRUE(run->waitForLogLine(kStarted, 2));
    EXPECT_EQ(judge(), "allow") << "the filter started again judges flows";
    EXPECT_EQ(run->countLogLines(kStopped), 1u);
}

}  // namespace filter_record_run
}  // namespace qm::test
