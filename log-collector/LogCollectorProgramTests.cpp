#include <grp.h>
#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "log-collector/LogCollectorProgram.h"
#include "platform/proc/Subprocess.h"
#include "platform/root/SystemPath.h"
#include "platform/root/UniqueHandle.h"
#include "shared/base/InstalledPaths.h"
#include "shared/foundation/OSHelper.h"
#include "shared/foundation/QMTimeFormatter.h"
#include "shared/foundation/testing/ZipArchiveReader.h"
#include "shared/sqlite/QMSQLiteDatabase.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::logcollector {
namespace collector_program_tests {

namespace fs = std::filesystem;

constexpr uid_t kAlice = 4242;
constexpr uid_t kBob = 4243;
constexpr uid_t kCarol = 4244;

constexpr const char* kNeedsRoot =
    "needs root: the collector reads each account's items as that account, and only root takes another "
    "identity";
#define SKIP_UNLESS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Gives the tree under `path` (the path itself included) to the owner.
void chownTree(const fs::path& path, uid_t owner) {
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
    if (!fs::is_directory(fs::symlink_status(path))) return;
    for (const auto& entry : fs::recursive_directory_iterator(path))
        ASSERT_EQ(::lchown(entry.path().c_str(), owner, owner), 0) << entry.path();
}

void makeStore(const fs::path& path) {
    fs::create_directories(path.parent_path());
    QMSQLiteDatabase store(path.string(), {QMSQLiteOpenFlagType::readWrite, QMSQLiteOpenFlagType::create});
    store.exec("PRAGMA journal_mode = WAL; CREATE TABLE t(x); INSERT INTO t VALUES ('kept');");
}

// For its lifetime the process holds root's group as a supplementary group,
// as a collector started by root usually does.
class ScopedRootSupplementaryGroup {
  public:
    ScopedRootSupplementaryGroup() {
        previous_.resize(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
        ::getgroups(static_cast<int>(previous_.size()), previous_.data());
        const gid_t rootGroup = 0;
        EXPECT_EQ(::setgroups(1, &rootGroup), 0);
    }
    ~ScopedRootSupplementaryGroup() { ::setgroups(previous_.size(), previous_.data()); }

  private:
    std::vector<gid_t> previous_;
};

class LogCollectorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The accounts' identities must pass through the root to their homes.
        fs::permissions(root.path(), fs::perms(0755));
    }

    std::string installedPath() const { return systemPath(installed::logCollector); }
    std::string archiveName() const {
        return "Quillmark-" + QMTimeFormatter(clock).getCurrentTimestampForFile();
    }

    int run(const std::vector<std::string>& arguments) {
        output.str("");
        const LogCollectorContext context{output, [this] { return user; }, [this] { return desktop; },
                                          CollectorCollaborators{clock, [this] { return accounts; }}};
        return runLogCollector(arguments, context);
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream stream(output.str());
        for (std::string line; std::getline(stream, line);) result.push_back(line);
        return result;
    }

    // An installation with two users' logs, the system's, three of the four
    // stores and a stand-in of the applications tool.
    void plantInstallation() {
        const fs::path alice = root.path() / "Users/alice";
        writeText(alice / "Library/Logs/Quillmark/app.log", "alice's log");
        fs::permissions(alice / "Library/Logs/Quillmark/app.log", fs::perms(04755));
        writeText(alice / "Library/Logs/DiagnosticReports/sub/a.ips", "alice's crash");
        writeText(alice / "Library/Logs/DiagnosticReports/upper.IPS", "not collected");
        chownTree(alice, kAlice);
        const fs::path bob = root.path() / "Users/bob";
        writeText(bob / "Library/Logs/Quillmark/bob.log", "bob's log");
        chownTree(bob, kBob);
        writeText(root.path() / "Library/Logs/Quillmark/agent.log", "agent log");
        writeText(root.path() / "Library/Logs/DiagnosticReports/Retired/sys.ips", "system crash");
        const fs::path stores = root.path() / "Library/Application Support/Quillmark";
        for (const char* name : {"QuillmarkStorage.db", "CacheStorage.db", "ConfigurationStorage.db"})
            makeStore(stores / name);
        writeText(stores / "beside.txt", "not a store");
        writeText(root.path() / "usr/sbin/system_profiler", "#!/bin/sh\necho \"Applications: $1\"\n");
        fs::permissions(root.path() / "usr/sbin/system_profiler", fs::perms(0755));
        accounts = {{"alice", {kAlice, kAlice}, "/Users/alice"},
                    {"bob", {kBob, kBob}, "/Users/bob"},
                    {"nobody", {65534, 65534}, "/nonexistent"}};
    }

    test::TemporarySystemRoot root;
    test::TemporaryDirectory temporary;
    test::TemporaryDirectory destination;
    test::ScopedEnvironmentVariable temporaryFolder{"TMPDIR", temporary.path().string()};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::vector<CollectorAccount> accounts;
    std::optional<std::string> user = "root";
    std::optional<std::string> desktop;
    std::ostringstream output;
};

TEST_F(LogCollectorTest, EachRefusalPrintsItsLineEndsWithOneAndMakesNothing) {
    fs::create_directories(fs::path(installedPath()).parent_path());
    fs::create_symlink("/usr/bin/true", installedPath() + "-link");
    writeText(destination.path() / "a-file", "");
    const struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::optional<std::string> user;
        std::optional<std::string> desktop;
        std::string line;
    } cases[] = {
        {"another path",
         {"/usr/local/bin/QuillmarkLogCollector"},
         "root",
         {},
         "Log Collector was launched from unexpected path /usr/local/bin/QuillmarkLogCollector"},
        {"through a link",
         {installedPath() + "-link"},
         "root",
         {},
         "Log Collector was launched from unexpected path " + installedPath() + "-link"},
        {"not root",
         {installedPath(), destination.path().string()},
         "alice",
         {},
         "You need to run this as root: 'sudo " + installedPath() + "'"},
        {"a file as destination",
         {installedPath(), destination / "a-file"},
         "root",
         {},
         "This is not a directory or does not exist file://" + destination / "a-file"},
        {"a missing destination with a blank",
         {installedPath(), destination / "no such", "ignored"},
         "root",
         {},
         "This is not a directory or does not exist file://" + destination.path().string() + "/no%20such"},
        {"no argument and nobody at the console",
         {installedPath()},
         "root",
         {},
         "Unable to get user desktop path"},
        {"an empty destination",
         {installedPath(), ""},
         "root",
         {},
         "Failed to get directory for log archive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        user = c.user;
        desktop = c.desktop;
        EXPECT_EQ(run(c.arguments), 1);
        EXPECT_EQ(lines(), std::vector<std::string>{c.line});
        EXPECT_EQ(namesIn(temporary.path()), std::set<std::string>{});
        EXPECT_EQ(namesIn(destination.path()), std::set<std::string>{"a-file"});
    }
}

TEST_F(LogCollectorTest, AsRootOneArchiveLaidOutAsTheCollectorsFoldersAndNothingElseLeft) {
    SKIP_UNLESS_ROOT();
    plantInstallation();
    desktop = destination.path().string();

    ASSERT_EQ(run({installedPath()}), 0) << output.str();

    EXPECT_EQ(lines(), (std::vector<std::string>{"Collecting users logs", "Collecting system information",
                                                 "Collecting databases", "Creating archive"}));
    EXPECT_EQ(namesIn(destination.path()), std::set<std::string>{archiveName() + ".zip"});
    EXPECT_EQ(namesIn(temporary.path()), std::set<std::string>{});
    const auto entries = test::readZipArchive(destination / (archiveName() + ".zip"));
    std::set<std::string> names;
    for (const auto& [name, entry] : entries) names.insert(name);
    const std::string host = "UsersLogs/" + OSHelper::getComputerHostname();
    EXPECT_EQ(names, (std::set<std::string>{"UsersLogs/",
                                            "UsersLogs/alice/",
                                            "UsersLogs/alice/Quillmark/",
                                            "UsersLogs/alice/Quillmark/app.log",
                                            "UsersLogs/alice/CrashDumps/",
                                            "UsersLogs/alice/CrashDumps/a.ips",
                                            "UsersLogs/bob/",
                                            "UsersLogs/bob/Quillmark/",
                                            "UsersLogs/bob/Quillmark/bob.log",
                                            "UsersLogs/bob/CrashDumps/",
                                            host + "/",
                                            host + "/Quillmark/",
                                            host + "/Quillmark/agent.log",
                                            host + "/CrashDumps/",
                                            host + "/CrashDumps/sys.ips",
                                            "SystemInfo/",
                                            "SystemInfo/SystemInfo.txt",
                                            "SystemInfo/RunningProcesses.txt",
                                            "SystemInfo/InstalledApps.txt",
                                            "Databases/",
                                            "Databases/QuillmarkStorage.db",
                                            "Databases/CacheStorage.db",
                                            "Databases/ConfigurationStorage.db",
                                            "LogCollector.log"}));
    EXPECT_EQ(entries.at("UsersLogs/alice/Quillmark/app.log").contents, "alice's log");
    EXPECT_EQ(entries.at("UsersLogs/alice/Quillmark/app.log").unixMode, S_IFREG | 0755u) << "no set-id bit";
    EXPECT_EQ(entries.at("UsersLogs/alice/CrashDumps/a.ips").contents, "alice's crash");
    EXPECT_EQ(entries.at(host + "/CrashDumps/sys.ips").contents, "system crash");
    EXPECT_EQ(entries.at("SystemInfo/InstalledApps.txt").contents, "Applications: SPApplicationsDataType\n");
    EXPECT_EQ(entries.at("Databases/CacheStorage.db").contents.substr(0, 16),
              std::string("SQLite format 3\0", 16));
    EXPECT_EQ(entries.at("LogCollector.log").contents,
              QMTimeFormatter(clock).getCurrentTimestamp() +
                  " [ERROR] Unable to collect ElevationConfigurationStorage.db database. Error Error "
                  "initializing db. unable to open database file\n");
    EXPECT_FALSE(
        fs::exists(root.path() / "Library/Application Support/Quillmark/ElevationConfigurationStorage.db"));
}

TEST_F(LogCollectorTest, ASameSecondRerunCollectsThenFailsToPlaceItsArchiveAndLeavesItsWorkFolder) {
    SKIP_UNLESS_ROOT();
    plantInstallation();
    ASSERT_EQ(run({installedPath(), destination.path().string()}), 0) << output.str();

    EXPECT_EQ(run({installedPath(), destination.path().string()}), 1);

    EXPECT_EQ(lines(), (std::vector<std::string>{"Collecting users logs", "Collecting system information",
                                                 "Collecting databases", "Creating archive", "File exists"}));
    EXPECT_EQ(namesIn(destination.path()), std::set<std::string>{archiveName() + ".zip"});
    EXPECT_EQ(namesIn(temporary.path()), std::set<std::string>{archiveName()});
    EXPECT_TRUE(fs::exists(temporary.path() / archiveName() / "UsersLogs/alice/Quillmark/app.log"));
}

TEST_F(LogCollectorTest, AWorkFolderPlantedByAnotherUserIsRefusedAndLeftUntouched) {
    SKIP_UNLESS_ROOT();
    plantInstallation();
    const fs::path work = temporary.path() / archiveName();
    const fs::path elsewhere = temporary.path() / "elsewhere";
    const struct Case {
        const char* name;
        std::function<void()> plant;
        std::string reason;
    } cases[] = {
        {"a link to a user's folder",
         [&] {
             fs::create_directory(elsewhere);
             chownTree(elsewhere, kAlice);
             fs::create_directory_symlink(elsewhere, work);
         },
         "The work folder " + work.string() + " is a symbolic link"},
        {"a user's folder",
         [&] {
             fs::create_directory(work);
             chownTree(work, kAlice);
         },
         "The work folder " + work.string() + " belongs to another user or others can write in it"},
        {"root's folder that anyone can write in",
         [&] {
             fs::create_directory(work);
             fs::permissions(work, fs::perms(01777));
         },
         "The work folder " + work.string() + " belongs to another user or others can write in it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();

        EXPECT_EQ(run({installedPath(), destination.path().string()}), 1);

        EXPECT_EQ(lines(), std::vector<std::string>{"Unable to collect and save logs. Reason: " + c.reason});
        EXPECT_EQ(namesIn(destination.path()), std::set<std::string>{});
        const fs::path planted = fs::is_symlink(work) ? elsewhere : work;
        EXPECT_EQ(namesIn(planted), std::set<std::string>{});
        fs::remove(work);
        fs::remove(elsewhere);
    }
}

TEST_F(LogCollectorTest, NoSecretReachesTheArchiveAndEveryLinkInAUsersLogsIsAFailureLine) {
    SKIP_UNLESS_ROOT();
    plantInstallation();
    const std::string keychainSecret = "keychain-marker-5f1d";
    const std::string groupKey = "group-key-marker-93ab";
    const std::string rootOnly = "root-only-marker-77c2";
    const fs::path keychain = root.path() / "Library/Keychains/GenericPasswords/items.plist";
    writeText(keychain,
              "<plist><dict><key>v_Data</key><string>" + keychainSecret + "</string></dict></plist>");
    fs::permissions(keychain, fs::perms(0600));
    const fs::path defaults = root.path() / "Library/Preferences/com.quillmark.app.agent.plist";
    writeText(defaults, "<plist><dict><key>GroupKey</key><string>" + groupKey + "</string></dict></plist>");
    const fs::path secret = root.path() / "private/secret";
    writeText(secret, rootOnly);
    // Readable by root's group too: the collector's own groups must not open it for a user.
    fs::permissions(secret, fs::perms(0640));
    const fs::path aliceLogs = root.path() / "Users/alice/Library/Logs";
    fs::create_symlink(keychain, aliceLogs / "Quillmark/keychain.log");
    fs::create_hard_link(secret, aliceLogs / "Quillmark/hardlinked.log");
    fs::create_symlink(defaults, aliceLogs / "DiagnosticReports/defaults.ips");
    ASSERT_EQ(::lchown((aliceLogs / "Quillmark/keychain.log").c_str(), kAlice, kAlice), 0);
    ASSERT_EQ(::lchown((aliceLogs / "DiagnosticReports/defaults.ips").c_str(), kAlice, kAlice), 0);
    // Another user's whole logs folder is a link to the system's.
    fs::create_directories(root.path() / "Users/carol/Library");
    fs::create_directory_symlink(root.path() / "Library/Logs", root.path() / "Users/carol/Library/Logs");
    chownTree(root.path() / "Users/carol", kCarol);
    accounts.push_back({"carol", {kCarol, kCarol}, "/Users/carol"});
    const ScopedRootSupplementaryGroup rootGroup;

    ASSERT_EQ(run({installedPath(), destination.path().string()}), 0) << output.str();

    const auto entries = test::readZipArchive(destination / (archiveName() + ".zip"));
    for (const auto& [name, entry] : entries) {
        for (const auto& marker : {keychainSecret, groupKey, rootOnly})
            EXPECT_EQ(entry.contents.find(marker), std::string::npos) << marker << " in " << name;
    }
    EXPECT_FALSE(entries.contains("UsersLogs/alice/Quillmark/keychain.log"));
    EXPECT_FALSE(entries.contains("UsersLogs/alice/Quillmark/hardlinked.log"));
    EXPECT_FALSE(entries.contains("UsersLogs/carol/"));
    EXPECT_TRUE(entries.contains("UsersLogs/alice/Quillmark/app.log"));
    const std::string stamp = QMTimeFormatter(clock).getCurrentTimestamp() + " [ERROR] ";
    const std::string logs = systemPath("/Users/alice/Library/Logs");
    const std::string log = entries.at("LogCollector.log").contents;
    for (const std::string& line : {
             stamp + "Unable to collect logs for carol. Error Not collected, a symbolic link: " +
                 systemPath("/Users/carol/Library/Logs"),
             stamp + "Unable to collect Quillmark logs for user alice. Error Permission denied: " + logs +
                 "/Quillmark/hardlinked.log",
             stamp +
                 "Unable to collect Quillmark logs for user alice. Error Not collected, a symbolic link: " +
                 logs + "/Quillmark/keychain.log",
             stamp + "Unable to collect file://" + logs +
                 "/DiagnosticReports/defaults.ips for user alice. Error " +
                 "Not collected, a symbolic link: " + logs + "/DiagnosticReports/defaults.ips",
         })
        EXPECT_NE(log.find(line + "\n"), std::string::npos) << line << "\nnot in\n" << log;
}

// The program itself, started at its installed place under the root.
TEST_F(LogCollectorTest, TheInstalledProgramWritesItsArchiveAndACopyStartedThroughALinkIsRefused) {
    SKIP_UNLESS_ROOT();
    fs::create_directories(fs::path(installedPath()).parent_path());
    fs::copy_file(QM_LOG_COLLECTOR_PROGRAM, installedPath());
    fs::create_symlink(installedPath(), root.path() / "collector-link");

    Subprocess linked = Subprocess::spawn((root.path() / "collector-link").string(),
                                          {destination.path().string()}, Subprocess::Output::captured);
    EXPECT_EQ(linked.readOutputToEnd(), "Log Collector was launched from unexpected path " +
                                            (root.path() / "collector-link").string() + "\n");
    EXPECT_EQ(linked.waitUntilExit(), 1);
    EXPECT_EQ(namesIn(destination.path()), std::set<std::string>{});

    Subprocess installed =
        Subprocess::spawn(installedPath(), {destination.path().string()}, Subprocess::Output::captured);
    EXPECT_EQ(
        installed.readOutputToEnd(),
        "Collecting users logs\nCollecting system information\nCollecting databases\nCreating archive\n");
    EXPECT_EQ(installed.waitUntilExit(), 0);
    const auto archives = namesIn(destination.path());
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_TRUE(archives.begin()->starts_with("Quillmark-") && archives.begin()->ends_with(".zip"));
    EXPECT_EQ(namesIn(temporary.path()), std::set<std::string>{});
    // No tool to list the applications here: its file is empty and no line says so.
    const auto entries = test::readZipArchive(destination / *archives.begin());
    EXPECT_EQ(entries.at("SystemInfo/InstalledApps.txt").contents, "");
    EXPECT_EQ(entries.at("LogCollector.log").contents.find("installed apps"), std::string::npos);
}

}  // namespace collector_program_tests
}  // namespace qm::logcollector
