/*
 * Runs the whole collection against a temporary system root, temporary folder and destination,
 * then judges it by its exit status, its output lines, the archive's entries and the names left in
 * the folders. The fixture supplies the clock, accounts, user, desktop and limits, which a test
 * changes before it calls run(). Actions hooked to progress lines change the file system in the
 * middle of a run, at a known step. Two tests start the built program as a separate process
 * instead. Tests that need other users' files or identities are skipped without root.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <climits>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "log-collector/Collector.h"
#include "log-collector/CollectorFiles.h"
#include "log-collector/LogCollectorProgram.h"
#include "platform/proc/Subprocess.h"
#include "platform/root/SystemPath.h"
#include "platform/root/UniqueFd.h"
#include "platform/root/UniqueHandle.h"
#include "shared/base/BaseLogger.h"
#include "shared/base/InstalledPaths.h"
#include "shared/foundation/MultiprocessRWLock.h"
#include "shared/foundation/OSHelper.h"
#include "shared/foundation/QMTimeFormatter.h"
#include "shared/foundation/testing/ZipArchiveReader.h"
#include "shared/sqlite/QMSQLiteDatabase.h"
#include "tests/support/FolderWait.h"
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
// GTEST_SKIP returns from the function it stands in, so the macro belongs directly in a test's
// body, before anything is planted. In a helper it would end the helper alone and the test would
// go on.
#define SKIP_UNLESS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot

std::set<std::string> namesIn(const fs::path& folder) {
    // Direct entries only, hidden ones included. The tests compare the whole set, so an unexpected
    // extra file fails them as surely as an absent one; a folder that does not exist throws.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // An existing file is truncated and keeps its mode and owner, while a new one belongs to the
    // user running the test. Callers therefore set owner and mode after the text.
    std::ofstream(path) << text;
}

// Gives the tree under `path` (the path itself included) to the owner.
void chownTree(const fs::path& path, uid_t owner) {
    // lchown changes a link itself and not what it points to. The assertion leaves only this
    // helper when it fails; the test's body goes on.
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
    // symlink_status does not follow either, so a link to a folder stops here and the tree behind
    // it keeps its owner.
    if (!fs::is_directory(fs::symlink_status(path))) return;
    for (const auto& entry : fs::recursive_directory_iterator(path))
        ASSERT_EQ(::lchown(entry.path().c_str(), owner, owner), 0) << entry.path();
}

void makeStore(const fs::path& path) {
    fs::create_directories(path.parent_path());
    QMSQLiteDatabase store(path.string(), {QMSQLiteOpenFlagType::readWrite, QMSQLiteOpenFlagType::create});
    // The journal mode is stored in the database file, so whoever opens the store next also works
    // in WAL mode.
    store.exec("PRAGMA journal_mode = WAL; CREATE TABLE t(x); INSERT INTO t VALUES ('kept');");
}

// The program's output, which runs an action when a given line is printed:
// what a user does between two steps of the collector.
class StepHooks : public std::stringbuf {
  public:
    // The line is given without its newline. A second action for the same line replaces the first,
    // and an action stays registered until its line is printed.
    void at(const std::string& line, std::function<void()> action) { actions_[line] = std::move(action); }

  protected:
    int sync() override {
        // std::endl flushes the stream, which calls this, so the hook runs inside the program's
        // own print statement and the program waits until it returns. str() holds everything since
        // the run began; text that does not end in a newline is an unfinished line and is passed
        // over.
        const std::string text = str();
        if (text.empty() || text.back() != '\n') return 0;
        // The search starts before the final newline. For "a\nbc\n", five characters, it starts at
        // 3 and finds the newline at 1, so the line is "bc\n" and the key looked up is "bc".
        const auto previous = text.find_last_of('\n', text.size() - 2);
        const std::string line = text.substr(previous == std::string::npos ? 0 : previous + 1);
        const auto found = actions_.find(line.substr(0, line.size() - 1));
        if (found == actions_.end()) return 0;
        // Taken out of the map before it runs, so the action happens once even if it prints the
        // same line itself.
        const auto action = std::move(found->second);
        actions_.erase(found);
        action();
        return 0;
    }

  private:
    std::map<std::string, std::function<void()>> actions_;
};

// For its lifetime the process holds root's group as a supplementary group,
// as a collector started by root usually does.
class ScopedRootSupplementaryGroup {
  public:
    ScopedRootSupplementaryGroup() {
        // The first call asks for the number of groups, where a failure's -1 counts as 0; the
        // second fills the list that the destructor puts back.
        previous_.resize(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
        ::getgroups(static_cast<int>(previous_.size()), previous_.data());
        const gid_t rootGroup = 0;
        EXPECT_EQ(::setgroups(1, &rootGroup), 0);
    }
    ~ScopedRootSupplementaryGroup() { ::setgroups(previous_.size(), previous_.data()); }

  private:
    std::vector<gid_t> previous_;
};

// Holds one made-up machine for each test. run() passes the fields on to the program: accounts,
// user and desktop are read through callbacks when the program asks, while the limits are copied
// as run() starts.
class LogCollectorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The accounts' identities must pass through the root to their homes.
        fs::permissions(root.path(), fs::perms(0755));
    }

    // The program compares its first argument with this same expression, so under the temporary
    // root the expected path moves with the root.
    std::string installedPath() const { return systemPath(installed::logCollector); }
    // Uses the clock given to the collector, so the name is known before a run, and two runs in
    // one test get the same name unless the clock is moved.
    std::string archiveName() const {
        return "Quillmark-" + QMTimeFormatter(clock).getCurrentTimestampForFile();
    }

    int run(const std::vector<std::string>& arguments) {
        hooks.str("");
        CollectorCollaborators collaborators{clock, [this] { return accounts; }};
        collaborators.limits = limits;
        const LogCollectorContext context{output, [this] { return user; }, [this] { return desktop; },
                                          collaborators};
        return runLogCollector(arguments, context);
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream stream(hooks.str());
        for (std::string line; std::getline(stream, line);) result.push_back(line);
        return result;
    }

    // An installation with two users' logs, the system's, three of the four
    // stores and a stand-in of the applications tool.
    void plantInstallation() {
        // The report in a subfolder must come out directly under CrashDumps, and upper.IPS must
        // not come out, since the extension is matched in lower case. Bob has logs but no reports
        // folder, which still gives him an empty CrashDumps.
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
        // The fourth store, ElevationConfigurationStorage.db, is not made: its failure to open is
        // the single line that the full run as root expects in the log.
        for (const char* name : {"QuillmarkStorage.db", "CacheStorage.db", "ConfigurationStorage.db"})
            makeStore(stores / name);
        writeText(stores / "beside.txt", "not a store");
        writeText(root.path() / "usr/sbin/system_profiler", "#!/bin/sh\necho \"Applications: $1\"\n");
        fs::permissions(root.path() / "usr/sbin/system_profiler", fs::perms(0755));
        // The account nobody has a home that does not exist; it must yield neither a folder in the
        // archive nor a failure line.
        accounts = {{"alice", {kAlice, kAlice}, "/Users/alice"},
                    {"bob", {kBob, kBob}, "/Users/bob"},
                    {"nobody", {65534, 65534}, "/nonexistent"}};
    }

    test::TemporarySystemRoot root;
    test::TemporaryDirectory temporary;
    test::TemporaryDirectory destination;
    // Reads temporary, so it must stay declared after it; being destroyed first, it also ends
    // before the folder it names.
    test::ScopedEnvironmentVariable temporaryFolder{"TMPDIR", temporary.path().string()};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::vector<CollectorAccount> accounts;
    std::optional<std::string> user = "root";
    std::optional<std::string> desktop;
    CollectorLimits limits;
    StepHooks hooks;
    std::ostream output{&hooks};
};

TEST_F(LogCollectorTest, EachRefusalPrintsItsLineEndsWithOneAndMakesNothing) {
    fs::create_directories(fs::path(installedPath()).parent_path());
    // The target does not matter: the program compares the path it was started by as text and
    // never resolves it.
    fs::create_symlink("/usr/bin/true", installedPath() + "-link");
    writeText(destination.path() / "a-file", "");
    // A destination reached through links that anyone could have made.
    const fs::path links = root.path() / "links";
    fs::create_directories(links / "target/inner");
    fs::create_directories(links / "open");
    // With mode 01777 others may create entries here, so a link in this folder is refused wherever
    // it points. The link named final lies in a folder without that mode and is refused because it
    // is the destination itself.
    fs::permissions(links / "open", fs::perms(01777));
    fs::create_directory_symlink(links / "target", links / "open/via");
    fs::create_directory_symlink(links / "target", links / "final");
    // The checks run in a fixed order: start path, user, destination. Each case passes the checks
    // before the one it is after, so the line printed tells which check refused it. An empty
    // destination argument counts as given and does not fall back to the desktop; a third argument
    // is ignored; a blank is printed as %20.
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
        {"a destination that is a link to a folder",
         {installedPath(), (links / "final").string()},
         "root",
         {},
         "This is not a directory or does not exist file://" + (links / "final").string()},
        {"a link on the way, in a folder others may write in",
         {installedPath(), (links / "open/via/inner").string()},
         "root",
         {},
         "This is not a directory or does not exist file://" + (links / "open/via/inner").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        user = c.user;
        desktop = c.desktop;
        EXPECT_EQ(run(c.arguments), 1);
        EXPECT_EQ(lines(), std::vector<std::string>{c.line});
        // These refusals come before the lock is taken and the work folder made, so the temporary
        // folder stays empty without any removal.
        EXPECT_EQ(namesIn(temporary.path()), std::set<std::string>{});
        EXPECT_EQ(namesIn(destination.path()), std::set<std::string>{"a-file"});
        EXPECT_EQ(namesIn(links / "target/inner"), std::set<std::string>{});
    }
}

TEST_F(LogCollectorTest, AsRootOneArchiveLaidOutAsTheCollectorsFoldersAndNothingElseLeft) {
    SKIP_UNLESS_ROOT();
    plantInstallation();
    // With a single argument the program falls back to this desktop. The folder belongs to root
    // here, so receiverOf names nobody and the collection leaves nothing out for lack of a
    // reader's rights.
    desktop = destination.path().string();

    ASSERT_EQ(run({installedPath()}), 0) << hooks.str();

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
    // The length is given because the header's sixteenth byte is a zero, at which a plain C string
    // would end after 15.
    EXPECT_EQ(entries.at("Databases/CacheStorage.db").contents.substr(0, 16),
              std::string("SQLite format 3\0", 16));
    EXPECT_EQ(entries.at("LogCollector.log").contents,
              QMTimeFormatter(clock).getCurrentTimestamp() +
                  " [ERROR] Unable to collect ElevationConfigurationStorage.db database. Error Error "
                  "initializing db. unable to open database file\n");
    EXPECT_FALSE(
        fs::exists(root.path() / "Library/Application Support/Quillmark/ElevationConfigurationStorage.db"));
}

// Root's logs are bounded: past its bound a log becomes "<name>.1" and a
// fresh file takes the newest lines. The archive holds both, whole.
static_assert(CollectorLimits{}.fileBytes >= 2 * BaseLogger::kMaximumFileBytes,
              "a log at its bound, with the lines of the write that passed it, is copied whole");
TEST_F(LogCollectorTest, ALogTurnedOverPastItsBoundReachesTheArchiveWithTheOlderFileItKept) {
    SKIP_UNLESS_ROOT();
    plantInstallation();
    desktop = destination.path().string();
    {
        // 2000 bytes for 60 lines is about 33 a line; the check for the .1 file below makes sure
        // the log did turn over before anything is compared.
        BaseLogger::Collaborators bounded = BaseLogger::Collaborators::defaults();
        bounded.clock = clock;
        bounded.maximumFileBytes = 2000;
        BaseLogger logger("Quillmark-Agent.log", false, false, bounded);
        for (int i = 0; i < 60; ++i) logger.info("Test: line " + std::to_string(i));
    }
    const fs::path logs = root.path() / "Library/Logs/Quillmark";
    ASSERT_TRUE(fs::exists(logs / "Quillmark-Agent.log.1"));
    // Both texts are read before the run and compared with the archive afterwards. The expectation
    // is taken from the files, since the earliest lines may be gone after a further turnover.
    std::ifstream newest(logs / "Quillmark-Agent.log");
    std::ifstream older(logs / "Quillmark-Agent.log.1");
    const std::string newestText{std::istreambuf_iterator<char>(newest), {}};
    const std::string olderText{std::istreambuf_iterator<char>(older), {}};
    ASSERT_NE(newestText.find("Test: line 59\n"), std::string::npos);

    ASSERT_EQ(run({installedPath()}), 0) << hooks.str();

    const auto entries = test::readZipArchive(destination / (archiveName() + ".zip"));
    const std::string host = "UsersLogs/" + OSHelper::getComputerHostname();
    ASSERT_TRUE(entries.contains(host + "/Quillmark/Quillmark-Agent.log"));
    ASSERT_TRUE(entries.contains(host + "/Quillmark/Quillmark-Agent.log.1"));
    EXPECT_EQ(entries.at(host + "/Quillmark/Quillmark-Agent.log").contents, newestText);
    EXPECT_EQ(entries.at(host + "/Quillmark/Quillmark-Agent.log.1").contents, olderText);
}

// Whatever fails once the logs are collected, the work folder goes with the
// run: root's copies of everyone's logs never stay behind.
TEST_F(LogCollectorTest, AFailedRunCollectsThenLeavesNothingInTheTemporaryFolder) {
    SKIP_UNLESS_ROOT();
    plantInstallation();
    const fs::path gone = destination.path() / "gone";
    const struct Case {
        const char* name;
        std::function<void()> prepare;
        fs::path into;
        std::string failure;
        std::set<std::string> left;
    } cases[] = {
        {"a same-second rerun finds the archive's name taken",
         [&] {
             // The clock does not move between the runs, so the second run comes to the same
             // archive name. The first has removed its work folder, which lets the second collect
             // in full before the name stops it.
             EXPECT_EQ(run({installedPath(), destination.path().string()}), 0) << hooks.str();
         },
         destination.path(),
         "File exists",
         {archiveName() + ".zip"}},
        {"the destination is removed while the logs are collected",
         [&] {
             // The program opened the folder before it collected, and the descriptor stays valid
             // after the removal, but no file can be made in a removed folder: the run fails only
             // when it creates the archive.
             fs::create_directory(gone);
             hooks.at("Collecting databases", [&] { fs::remove(gone); });
         },
         gone,
         "No such file or directory",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& name : namesIn(destination.path())) fs::remove_all(destination.path() / name);
        // Prepared before the next hook is registered: the first case runs a full collection here,
        // which prints "Creating archive" and would use the hook up.
        c.prepare();
        bool collected = false;
        hooks.at("Creating archive", [&] {
            // Looks at the work folder just before archiving, to prove that there were copies to
            // remove; an empty temporary folder at the end would otherwise show little.
            collected = fs::exists(temporary.path() / archiveName() / "UsersLogs/alice/Quillmark/app.log");
        });

        EXPECT_EQ(run({installedPath(), c.into.string()}), 1);

        EXPECT_TRUE(collected);
        EXPECT_EQ(lines(), (std::vector<std::string>{"Collecting users logs", "Collecting system information",
                                                     "Collecting databases", "Creating archive", c.failure}));
        EXPECT_EQ(namesIn(destination.path()), c.left);
        EXPECT_EQ(namesIn(temporary.path()), std::set<std::string>{});
    }
}

TEST_F(LogCollectorTest, AWorkFolderPlantedByAnotherUserIsRefusedAndLeftUntouched) {
    SKIP_UNLESS_ROOT();
    plantInstallation();
    const fs::path work = temporary.path() / archiveName();
    const fs::path elsewhere = temporary.path() / "elsewhere";
    // Each case plants the exact name the run will choose for its work folder, which works because
    // the clock stands still.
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

        // The removal of leftovers meets the planted name first and passes over it in each case:
        // O_NOFOLLOW fails on the link, alice's folder has another owner, and 01777 & 077 is 077,
        // not 0. It is then the making of the work folder that refuses it.
        EXPECT_EQ(run({installedPath(), destination.path().string()}), 1);

        EXPECT_EQ(lines(), std::vector<std::string>{"Unable to collect and save logs. Reason: " + c.reason});
        EXPECT_EQ(namesIn(destination.path()), std::set<std::string>{});
        // For the link the folder it points to is examined, since that is where a followed link
        // would have put the copies.
        const fs::path planted = fs::is_symlink(work) ? elsewhere : work;
        EXPECT_EQ(namesIn(planted), std::set<std::string>{});
        // remove takes the link and not its target, deletes a folder only when it is empty, and
        // returns false for a name that does not exist, as the second call does in the last two
        // cases.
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
    // A hard link is a regular file to lstat, so the refusal comes from the rights of the file
    // instead: it stays root's with mode 0640, and opened as alice it gives Permission denied.
    fs::create_hard_link(secret, aliceLogs / "Quillmark/hardlinked.log");
    fs::create_symlink(defaults, aliceLogs / "DiagnosticReports/defaults.ips");
    // The symbolic links are given to alice as if she had made them. The hard link is not, because
    // it shares its owner with the secret and a change would let her read it.
    ASSERT_EQ(::lchown((aliceLogs / "Quillmark/keychain.log").c_str(), kAlice, kAlice), 0);
    ASSERT_EQ(::lchown((aliceLogs / "DiagnosticReports/defaults.ips").c_str(), kAlice, kAlice), 0);
    // Another user's whole logs folder is a link to the system's.
    fs::create_directories(root.path() / "Users/carol/Library");
    // The target, the system's logs, is collected under the host's name anyway; under carol's name
    // it must not appear.
    fs::create_directory_symlink(root.path() / "Library/Logs", root.path() / "Users/carol/Library/Logs");
    chownTree(root.path() / "Users/carol", kCarol);
    accounts.push_back({"carol", {kCarol, kCarol}, "/Users/carol"});
    // Must outlive the run. If the collector kept this group while acting as alice, the group bit
    // in 0640 would open the secret for her.
    const ScopedRootSupplementaryGroup rootGroup;

    ASSERT_EQ(run({installedPath(), destination.path().string()}), 0) << hooks.str();

    const auto entries = test::readZipArchive(destination / (archiveName() + ".zip"));
    for (const auto& [name, entry] : entries) {
        // The log is among the entries, so a marker quoted in a failure line would be found as
        // well.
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
    // Each line is looked for on its own, since the log also holds other failures, such as the
    // store that was not planted, and the order is not the point here.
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
    // The separate process goes by its own clock, so the name can be checked by its two ends
    // alone.
    EXPECT_TRUE(archives.begin()->starts_with("Quillmark-") && archives.begin()->ends_with(".zip"));
    EXPECT_EQ(namesIn(temporary.path()), std::set<std::string>{});
    // No tool to list the applications here: its file is empty and no line says so.
    const auto entries = test::readZipArchive(destination / *archives.begin());
    EXPECT_EQ(entries.at("SystemInfo/InstalledApps.txt").contents, "");
    EXPECT_EQ(entries.at("LogCollector.log").contents.find("installed apps"), std::string::npos);
}

// The archive a user gets in his own folder is his (he can open and send it,
// no one else can read it) and holds only what he could read himself; root's
// archive in a folder of root's keeps everything.
TEST_F(LogCollectorTest, AnArchiveInAUsersFolderIsHisAloneAndHoldsOnlyWhatHeCouldReadHimself) {
    SKIP_UNLESS_ROOT();
    plantInstallation();
    const std::string bobsSecret = "bob-private-marker-41d0";
    const std::string carolsSecret = "carol-private-marker-9e3a";
    const fs::path bob = root.path() / "Users/bob";
    writeText(bob / "Library/Logs/Quillmark/private.log", bobsSecret);
    chownTree(bob, kBob);
    // Closes the home itself: a reader other than bob or root cannot get past it, so the log has
    // one line for the whole of bob and need not name his files.
    fs::permissions(bob, fs::perms(0700));
    const fs::path carolsLogs = root.path() / "Users/carol/Library/Logs";
    writeText(carolsLogs / "Quillmark/public.log", "carol's public log");
    writeText(carolsLogs / "Quillmark/private.log", carolsSecret);
    writeText(carolsLogs / "DiagnosticReports/open.ips", "carol's crash");
    writeText(carolsLogs / "DiagnosticReports/Private/hidden.ips", carolsSecret);
    chownTree(root.path() / "Users/carol", kCarol);
    // Carol is closed in part: one log by its own mode and one reports folder by the folder's,
    // beside items that stay readable. The run for alice has to take the readable ones and name
    // the others.
    fs::permissions(carolsLogs / "Quillmark/private.log", fs::perms(0600));
    fs::permissions(carolsLogs / "DiagnosticReports/Private", fs::perms(0700));
    accounts.push_back({"carol", {kCarol, kCarol}, "/Users/carol"});
    const fs::path alicesDesktop = root.path() / "Users/alice/Desktop";
    fs::create_directory(alicesDesktop);
    chownTree(alicesDesktop, kAlice);
    fs::permissions(alicesDesktop, fs::perms(0700));
    const std::string stamp = QMTimeFormatter(clock).getCurrentTimestamp() + " [ERROR] ";
    const std::string carolsPath = systemPath("/Users/carol/Library/Logs");
    const std::string host = "UsersLogs/" + OSHelper::getComputerHostname();
    const std::set<std::string> everyonesOwn = {
        "UsersLogs/alice/Quillmark/app.log",    "UsersLogs/alice/CrashDumps/a.ips",
        "UsersLogs/carol/Quillmark/public.log", "UsersLogs/carol/CrashDumps/open.ips",
        host + "/Quillmark/agent.log",          host + "/CrashDumps/sys.ips",
        "Databases/QuillmarkStorage.db"};
    const std::set<std::string> private_ = {
        "UsersLogs/bob/Quillmark/bob.log", "UsersLogs/bob/Quillmark/private.log",
        "UsersLogs/carol/Quillmark/private.log", "UsersLogs/carol/CrashDumps/hidden.ips"};
    // The owner of the folder decides: 0 means no receiver and nothing held back; 4242 makes alice
    // the receiver, and items she could not open herself are left out with a line in the log.
    const struct Case {
        const char* name;
        fs::path folder;
        uid_t owner;
        bool privateKept;
        std::vector<std::string> lines;
    } cases[] = {
        {"root's own folder", destination.path(), 0, true, {}},
        {"a user's desktop",
         alicesDesktop,
         kAlice,
         false,
         {stamp + "Unable to collect logs for bob. Error Permission denied: " + systemPath("/Users/bob"),
          stamp + "Unable to collect crash dumps for carol. Error Permission denied: " + carolsPath +
              "/DiagnosticReports/Private",
          stamp + "Unable to collect Quillmark logs for user carol. Error Permission denied: " + carolsPath +
              "/Quillmark/private.log"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);

        ASSERT_EQ(run({installedPath(), c.folder.string()}), 0) << hooks.str();

        const fs::path archive = c.folder / (archiveName() + ".zip");
        struct stat info {};
        ASSERT_EQ(::lstat(archive.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(info.st_uid, c.owner);
        // Comparing the group with c.owner works because each test user has the same number for
        // both ids.
        EXPECT_EQ(info.st_gid, c.owner);
        EXPECT_EQ(namesIn(temporary.path()), std::set<std::string>{});
        const auto entries = test::readZipArchive(archive);
        for (const auto& name : everyonesOwn) EXPECT_TRUE(entries.contains(name)) << name;
        // One set serves both cases: the names must be there when privateKept is true and absent
        // when it is false.
        for (const auto& name : private_) EXPECT_EQ(entries.contains(name), c.privateKept) << name;
        if (c.privateKept) continue;
        EXPECT_FALSE(entries.contains("UsersLogs/bob/"));
        for (const auto& [name, entry] : entries) {
            // The name hidden.ips is searched for like a secret: the log may name the closed
            // folder Private but not what lies in it.
            for (const auto& marker : {bobsSecret, carolsSecret, std::string("hidden.ips")})
                EXPECT_EQ(entry.contents.find(marker), std::string::npos) << marker << " in " << name;
        }
        const std::string log = entries.at("LogCollector.log").contents;
        for (const auto& line : c.lines)
            EXPECT_NE(log.find(line + "\n"), std::string::npos) << line << "\nnot in\n" << log;
    }
}

// The user may swap his desktop for a link to a folder of root's at any step
// of a run: root writes into the folder it checked, wherever that now is, or
// nowhere.
TEST_F(LogCollectorTest, ADesktopSwappedForALinkAtAnyStepNeverMakesRootWriteOutsideTheRealFolder) {
    SKIP_UNLESS_ROOT();
    plantInstallation();
    const fs::path desktopPath = root.path() / "Users/alice/Desktop";
    const fs::path moved = root.path() / "Users/alice/Desktop-moved";
    const fs::path vault = root.path() / "private/vault";
    writeText(vault / "keep", "root's own");
    // Mode 0700 does not stop root, so an archive sent through the link would land here and show
    // up beside keep.
    fs::permissions(vault, fs::perms(0700));
    desktop = desktopPath.string();
    // Rename and link together are what alice can do in her own home. The folder the program has
    // open is the renamed one, and the old path now leads to the vault.
    const auto swap = [&] {
        fs::rename(desktopPath, moved);
        fs::create_directory_symlink(vault, desktopPath);
        EXPECT_EQ(::lchown(desktopPath.c_str(), kAlice, kAlice), 0);
    };
    // The empty step swaps before the program starts, so the destination is a link when it is
    // opened and the run is refused. At the four others it is already open.
    for (const std::string step : {"", "Collecting users logs", "Collecting system information",
                                   "Collecting databases", "Creating archive"}) {
        SCOPED_TRACE(step.empty() ? "before the run" : step);
        fs::create_directory(desktopPath);
        chownTree(desktopPath, kAlice);
        if (step.empty())
            swap();
        else
            hooks.at(step, swap);

        const int status = run({installedPath()});

        EXPECT_EQ(namesIn(vault), std::set<std::string>{"keep"});
        EXPECT_EQ(namesIn(temporary.path()), std::set<std::string>{});
        if (step.empty()) {
            EXPECT_EQ(status, 1);
            EXPECT_EQ(lines(), std::vector<std::string>{"This is not a directory or does not exist file://" +
                                                        desktopPath.string()});
            EXPECT_EQ(namesIn(moved), std::set<std::string>{});
        } else {
            EXPECT_EQ(status, 0) << hooks.str();
            // Found under the new name, because the archive was created through the descriptor and
            // not through the path.
            EXPECT_EQ(namesIn(moved), std::set<std::string>{archiveName() + ".zip"});
            struct stat info {};
            EXPECT_EQ(::lstat((moved / (archiveName() + ".zip")).c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, kAlice);
        }
        // Removes the link and leaves the vault alone; both names must be free for the next step
        // to make a new desktop.
        fs::remove(desktopPath);
        fs::remove_all(moved);
    }
}

// A link on the way to a destination is followed only where root alone could
// have made it, as the system's own links are; a user's is not, and ".." goes
// back along the folders opened.
TEST_F(LogCollectorTest, ALinkOnTheWayIsFollowedOnlyWhereRootAloneCouldHaveMadeIt) {
    SKIP_UNLESS_ROOT();
    const fs::path place = root.path() / "place";
    const fs::path out = place / "real/out";
    fs::create_directories(out);
    // Set explicitly, so that others cannot write in place and a link in it counts as root's
    // whatever the umask.
    fs::permissions(place, fs::perms(0755));
    fs::create_directory_symlink("real", place / "roots-link");
    fs::create_directories(place / "users");
    fs::create_directory_symlink(place / "real", place / "users/alices-link");
    chownTree(place / "users", kAlice);
    // A folder of root's with root's link in it, inside the user's folder:
    // the user may have moved it there from anywhere he can write in.
    fs::create_directories(place / "users/roots-folder");
    // From users/roots-folder two steps up lead to place, and from there to real. Made after
    // chownTree, folder and link stay root's; the case is refused because of the user's folder
    // above them.
    fs::create_directory_symlink("../../real", place / "users/roots-folder/roots-link");
    const struct Case {
        const char* name;
        std::string argument;
        bool followed;
    } cases[] = {
        {"a relative link in a folder of root's alone", (place / "roots-link/out").string(), true},
        {"back along the folders opened", (place / "real/out/../out").string(), true},
        {"a link in a user's folder", (place / "users/alices-link/out").string(), false},
        {"root's link in a folder of root's that a user's folder holds",
         (place / "users/roots-folder/roots-link/out").string(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);

        const int status = run({installedPath(), c.argument});

        EXPECT_EQ(status, c.followed ? 0 : 1) << hooks.str();
        EXPECT_EQ(namesIn(out),
                  c.followed ? std::set<std::string>{archiveName() + ".zip"} : std::set<std::string>{});
        if (!c.followed) {
            EXPECT_EQ(lines(), std::vector<std::string>{"This is not a directory or does not exist file://" +
                                                        c.argument});
        }
        // The clock stands still, so an archive left here would make the next followed case fail
        // with its name taken.
        for (const auto& name : namesIn(out)) fs::remove(out / name);
    }
}

// A user's 2 GiB log, all of it a hole but its first and last lines: its
// copy keeps the newest 64 MiB, and only its data takes room in the work
// folder.
TEST_F(LogCollectorTest, ASparseLogOfTwoGiBCostsTheWorkFolderNoMoreThanTheCap) {
    SKIP_UNLESS_ROOT();
    plantInstallation();
    constexpr off_t kSize = off_t{2} << 30;
    const fs::path huge = root.path() / "Users/alice/Library/Logs/Quillmark/huge.log";
    {
        const UniqueFd file(::open(huge.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        ASSERT_TRUE(file);
        // Two writes of 12 bytes, one at 0 and one ending exactly at kSize; the range between is
        // never written and takes no room on a file system that supports holes.
        ASSERT_EQ(::pwrite(file.get(), "oldest line\n", 12, 0), 12);
        ASSERT_EQ(::pwrite(file.get(), "newest line\n", 12, kSize - 12), 12);
    }
    chownTree(huge, kAlice);
    struct stat copy {};
    const fs::path copied = temporary.path() / archiveName() / "UsersLogs/alice/Quillmark/huge.log";
    // The copy must be measured in mid-run, as the work folder is gone afterwards. When this line
    // is printed the users' logs have already been copied.
    hooks.at("Collecting system information", [&] { EXPECT_EQ(::stat(copied.c_str(), &copy), 0); });

    ASSERT_EQ(run({installedPath(), destination.path().string()}), 0) << hooks.str();

    const auto cap = static_cast<off_t>(CollectorLimits{}.fileBytes);
    // 64 << 20 is 67108864. The copy thus starts at byte 2147483648 - 67108864 = 2080374784, far
    // past the oldest line, and ends with the newest.
    EXPECT_EQ(cap, off_t{64} << 20);
    EXPECT_EQ(copy.st_size, cap);
    // st_blocks counts units of 512 bytes. The copy is 64 MiB long but must take less than 1 MiB
    // on disk.
    EXPECT_LT(copy.st_blocks * 512, 1 << 20) << "the holes were written out";
    const fs::path archive = destination.path() / (archiveName() + ".zip");
    EXPECT_LT(fs::file_size(archive), 1u << 20);
    const auto entries = test::readZipArchive(archive);
    const std::string& log = entries.at("UsersLogs/alice/Quillmark/huge.log").contents;
    EXPECT_EQ(static_cast<off_t>(log.size()), cap);
    EXPECT_TRUE(log.ends_with("newest line\n"));
    EXPECT_EQ(log.find("oldest"), std::string::npos);
    const std::string line = QMTimeFormatter(clock).getCurrentTimestamp() +
                             " [ERROR] Collected only the last 67108864 of the 2147483648 bytes of " +
                             systemPath("/Users/alice/Library/Logs/Quillmark/huge.log") + "\n";
    EXPECT_NE(entries.at("LogCollector.log").contents.find(line), std::string::npos);
}

// What one collection copies is bounded whatever the logs folders hold: each
// file to its newest bytes, folders to a depth, all the copies together and
// the log of failures, each cut told in the log.
TEST_F(LogCollectorTest, EveryCopyIsBoundedAndEachCutIsALineOfTheLog) {
    // Works on the system's logs alone, with no accounts in the fixture, so no other identity is
    // needed and the test runs without root.
    const fs::path logs = root.path() / "Library/Logs/Quillmark";
    const std::string from = systemPath("/Library/Logs/Quillmark");
    const std::string hostName = OSHelper::getComputerHostname();
    const std::string copies = "UsersLogs/" + hostName + "/Quillmark/";
    const std::string failed = "Unable to collect Quillmark logs for user " + hostName + ". Error ";
    std::string digits;
    for (int i = 0; i < 25; ++i) digits += "0123456789";
    // 100 bytes: the given letter and 99 digits. The letter names the file and is lost when the
    // start is cut.
    const auto hundred = [&](char first) { return first + digits.substr(1, 99); };
    // long.log has 250 bytes and a limit of 100, so bytes 150 to 249 remain. With depth 2, deep is
    // level 1 and deep/1 level 2, so deep/1/2 is left out. In the last case 10 are charged for an
    // entry besides its bytes: a.log and b.log cost 110 each, c.log 10 and the 10 bytes it keeps,
    // 240 in all; the other 10 match the charge for one more entry. Nothing remains for d.log.
    const struct Case {
        const char* name;
        CollectorLimits limits;
        std::map<std::string, std::string> files;
        std::map<std::string, std::string> copied;
        std::vector<std::string> lines;
    } cases[] = {
        {"a file longer than its limit keeps its newest bytes",
         CollectorLimits{.fileBytes = 100},
         {{"long.log", digits}, {"short.log", "short"}},
         {{"long.log", digits.substr(150)}, {"short.log", "short"}},
         {"Collected only the last 100 of the 250 bytes of " + from + "/long.log"}},
        {"folders deeper than the limit are left out",
         CollectorLimits{.depth = 2},
         {{"deep/1/one.log", "1"}, {"deep/1/2/two.log", "2"}},
         {{"deep/", ""}, {"deep/1/", ""}, {"deep/1/one.log", "1"}},
         {failed + "Not collected, nested too deep: " + from + "/deep/1/2"}},
        {"all the copies share the total",
         CollectorLimits{.totalBytes = 250, .entryBytes = 10},
         {{"a.log", hundred('a')}, {"b.log", hundred('b')}, {"c.log", hundred('c')}, {"d.log", hundred('d')}},
         {{"a.log", hundred('a')}, {"b.log", hundred('b')}, {"c.log", hundred('c').substr(90)}},
         {"Collected only the last 10 of the 100 bytes of " + from + "/c.log",
          failed + "Not collected, the collection reached its limit: " + from + "/d.log"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(logs);
        for (const auto& [name, contents] : c.files) writeText(logs / name, contents);
        limits = c.limits;

        ASSERT_EQ(run({installedPath(), destination.path().string()}), 0) << hooks.str();

        const fs::path archive = destination.path() / (archiveName() + ".zip");
        const auto entries = test::readZipArchive(archive);
        std::map<std::string, std::string> copied;
        // Leaves the collected folder's own entry out and strips the prefix; subfolders stay, with
        // a trailing slash and no contents, which is why the expectation lists "deep/" with an
        // empty text.
        for (const auto& [name, entry] : entries)
            if (name.starts_with(copies) && name != copies)
                copied[name.substr(copies.size())] = entry.contents;
        EXPECT_EQ(copied, c.copied);
        const std::string stamp = QMTimeFormatter(clock).getCurrentTimestamp() + " [ERROR] ";
        const std::string log = entries.at("LogCollector.log").contents;
        for (const auto& line : c.lines)
            EXPECT_NE(log.find(stamp + line + "\n"), std::string::npos) << line << "\nnot in\n" << log;
        fs::remove(archive);
    }

    // Failures without end: the log stops at its limit with one line saying so.
    fs::remove_all(logs);
    fs::create_directories(logs);
    // Each link is refused with a failure line of its own, and 50 such lines far exceed 1000
    // bytes.
    for (int i = 0; i < 50; ++i) fs::create_symlink("/etc/hostname", logs / ("link-" + std::to_string(i)));
    limits = CollectorLimits{.logBytes = 1000};
    ASSERT_EQ(run({installedPath(), destination.path().string()}), 0) << hooks.str();
    const std::string log =
        test::readZipArchive(destination.path() / (archiveName() + ".zip")).at("LogCollector.log").contents;
    const std::string last =
        QMTimeFormatter(clock).getCurrentTimestamp() + " [ERROR] Later failures are left out of this log\n";
    // The closing line may go past the limit, so the bound is 1000 bytes plus that line.
    EXPECT_LE(log.size(), 1000 + last.size());
    EXPECT_TRUE(log.ends_with(last)) << log;
    EXPECT_NE(log.find("link-0"), std::string::npos);
}

// Makes `levels` folders, each inside the one before, all named `name`, in
// the folder at `top`, and returns the deepest open: their path is longer
// than any one path may be.
UniqueFd makeNestedFolders(const fs::path& top, const std::string& name, std::size_t levels) {
    fs::create_directories(top);
    UniqueFd folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Each level is made and opened relative to the one above, since 31 names of 255 bytes with
    // their slashes make 7936 bytes, more than Linux takes in one path (4096).
    for (std::size_t level = 0; folder && level < levels; ++level) {
        if (::mkdirat(folder.get(), name.c_str(), 0755) != 0) return UniqueFd();
        // The child is opened while folder still holds the parent; the assignment then replaces
        // it. If the open fails, the loop stops and the caller gets an empty descriptor.
        folder = UniqueFd(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    return folder;
}

void makeEmptyFileAt(int folder, const std::string& name) {
    const UniqueFd file(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    EXPECT_TRUE(file) << name;
}

// The search for crash reports kept the path of every item it walked: 65,536
// empty files under 31 folders of 255-byte names cost root's collector
// 792 MiB. It holds the names of the reports it found and of the folders on
// their way, each folder once, and never more than its bound.
TEST_F(LogCollectorTest, TheCrashReportSearchHoldsTheReportsNamesNotEveryPathItWalks) {
    constexpr std::size_t kLevels = 31;
    // A name of the longest kind with what holding it costs besides.
    constexpr std::size_t kNameCost = NAME_MAX + 64;
    const std::string folderName(NAME_MAX, 'f');
    const fs::path reportsFolder = root.path() / "Library/Logs/DiagnosticReports";
    std::string deepPath;
    for (std::size_t level = 0; level < kLevels; ++level) deepPath += folderName + "/";
    const auto longReportName = [](std::size_t number) {
        const std::string digits = std::to_string(number);
        // Fills the name up to NAME_MAX: for 999 that is 255 - 4 - 3 = 248 letters, the 3 digits
        // and ".ips". The digits keep the names apart.
        return std::string(NAME_MAX - 4 - digits.size(), 'r') + digits + ".ips";
    };
    // A name is counted as 255 + 64 = 319 bytes. The first case may hold 64 of them, 20416 bytes,
    // although more than 4096 files are walked; the second 2062, or 657778 bytes. In the third the
    // bound is 96 names, 30624 bytes, where 1000 reports at 319 each come to 319000, so the search
    // has to be cut.
    const struct Case {
        const char* name;
        std::size_t otherFiles;
        std::size_t reports;
        std::size_t walkBytes;
        std::size_t heldAtMost;
    } cases[] = {
        {"thousands of files that are no reports, deep down", 4096, 1, CollectorLimits{}.walkBytes,
         (2 * kLevels + 2) * kNameCost},
        {"reports of the longest names, deep down", 0, 1000, CollectorLimits{}.walkBytes,
         (2 * kLevels + 2 * 1000) * kNameCost},
        {"more reports than the search may hold", 0, 1000, 96 * kNameCost, 96 * kNameCost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(reportsFolder);
        {
            // Kept open for the planting below, as the deepest folder cannot be named by a path,
            // and closed before the search starts.
            const UniqueFd deepest = makeNestedFolders(reportsFolder, folderName, kLevels);
            ASSERT_TRUE(deepest);
            for (std::size_t file = 0; file < c.otherFiles; ++file)
                makeEmptyFileAt(deepest.get(), "file-" + std::to_string(file));
            for (std::size_t report = 0; report < c.reports; ++report)
                makeEmptyFileAt(deepest.get(), longReportName(report));
        }
        limits = CollectorLimits{.walkBytes = c.walkBytes};
        // A second account whose home is the system's own folder: the
        // searches of one collection share the bound.
        const std::vector<CollectorAccount> twin = {{"twin", {0, 0}, "/"}};
        CollectorCollaborators collaborators{clock, [&] { return twin; }};
        collaborators.limits = limits;
        // Asked directly instead of through run(), because the held sizes can be read only from
        // the search's result.
        Collector collector(output, collaborators);

        const auto found = collector.crashReports(collector.usersLogsFolders());

        std::size_t held = 0;
        std::size_t reportsFound = 0;
        for (const auto& [account, reports] : found) {
            SCOPED_TRACE(account);
            // The peak of each search is checked here; what the searches still hold at the end is
            // added up and checked against the shared bound after the loop.
            EXPECT_LE(reports.mostHeldBytes(), c.heldAtMost);
            held += reports.heldBytes();
            reportsFound += reports.size();
            std::set<std::string> paths;
            for (std::size_t index = 0; index < reports.size(); ++index)
                paths.insert(reports.relativePath(index));
            EXPECT_EQ(paths.size(), reports.size());
            for (const auto& path : paths) {
                ASSERT_TRUE(path.starts_with(deepPath)) << path;
                EXPECT_TRUE(path.substr(deepPath.size()).starts_with(std::string(10, 'r'))) << path;
            }
        }
        EXPECT_LE(held, c.walkBytes);
        // Both accounts lead to the same folder, so each report is found twice. When the search is
        // cut, the two together find some reports but fewer than one account alone would have.
        if (c.walkBytes == CollectorLimits{}.walkBytes) {
            EXPECT_EQ(found.size(), 2u);
            EXPECT_EQ(reportsFound, 2 * c.reports);
        } else {
            EXPECT_GT(reportsFound, 0u);
            EXPECT_LT(reportsFound, c.reports);
        }
        // A search cut at its bound says so in the collection's log, as every
        // copy cut at its limit does.
        const bool cut = c.walkBytes != CollectorLimits{}.walkBytes;
        // The log must name the folder exactly when the search was cut, so a line in the uncut
        // cases fails too.
        EXPECT_EQ(collector.log().find("Not collected, the collection reached its limit: " +
                                       (reportsFolder).string()) != std::string::npos,
                  cut)
            << collector.log();
    }

    // What was found is what the collection copies.
    limits = CollectorLimits{};
    ASSERT_EQ(run({installedPath(), destination.path().string()}), 0) << hooks.str();
    const auto entries = test::readZipArchive(destination.path() / (archiveName() + ".zip"));
    // Report 999 lies under a path too long to open in one piece, and it arrives directly in
    // CrashDumps.
    EXPECT_EQ(
        entries.count("UsersLogs/" + OSHelper::getComputerHostname() + "/CrashDumps/" + longReportName(999)),
        1u);
}

// A second collection while one runs is refused at once, from the agent or
// by hand alike: two runs of one second would share one work folder.
TEST_F(LogCollectorTest, ASecondCollectionWhileOneRunsIsRefusedAtOnceAndMakesNothing) {
    const fs::path other = destination.path() / "other";
    fs::create_directory(other);
    std::ostringstream second;
    int secondStatus = -1;
    // Starts the second program inside the first one's print statement, so the first surely holds
    // the lock. Both share one process and thread; the lock has to refuse even then.
    hooks.at("Collecting system information", [&] {
        // Its own output stream keeps the second run's lines away from the hooks and from lines().
        const LogCollectorContext context{second, [] { return std::optional<std::string>("root"); },
                                          [] { return std::optional<std::string>(); }};
        secondStatus = runLogCollector({installedPath(), other.string()}, context);
    });

    ASSERT_EQ(run({installedPath(), destination.path().string()}), 0) << hooks.str();

    // The refusal comes before leftovers are removed; otherwise the second run would take the
    // first one's work folder, which has the name, owner and mode of a leftover.
    EXPECT_EQ(secondStatus, 1);
    EXPECT_EQ(second.str(), "Unable to collect and save logs. Reason: Another log collection is running\n");
    EXPECT_EQ(namesIn(other), std::set<std::string>{});
    EXPECT_EQ(namesIn(destination.path()), (std::set<std::string>{"other", archiveName() + ".zip"}));
    EXPECT_EQ(namesIn(temporary.path()), std::set<std::string>{});

    // Once it has ended, the next one runs.
    EXPECT_EQ(run({installedPath(), other.string()}), 0) << hooks.str();
    EXPECT_EQ(namesIn(other), std::set<std::string>{archiveName() + ".zip"});
}

// A collection killed on its way left its work folder (root's copies of
// everyone's logs) and its partial archive for ever. The next one removes
// them, and nothing that merely looks like them: what a user placed, a link,
// a name of another shape, a folder others may enter, a second link to a file.
TEST_F(LogCollectorTest, TheNextCollectionRemovesAKilledOnesLeftoversAndNoLookAlike) {
    SKIP_UNLESS_ROOT();
    plantInstallation();
    const fs::path elsewhere = root.path() / "elsewhere";
    writeText(elsewhere / "kept.txt", "root's file elsewhere");
    // Owner, mode and kind are those of a partial archive, so the hard link made from this file
    // further down differs in its link count alone, 2 instead of 1.
    fs::permissions(elsewhere / "kept.txt", fs::perms(0600));
    const auto plantFolder = [&](const fs::path& path, uid_t owner, fs::perms mode) {
        writeText(path / "UsersLogs/alice/app.log", "a copy");
        chownTree(path, owner);
        fs::permissions(path, mode);
    };
    const auto plantFile = [&](const fs::path& path, uid_t owner) {
        writeText(path, "PK partial");
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
        fs::permissions(path, fs::perms(0600));
    };
    // Left by the killed run.
    plantFolder(temporary.path() / "Quillmark-2026-01-02_03-04-05", 0, fs::perms(0700));
    // A temporary archive name takes six letters or digits after the prefix, as the look-alikes
    // with seven and with an underscore show.
    plantFile(destination.path() / ".archive-Ab12Cd", 0);
    // Look-alikes.
    plantFolder(temporary.path() / "Quillmark-2026-01-02_03-04-06", kAlice, fs::perms(0700));
    plantFolder(temporary.path() / "Quillmark-2026-01-02_03-04-07", 0, fs::perms(0755));
    plantFolder(temporary.path() / "Quillmark-2026-01-02 03-04-08", 0, fs::perms(0700));
    plantFolder(temporary.path() / "Quillmark-notes", 0, fs::perms(0700));
    // O_NOFOLLOW makes the open fail, so neither the link nor the folder behind it is touched.
    fs::create_directory_symlink(elsewhere, temporary.path() / "Quillmark-2026-01-02_03-04-09");
    plantFile(destination.path() / ".archive-Xy34Zw", kAlice);
    plantFile(destination.path() / ".archive-Ab12Cd7", 0);
    plantFile(destination.path() / ".archive-Ab_2Cd", 0);
    fs::create_symlink(elsewhere / "kept.txt", destination.path() / ".archive-Ln56Kq");
    fs::create_hard_link(elsewhere / "kept.txt", destination.path() / ".archive-Hd78Rt");
    // The expected result is what was there before, less the one leftover and plus the new
    // archive, so each look-alike is checked without being listed again.
    const auto temporaryBefore = namesIn(temporary.path());
    const auto destinationBefore = namesIn(destination.path());

    ASSERT_EQ(run({installedPath(), destination.path().string()}), 0) << hooks.str();

    auto temporaryLeft = temporaryBefore;
    temporaryLeft.erase("Quillmark-2026-01-02_03-04-05");
    EXPECT_EQ(namesIn(temporary.path()), temporaryLeft);
    auto destinationLeft = destinationBefore;
    destinationLeft.erase(".archive-Ab12Cd");
    destinationLeft.insert(archiveName() + ".zip");
    EXPECT_EQ(namesIn(destination.path()), destinationLeft);
    EXPECT_EQ(namesIn(elsewhere), std::set<std::string>{"kept.txt"});
    // The names are still there by the check above; this one shows that the trees were not emptied
    // either.
    for (const auto& folder : {"Quillmark-2026-01-02_03-04-06", "Quillmark-2026-01-02_03-04-07"})
        EXPECT_TRUE(fs::exists(temporary.path() / folder / "UsersLogs/alice/app.log")) << folder;
}

// The installed program killed while it collects, as a signal ends it: the
// next run of it removes the work folder the first left.
TEST_F(LogCollectorTest, AKilledProgramsWorkFolderIsRemovedByTheNextRun) {
    SKIP_UNLESS_ROOT();
    plantInstallation();
    fs::create_directories(fs::path(installedPath()).parent_path());
    fs::copy_file(QM_LOG_COLLECTOR_PROGRAM, installedPath());
    // The tool that lists the applications waits until the test lets it go:
    // the run is caught with its work folder filled.
    const fs::path gate = root.path() / "gate";
    // Opening a FIFO for reading blocks until someone opens it for writing, so the tool stands
    // still without any timing in the test.
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    // First leaves a marker that it has started, then waits at the gate. writeText keeps the
    // file's mode, so the script stays executable.
    writeText(root.path() / "usr/sbin/system_profiler", "#!/bin/sh\n: > '" +
                                                            (root.path() / "profiler-started").string() +
                                                            "'\nread line < '" + gate.string() + "'\n");

    Subprocess killed =
        Subprocess::spawn(installedPath(), {destination.path().string()}, Subprocess::Output::captured);
    // Once the marker exists, the program has copied the users' logs and made SystemInfo, and it
    // is waiting for the tool's output.
    ASSERT_TRUE(
        test::waitInFolder(root.path(), [&] { return fs::exists(root.path() / "profiler-started"); }));
    // Named after the program's own clock.
    const auto working = namesIn(temporary.path());
    ASSERT_EQ(working.size(), 1u);
    const fs::path work = temporary.path() / *working.begin();
    EXPECT_FALSE(fs::is_empty(work));
    ::kill(killed.pid(), SIGKILL);
    killed.waitUntilExit();
    // The tool ends once its reader goes.
    { std::ofstream(gate) << "\n"; }
    // SIGKILL lets no destructor run, so WorkFolderRemoval did not take the folder away.
    ASSERT_TRUE(fs::exists(work));
    // A tool that ends by itself, or the next run would wait for the gate as well.
    writeText(root.path() / "usr/sbin/system_profiler", "#!/bin/sh\necho \"Applications: $1\"\n");

    Subprocess next =
        Subprocess::spawn(installedPath(), {destination.path().string()}, Subprocess::Output::captured);
    EXPECT_EQ(
        next.readOutputToEnd(),
        "Collecting users logs\nCollecting system information\nCollecting databases\nCreating archive\n");
    EXPECT_EQ(next.waitUntilExit(), 0);
    EXPECT_EQ(namesIn(temporary.path()), std::set<std::string>{});
    const auto archives = namesIn(destination.path());
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_TRUE(archives.begin()->ends_with(".zip"));
}

}  // namespace collector_program_tests
}  // namespace qm::logcollector
