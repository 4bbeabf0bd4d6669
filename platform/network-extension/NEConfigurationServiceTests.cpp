/*
 * Checks who may change the saved content filter configuration, at two levels. The first fixture
 * calls ConfigurationService directly with made-up peer credentials and its own answers about the
 * console user and the grant, so the rules are tried without a running daemon. The second starts
 * the built daemon, which takes root, and sends it requests through a client program run under
 * other uids. Both compare the answer with the record NEFilterManager reads back, so a refusal
 * that still changed the record would fail.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/network-extension/NEConfigurationService.h"
#include "platform/network-extension/NEFilterManager.h"
#include "platform/root/SystemPath.h"
#include "platform/xpc/XPCListener.h"
#include "tests/support/HeldConnections.h"
#include "tests/support/RootServiceDaemon.h"
#include "tests/support/TemporarySystemRoot.h"
#include "tests/support/UserCommand.h"

namespace qm::ne {
namespace configuration_service_tests {

namespace fs = std::filesystem;
using Record = NEFilterManager::Record;

constexpr uid_t kConsoleUid = 4242;
constexpr uid_t kOtherUid = 4343;

// The two records differ only in the last value, so saving one over the other is purely a switch
// on or off.
const Record kEnabled{NEFilterProviderConfiguration{true, false}, "Quillmark", true};
const Record kDisabled{NEFilterProviderConfiguration{true, false}, "Quillmark", false};

// Who asks, as the kernel records the connection: root, the console user
// and another user, each with or without the engine's grant.
struct Asker {
    const char* name;
    XPCPeerCredentials peer;
};
const Asker kRoot{"root", {10, 0, 0, 1000}};
const Asker kConsole{"the console user", {20, kConsoleUid, kConsoleUid, 2000}};
const Asker kConsoleGranted{"the console user with the grant", {21, kConsoleUid, kConsoleUid, 2100}};
const Asker kOther{"another user", {30, kOtherUid, kOtherUid, 3000}};
const Asker kOtherGranted{"another user with the grant", {31, kOtherUid, kOtherUid, 3100}};
// The grant's earner's pid, its start time not read: maybe another process.
const Asker kOtherUnknownStart{"another user at the grant's pid, its start unknown",
                               {31, kOtherUid, kOtherUid, 0}};
// The grant's pid, started later: another process of the same user.
const Asker kOtherSuccessor{"another user's later process at the grant's pid",
                            {31, kOtherUid, kOtherUid, 3200}};

// The order of the members matters: the service is built last and destroyed first, so the
// temporary root outlives it, and so does the vector that its log function writes to.
class ConfigurationServiceTest : public ::testing::Test {
  protected:
    test::TemporarySystemRoot root;
    std::vector<std::string> lines;
    ConfigurationService service{{[](uid_t uid) { return uid == kConsoleUid; },
                                  [](const ProcessIdentity& process) {
                                      // Only these two processes hold the grant. At pid 31 a start
                                      // time of 3100 matches, while 3200 and 0 must not, which the
                                      // last cases of the table rely on.
                                      return process.sameProcess(kConsoleGranted.peer.process()) ||
                                             process.sameProcess(kOtherGranted.peer.process());
                                  },
                                  [this](const std::string& line) { lines.push_back(line); }}};
};

TEST_F(ConfigurationServiceTest, TheConsoleUserTurnsTheFilterOnAndOnlyRootOrAGrantTurnsItOff) {
    enum class Change { turnOn, turnOff, remove };
    struct Case {
        std::optional<Record> before;
        Change change;
        Asker asker;
        bool permitted;
    };
    const std::vector<Case> cases{
        {std::nullopt, Change::turnOn, kRoot, true},
        {std::nullopt, Change::turnOn, kConsole, true},
        {kDisabled, Change::turnOn, kConsole, true},
        {std::nullopt, Change::turnOn, kOther, false},
        {std::nullopt, Change::turnOn, kOtherGranted, true},
        {kEnabled, Change::turnOff, kRoot, true},
        {kEnabled, Change::turnOff, kConsole, false},
        {kEnabled, Change::turnOff, kOther, false},
        {kEnabled, Change::turnOff, kConsoleGranted, true},
        {kDisabled, Change::turnOff, kOther, false},
        {kEnabled, Change::remove, kRoot, true},
        {kEnabled, Change::remove, kConsole, false},
        {kEnabled, Change::remove, kOther, false},
        {kEnabled, Change::remove, kOtherGranted, true},
        {kEnabled, Change::turnOff, kOtherUnknownStart, false},
        {kEnabled, Change::remove, kOtherUnknownStart, false},
        {std::nullopt, Change::turnOn, kOtherUnknownStart, false},
        {kEnabled, Change::remove, kOtherSuccessor, false},
    };
    for (const auto& c : cases) {
        const std::string what =
            std::string(c.asker.name) + (c.change == Change::turnOn    ? " turns the filter on"
                                         : c.change == Change::turnOff ? " turns the filter off"
                                                                       : " removes the configuration");
        // The setup goes straight to NEFilterManager, past the service and its checks. Removing
        // must also succeed when nothing is stored, as in the pass after root removed the record.
        ASSERT_EQ(NEFilterManager::removeStoredRecord(), std::nullopt);
        if (c.before) {
            ASSERT_EQ(NEFilterManager::writeStoredRecord(*c.before), std::nullopt);
        }
        lines.clear();
        const auto error = c.change == Change::turnOn    ? service.save(c.asker.peer, kEnabled)
                           : c.change == Change::turnOff ? service.save(c.asker.peer, kDisabled)
                                                         : service.remove(c.asker.peer);
        const std::optional<Record> changed = c.change == Change::turnOn    ? std::optional<Record>(kEnabled)
                                              : c.change == Change::turnOff ? std::optional<Record>(kDisabled)
                                                                            : std::nullopt;
        // A refused change must leave the record as it was. Where another user switches off a
        // record that is already disabled, both outcomes look alike here, and only the error and
        // the log line show the refusal.
        EXPECT_EQ(NEFilterManager::storedRecord(), c.permitted ? changed : c.before) << what;
        EXPECT_EQ(error.has_value(), !c.permitted) << what;
        if (error) {
            EXPECT_TRUE(error->localizedDescription.starts_with("Not permitted: only root")) << what;
        }
        // One line per change, allowed or refused. The same service runs the whole table and
        // bounds the lines per user, so the cases of one uid add up: 4343 has ten here, and the
        // bound must leave room for them.
        ASSERT_EQ(lines.size(), 1u) << what;
        EXPECT_EQ(lines[0].starts_with("NE configuration: Refused"), !c.permitted) << lines[0];
        EXPECT_NE(lines[0].find("uid " + std::to_string(c.asker.peer.uid) + " (pid " +
                                std::to_string(c.asker.peer.pid) + ")"),
                  std::string::npos)
            << lines[0];
        // Anyone may see what is saved.
        EXPECT_EQ(service.load(kOther.peer).record, NEFilterManager::storedRecord()) << what;
    }
}

// The daemon as built, as root under a temporary root, asked through
// NEFilterManager by processes of other users.
class ConfigurationDaemonTest : public ::testing::Test {
  protected:
    // A skip or a failed assertion here keeps the test body from running, so the tests can count
    // on a started daemon and an installed client.
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the daemon runs as root and is asked by other users, which takes root";
        daemon.emplace();
        client = daemon->install(QM_NE_CONFIGURATION_CLIENT, "usr/bin/qm-ne-configuration-client");
        ASSERT_TRUE(daemon->start(QM_NE_CONFIGURATION_DAEMON, ConfigurationNames::service));
    }

    // The client's line as `uid`; its exit status checked against it.
    std::string ask(uid_t uid, const std::string& verb) {
        const auto ran = test::runAsUser(uid, client.string(), {verb});
        EXPECT_EQ(ran.failure, "");
        // Both sides are booleans: the status must be 0 exactly when the line begins with ok, so a
        // refusal that exits with 0 fails just as an ok that exits with 1 does.
        EXPECT_EQ(ran.status == 0, ran.output.starts_with("ok")) << ran.output;
        return ran.output;
    }
    // Tries to write the file from a shell as the given user, without asking the service. None
    // means that the write succeeded, so the tests expect a value.
    std::optional<std::string> directWrite(uid_t uid, const fs::path& path) {
        // After the script, sh takes the next argument as $0, so the path reaches the script as
        // data and needs no escaping in its text.
        const auto ran = test::runAsUser(uid, "/bin/sh", {"-c", "printf '<plist/>' > \"$0\"", path.string()});
        if (!ran.failure.empty()) return ran.failure;
        if (ran.status != 0) return ran.output;
        return std::nullopt;
    }

    std::optional<test::RootServiceDaemon> daemon;
    fs::path client;
};

TEST_F(ConfigurationDaemonTest, AStandardUserTurnsTheFilterOnAndNeverOffNorWritesTheRecordHimself) {
    const std::string refusedOff =
        "Not permitted: only root, or a process the authorization engine keeps the "
        "\"authenticate-admin-30\" grant for, may turn the content filter off.\n";
    EXPECT_EQ(ask(kOtherUid, "on"),
              "Not permitted: only root, the console user or a process the authorization engine keeps the "
              "\"authenticate-admin-30\" grant for may change the content filter.\n");
    EXPECT_FALSE(NEFilterManager::storedRecord()) << "another user's save writes nothing";

    EXPECT_EQ(ask(kConsoleUid, "on"), "ok\n");
    EXPECT_EQ(NEFilterManager::storedRecord(), kEnabled);
    EXPECT_EQ(ask(kOtherUid, "load"), "ok enabled\n") << "anyone sees the configuration";

    // The console user without a grant (no engine runs here) keeps it on.
    EXPECT_EQ(ask(kConsoleUid, "off"), refusedOff);
    EXPECT_EQ(ask(kConsoleUid, "remove"), refusedOff);
    // The wording follows the change and not the asker: this user's attempt to turn the filter on
    // got the longer text above, his removal gets the one for turning it off.
    EXPECT_EQ(ask(kOtherUid, "remove"), refusedOff);
    EXPECT_EQ(NEFilterManager::storedRecord(), kEnabled);

    // Nor may he write the record or its folder past the service.
    const fs::path record = systemPath(NEFilterManager::recordPath);
    struct stat status {};
    ASSERT_EQ(::stat(record.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
    // The mask drops the file type but keeps setuid, setgid and sticky, so 0644 also means that
    // none of those three is set.
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat(record.parent_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
    // The folder counts as much as the file: whoever may write to it could put another file in the
    // record's place, whatever the record's own mode.
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    EXPECT_TRUE(directWrite(kConsoleUid, record));
    EXPECT_TRUE(directWrite(kConsoleUid, record.parent_path() / "content-filter.plist.new"));
    EXPECT_EQ(NEFilterManager::storedRecord(), kEnabled);

    EXPECT_EQ(ask(0, "off"), "ok\n");
    EXPECT_EQ(NEFilterManager::storedRecord(), kDisabled);
    EXPECT_EQ(ask(0, "remove"), "ok\n");
    EXPECT_FALSE(NEFilterManager::storedRecord());
}

// Every local user reaches the daemon: one user's connections, held open
// silent or with a message begun and never ended, hold up nobody else's
// call. The bound is generous; a service that took one connection at a time
// would wait on the held ones first.
TEST_F(ConfigurationDaemonTest, AUsersHeldConnectionsHoldUpNoOtherUsersCall) {
    const auto socket = xpcServiceSocketPath(ConfigurationNames::service);
    ASSERT_TRUE(socket);
    // tess's process: more connections than the service keeps for one
    // user, every other one with the start of a frame; held until the test ends.
    const test::HeldConnections held(*socket, kOtherUid, 100, std::string_view("\x00\x00\x10", 3));
    // The three opening bytes are passed with their length because the first is zero: read as a C
    // string they would be empty, and no connection would hold a message begun.
    ASSERT_TRUE(held.failure().empty()) << "tess's connections: " << held.failure();

    struct Case {
        const char* what;
        uid_t uid;
        const char* verb;
        const char* said;
    };
    // The order matters: the load finds the filter enabled because of the save before it, and the
    // removal takes away the record that save made.
    const std::vector<Case> cases{
        {"the console user's save", kConsoleUid, "on", "ok\n"},
        {"root's load", 0, "load", "ok enabled\n"},
        {"root's removal", 0, "remove", "ok\n"},
    };
    for (const auto& c : cases) {
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(ask(c.uid, c.verb), c.said) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10)) << c.what;
    }
}

}  // namespace configuration_service_tests
}  // namespace qm::ne
