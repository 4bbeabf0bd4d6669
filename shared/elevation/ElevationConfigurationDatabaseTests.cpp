/*
 * Exercises the SQLite store of the elevation configuration on real files in a temporary folder.
 * The tests write through one ElevationConfigurationDatabase and check the outcome through its own
 * read, through a second store opened on the same path, or through a plain connection that goes
 * around the store. Two sample configurations, different in every table, let a test tell an old, a
 * new and a mixed state apart. The last test adds a second process that reads while this one
 * writes, the two keeping in step through files.
 */
#include "shared/elevation/ElevationConfigurationDatabase.h"
#include "shared/elevation/ElevationUtils.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/identity/InMemoryAccountDirectory.h"
#include "platform/proc/Subprocess.h"
#include "platform/root/SystemPath.h"
#include "platform/security/authorization/AuthorizationEngine.h"
#include "shared/elevation/testing/ElevationConfigurationPrinting.h"
#include "shared/sqlite/QMSQLiteDatabase.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// The order counts: it is compared with the tables in the order they were created, so it has to
// follow the order of the store's CREATE statements.
const std::vector<std::string> kTableNames{"Version",
                                           "Right",
                                           "Rule",
                                           "DelegatesMap",
                                           "SystemPrivateRight",
                                           "RightThatRequireUI",
                                           "QuillmarkRuleDefinition",
                                           "SkippedApplication",
                                           "AllowedApplication"};

// A configuration with a row in every table.
ElevationConfiguration sample() {
    ElevationConfiguration c;
    c.version = 3;
    c.rights = {{0, "system.preferences"}, {1, "system.print.admin"}, {4, "system.sharepoints."}};
    c.rules = {{0, "is-root"}, {1, "is-admin"}, {2, "quillmark-auth"}, {4, "is-lpadmin"}};
    // Every index used from here on must be a key of rights or rules, or the foreign keys would
    // refuse the write. The list {2, 4, 0} is out of ascending order on purpose of the check: a
    // read that sorted by rule index would give {0, 2, 4} and fail.
    c.delegatesMap = {{0, {0, 1, 2}}, {1, {2, 4, 0}}, {4, {1, 0}}};
    c.systemPrivateRights = {4};
    c.rightsThatRequireUI = {0, 1};
    c.quillMarkRuleDefinitions = {{2, R"({"class":"evaluate-mechanisms","shared":true})"}};
    c.skippedApplications = {"/System/Library/CoreServices/AddPrinter.app"};
    c.allowedApplications = {"/usr/libexec/mdmclient", "/Applications/Quillmark.app"};
    return c;
}

// Differs from sample() in every table, so that a mix of the two equals neither.
ElevationConfiguration otherSample() {
    ElevationConfiguration c;
    c.version = 8;
    c.rights = {{0, "com.apple.wifi"}, {2, "system.keychain.modify"}};
    c.rules = {{0, "entitled"}, {3, "quillmark-auth-nonshared"}};
    c.delegatesMap = {{0, {3, 0}}, {2, {0}}};
    c.systemPrivateRights = {2};
    c.rightsThatRequireUI = {0};
    c.quillMarkRuleDefinitions = {{3, R"({"class":"evaluate-mechanisms","shared":false})"}};
    c.skippedApplications = {"/System/Applications/System Settings.app", "/x"};
    c.allowedApplications = {"/System/Library/CoreServices/Setup Assistant.app"};
    return c;
}

// GoogleTest builds a new fixture object for each test, so no test sees another's file. The
// helpers open a connection per call and therefore see committed rows only, even while a store is
// open on the same path.
class ElevationConfigurationDatabaseTest : public ::testing::Test {
  protected:
    // A second connection, as another program would open the file.
    QMSQLiteDatabase other() {
        return QMSQLiteDatabase(path, {QMSQLiteOpenFlagType::readWrite, QMSQLiteOpenFlagType::fullMutex});
    }
    std::int64_t count(const std::string& table) {
        auto db = other();
        // A count yields exactly one row even for an empty table, so the result of step needs no
        // check.
        const auto statement = db.prepare("SELECT count(*) FROM \"" + table + "\";");
        statement->step();
        return statement->getInteger(0);
    }
    // Gives the first column of the first row only: "NULL" stands for a null value and an empty
    // text for no row at all. A query with several rows is thus judged by its first.
    std::string text(const std::string& sql) {
        auto db = other();
        const auto statement = db.prepare(sql);
        return statement->step() ? statement->getText(0).value_or("NULL") : "";
    }

    // Must stay declared before path, whose initializer uses it: members are initialized in the
    // order of their declaration.
    test::TemporaryDirectory folder;
    const std::string path = folder / "ElevationConfigurationStorage.db";
};

// Opening creates the tables but no row in Version. That missing row is what makes read return
// nothing and getJsonVersion fall back to 0.
TEST_F(ElevationConfigurationDatabaseTest, AFreshFileHasTheNineTablesAndNoConfiguration) {
    ElevationConfigurationDatabase database(path);
    EXPECT_EQ(database.read(), std::nullopt);
    EXPECT_EQ(database.getJsonVersion(), 0);

    auto db = other();
    std::vector<std::string> tables;
    // The UNIQUE constraints add entries of type "index" to sqlite_master, which the filter leaves
    // out. Ascending rowid gives the order of creation in this fresh file.
    const auto statement = db.prepare("SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid;");
    while (statement->step()) tables.push_back(*statement->getText(0));
    EXPECT_EQ(tables, kTableNames);
    // "delete" is SQLite's rollback journal mode. Write-ahead logging is recorded in the file
    // itself, so a store that switched to it would show up on this second connection too.
    EXPECT_EQ(text("PRAGMA journal_mode;"), "delete");
    // Opening it again keeps the tables and what they hold.
    database.write(sample(), 1);
    EXPECT_EQ(ElevationConfigurationDatabase(path).read(), sample());
}

TEST_F(ElevationConfigurationDatabaseTest, TheVersionValueIsNotUnique) {
    ElevationConfigurationDatabase database(path);
    // SQLite keeps the text of a CREATE TABLE statement but drops IF NOT EXISTS and the closing
    // semicolon, which is why neither appears in the expected text.
    EXPECT_EQ(text("SELECT sql FROM sqlite_master WHERE name='Version';"),
              "CREATE TABLE \"Version\" (\n    \"name\" TEXT UNIQUE,\n    \"value\" INTEGER\n)");
}

// The authorization plug-in and the uninstaller open the same file with the
// same schema: these texts are what every one of them relies on.
TEST_F(ElevationConfigurationDatabaseTest, EveryTableHasItsColumnsAndConstraints) {
    ElevationConfigurationDatabase database(path);
    // The bodies hold the line breaks and four-space indents of the store's statements, since
    // SQLite keeps them as written: a mere change of layout there fails here. A changed column
    // would reach new files only, because IF NOT EXISTS leaves a table that is already there
    // untouched.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Version", "\"name\" TEXT UNIQUE,\n    \"value\" INTEGER"},
        {"Right", "\"index\" INTEGER UNIQUE,\n    \"name\" TEXT UNIQUE"},
        {"Rule", "\"index\" INTEGER UNIQUE,\n    \"name\" TEXT UNIQUE"},
        {"DelegatesMap",
         "\"rightIndex\" INTEGER,\n    \"ruleIndex\" INTEGER,\n    \"ruleOrder\" INTEGER,\n"
         "    FOREIGN KEY (\"rightIndex\") REFERENCES Right(\"index\") ON DELETE CASCADE,\n"
         "    FOREIGN KEY (\"ruleIndex\") REFERENCES Rule(\"index\") ON DELETE CASCADE,\n"
         "    UNIQUE(\"rightIndex\",\"ruleIndex\")"},
        {"SystemPrivateRight",
         "\"rightIndex\" INTEGER UNIQUE,\n"
         "    FOREIGN KEY (\"rightIndex\") REFERENCES Right(\"index\") ON DELETE CASCADE"},
        {"RightThatRequireUI",
         "\"rightIndex\" INTEGER UNIQUE,\n"
         "    FOREIGN KEY (\"rightIndex\") REFERENCES Right(\"index\") ON DELETE CASCADE"},
        {"QuillmarkRuleDefinition",
         "\"ruleIndex\" INTEGER UNIQUE,\n    \"definition\" TEXT,\n"
         "    FOREIGN KEY (\"ruleIndex\") REFERENCES Rule(\"index\") ON DELETE CASCADE"},
        {"SkippedApplication", "\"path\" TEXT UNIQUE"},
        {"AllowedApplication", "\"path\" TEXT UNIQUE"},
    };
    for (const auto& [table, body] : cases)
        EXPECT_EQ(text("SELECT sql FROM sqlite_master WHERE name='" + table + "';"),
                  "CREATE TABLE \"" + table + "\" (\n    " + body + "\n)")
            << table;
}

TEST_F(ElevationConfigurationDatabaseTest, AWrittenConfigurationReadsBackEqual) {
    ElevationConfigurationDatabase database(path);
    auto quoted = sample();
    // The store binds its values to placeholders, so quotes and SQL inside a name are plain
    // characters. If the text were pasted into the statement, this name would end the literal
    // early.
    quoted.rights[7] = "a'); DROP TABLE \"Right\";--";
    quoted.rules[9] = "it's";
    // Right 7 and rule 9 were added just above because this entry refers to both.
    quoted.delegatesMap[7] = {9};
    quoted.quillMarkRuleDefinitions[9] = R"({"group":"'admin'"})";
    quoted.allowedApplications.insert("/Applications/O'Brien \"Tools\".app");
    auto sameVersions = sample();
    // Matches the json version 5 given below, so the two rows of Version hold the same value.
    sameVersions.version = 5;
    auto empty = ElevationConfiguration{};
    // Any version but 0 will do; with 0 the configuration would read back as none.
    empty.version = 1;

    struct Case {
        const char* name;
        ElevationConfiguration configuration;
        std::int64_t jsonVersion;
    };
    const std::vector<Case> cases{
        {"every table", sample(), 12},
        {"the built-in configuration", makeDefaultElevationConfiguration(), 0},
        {"texts with quotes", quoted, 13},
        {"version equal to the json version", sameVersions, 5},
        {"no collection", empty, 0},
        {"negative indexes",
         [] {
             // Indexes are signed 64-bit integers throughout, so negative ones have to survive the
             // round trip, as does the json version of -3.
             ElevationConfiguration c;
             c.version = 2;
             c.rights = {{-1, "a"}};
             c.rules = {{-5, "b"}};
             c.delegatesMap = {{-1, {-5}}};
             return c;
         }(),
         -3},
    };
    // The cases share one file, so each write also has to clear away what the case before it
    // stored.
    for (const auto& c : cases) {
        database.write(c.configuration, c.jsonVersion);
        EXPECT_EQ(database.read(), c.configuration) << c.name;
        EXPECT_EQ(database.getJsonVersion(), c.jsonVersion) << c.name;
        EXPECT_EQ(ElevationConfigurationDatabase(path).read(), c.configuration) << c.name;
    }
    // Only right -1 of the last case may be left.
    EXPECT_EQ(count("Right"), 1);
}

// An entry whose list was empty wrote no row and so read back missing: the
// stored configuration then differed from the one received, and every
// download of an unchanged configuration looked like a change.
TEST_F(ElevationConfigurationDatabaseTest, ADelegatesEntryWithAnEmptyListReadsBackEqual) {
    ElevationConfigurationDatabase database(path);
    auto onlyEmpty = sample();
    // Rights 1 and 4 have no entry at all, and must not gain an empty one: a missing entry and an
    // empty list are different configurations.
    onlyEmpty.delegatesMap = {{0, {}}};
    auto mixed = sample();
    mixed.rights[2] = "system.print.operator";
    mixed.delegatesMap[2] = {};
    auto everyRight = sample();
    // The loop walks rights and changes delegatesMap, so its iterators stay valid. Each of the
    // three rights is stored as one row with a NULL rule, which a foreign key lets through without
    // looking for a parent.
    for (const auto& [index, name] : everyRight.rights) everyRight.delegatesMap[index] = {};
    const std::pair<const char*, ElevationConfiguration> cases[] = {
        {"the only entry is empty", onlyEmpty},
        {"an empty entry beside lists", mixed},
        {"every right empty", everyRight},
    };
    for (const auto& [name, configuration] : cases) {
        database.write(configuration, 12);
        EXPECT_EQ(database.read(), configuration) << name;
        EXPECT_EQ(ElevationConfigurationDatabase(path).read(), configuration) << name;
    }
    // The empty entry goes with its right like any other row.
    database.write(sample(), 12);
    EXPECT_EQ(database.read(), sample());
}

TEST_F(ElevationConfigurationDatabaseTest, VersionZeroIsWrittenButReadsBackAsNone) {
    ElevationConfigurationDatabase database(path);
    auto configuration = sample();
    configuration.version = 0;
    database.write(configuration, 4);
    EXPECT_EQ(database.read(), std::nullopt);
    EXPECT_EQ(database.getJsonVersion(), 4);
    // The three rights are in the file although read returned nothing: it stops at version 0
    // before it queries the other tables.
    EXPECT_EQ(count("Right"), 3);
}

TEST_F(ElevationConfigurationDatabaseTest, ASecondWriteLeavesNoRowOfTheFirst) {
    ElevationConfigurationDatabase database(path);
    database.write(sample(), 1);
    // Makes sure that the first write filled every table; otherwise the zeros expected below would
    // prove nothing.
    for (const auto& table : kTableNames) EXPECT_GT(count(table), 0) << table;

    ElevationConfiguration second;
    second.version = 9;
    database.write(second, 2);
    for (const auto& table : kTableNames) EXPECT_EQ(count(table), table == "Version" ? 2 : 0) << table;
    EXPECT_EQ(database.read(), second);
    EXPECT_EQ(database.getJsonVersion(), 2);
}

// Every case fails during the inserts, when the old rows are already deleted inside the
// transaction. The exception leaves write before its commit, and the destructor of its Transaction
// rolls the deletes back too.
TEST_F(ElevationConfigurationDatabaseTest, AFailedWriteLeavesThePreviousConfiguration) {
    ElevationConfigurationDatabase database(path);
    database.write(sample(), 6);

    struct Case {
        const char* name;
        ElevationConfiguration configuration;
        std::string error;
    };
    // Each case starts from otherSample and breaks one thing, so whatever a failed write left
    // behind would differ from the sample() stored before.
    const auto changed = [](auto change) {
        auto c = otherSample();
        change(c);
        return c;
    };
    const std::vector<Case> cases{
        {"a delegated right missing from the rights",
         changed([](ElevationConfiguration& c) { c.delegatesMap[5] = {0}; }),
         "FOREIGN KEY constraint failed"},
        {"a delegated rule missing from the rules", changed([](ElevationConfiguration& c) {
             // Rule 3 exists and rule 6 does not, so the first row of the list goes in and the
             // second one fails.
             c.delegatesMap[0] = {3, 6};
         }),
         "FOREIGN KEY constraint failed"},
        {"a private right missing from the rights",
         changed([](ElevationConfiguration& c) { c.systemPrivateRights.insert(9); }),
         "FOREIGN KEY constraint failed"},
        {"a definition of a rule missing from the rules",
         changed([](ElevationConfiguration& c) { c.quillMarkRuleDefinitions[8] = "{}"; }),
         "FOREIGN KEY constraint failed"},
        {"two rights of one name", changed([](ElevationConfiguration& c) { c.rights[5] = "com.apple.wifi"; }),
         "UNIQUE constraint failed: Right.name"},
        {"a rule twice in one right's list", changed([](ElevationConfiguration& c) {
             // The position in the list is not part of the unique key: both rows are right 0 with
             // rule 0, whatever their ruleOrder.
             c.delegatesMap[0] = {0, 0};
         }),
         "UNIQUE constraint failed: DelegatesMap.rightIndex, DelegatesMap.ruleIndex"},
    };
    for (const auto& c : cases) {
        try {
            database.write(c.configuration, 7);
            ADD_FAILURE() << c.name << ": written";
        } catch (const QMSQLiteDatabaseError& error) {
            EXPECT_EQ(error.kind(), QMSQLiteDatabaseError::Kind::execError) << c.name;
            // The text is SQLite's own. For a foreign key it names no table, which is why the
            // case's name goes with every check.
            EXPECT_EQ(error.message(), c.error) << c.name;
        }
        EXPECT_EQ(database.read(), sample()) << c.name;
        // The json version belongs to the same transaction: 6 must stay and 7 must not appear.
        EXPECT_EQ(database.getJsonVersion(), 6) << c.name;
        EXPECT_EQ(ElevationConfigurationDatabase(path).read(), sample()) << c.name;
    }
    // The failed writes left no transaction open.
    database.write(otherSample(), 8);
    EXPECT_EQ(database.read(), otherSample());
}

TEST_F(ElevationConfigurationDatabaseTest, DelegatesRowsInReverseOrderStillRebuildEachList) {
    ElevationConfigurationDatabase database(path);
    auto configuration = sample();
    configuration.rules[5] = "lpadmin-quillmark";
    // Right 1 has the telling list: sorted by rule index it would be {0, 2, 4, 5}, and in the
    // order of the reversed rows {5, 0, 4, 2}. Only sorting by ruleOrder gives {2, 4, 0, 5}.
    configuration.delegatesMap = {{0, {0, 1, 2}}, {1, {2, 4, 0, 5}}, {4, {1, 0}}};
    database.write(configuration, 1);
    {
        auto db = other();
        // The rows are copied aside, deleted and put back in reverse. The temporary table belongs
        // to this connection and goes with it at the end of the block.
        db.exec("CREATE TEMP TABLE Rows AS SELECT * FROM DelegatesMap;");
        db.exec("DELETE FROM DelegatesMap;");
        db.exec("INSERT INTO DelegatesMap SELECT * FROM Rows ORDER BY rightIndex DESC, ruleOrder DESC;");
    }
    // Checks the set-up, not the store: the first row must now be the last position of the highest
    // right, position 1 in the list {1, 0} of right 4.
    EXPECT_EQ(text("SELECT rightIndex || ':' || ruleOrder FROM DelegatesMap;"), "4:1");
    EXPECT_EQ(database.read(), configuration);
}

// Reads share the in-process lock but not the connection's transaction: two
// of them at once used to open a transaction inside the other's, and one
// ending the other's transaction made the later end fail.
TEST_F(ElevationConfigurationDatabaseTest, ConcurrentReadsOnOneConnectionDoNotNestTheirTransactions) {
    // The threads share one store. Its reader lock lets them all in together, and the mutex inside
    // read is what puts their transactions one after the other.
    ElevationConfigurationDatabase database(path);
    database.write(makeDefaultElevationConfiguration(), 1);
    constexpr int kThreads = 4;
    constexpr int kReads = 100;
    std::atomic<int> ready{0};
    // One element per thread, allocated before any thread starts, so the threads need no lock
    // among themselves.
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread's number is captured by value, because the loop goes on changing t while the
        // thread runs.
        threads.emplace_back([&, t] {
            // Start together, so that the reads overlap.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int i = 0; i < kReads && failures[t].empty(); ++i) {
                // An exception that left the thread's function would end the whole test program,
                // so its text is kept and judged after the join.
                try {
                    if (database.read() != makeDefaultElevationConfiguration())
                        failures[t] = "another configuration";
                } catch (const std::exception& error) {
                    failures[t] = error.what();
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<std::string>(kThreads));
    // No transaction was left open either.
    database.write(sample(), 2);
    EXPECT_EQ(ElevationConfigurationDatabase(path).read(), sample());
}

TEST_F(ElevationConfigurationDatabaseTest, NullNamesAndDefinitionsLeaveNoEntry) {
    ElevationConfigurationDatabase database(path);
    database.write(sample(), 1);
    {
        auto db = other();
        // A UNIQUE column in SQLite accepts NULL, so these updates go through.
        db.exec("UPDATE Right SET name = NULL WHERE \"index\" = 1;");
        db.exec("UPDATE Rule SET name = NULL WHERE \"index\" = 4;");
        db.exec("UPDATE QuillmarkRuleDefinition SET definition = NULL;");
    }
    const auto read = database.read();
    // Ends the test here when there is no configuration, since the lines below dereference it.
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->rights.contains(1));
    EXPECT_FALSE(read->rules.contains(4));
    EXPECT_TRUE(read->quillMarkRuleDefinitions.empty());
    // Right 1 and rule 4 have lost their names but are still in these lists: read takes the
    // indexes from DelegatesMap as they are and does not match them against the names.
    EXPECT_EQ(read->delegatesMap, sample().delegatesMap);
}

// Besides root's programs the authorization host reads the file, as an
// account of its own: its group reads, nobody else does, and only root writes.
TEST_F(ElevationConfigurationDatabaseTest, TheFileIsRootsAndOnlyTheAuthorizationHostsGroupMayReadIt) {
    const auto accounts = std::make_shared<InMemoryAccountDirectory>();
    UserAttributes host;
    host.uniqueID = "392";
    // The primary group is the one used; the account's own number would serve only if this were
    // empty. The two differ, so that taking the wrong one would show.
    host.primaryGroupID = "42";
    accounts->addUser(AuthorizationEngineNames::hostAccount, host);
    ScopedAccountDirectory scopedAccounts{accounts};
    // Only root can give a file to any group it likes, so group 42 is expected just when the test
    // runs as root.
    const gid_t expectedGroup = ::geteuid() == 0 ? 42 : ::getegid();

    // With an umask of 0 nothing is masked out, so the 0640 found below must come from the store.
    // The umask holds for the whole process and is put back right after the block.
    const mode_t previous = ::umask(0);
    {
        ElevationConfigurationDatabase database(path);
        database.write(sample(), 1);
    }
    ::umask(previous);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(status.st_uid, ::geteuid());
    EXPECT_EQ(status.st_gid, expectedGroup);

    // A file an earlier release left readable or writable by others is taken back on opening.
    for (const mode_t earlier : {0644, 0666}) {
        ASSERT_EQ(::chmod(path.c_str(), earlier), 0);
        ElevationConfigurationDatabase database(path);
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0640u);
    }

    // The journal of a write in progress has the file's owner and mode.
    auto db = other();
    // This takes the write lock but changes no page yet. SQLite creates the journal with the first
    // change, hence the DELETE, and removes it when the transaction ends, hence the look at it
    // before the ROLLBACK.
    db.exec("BEGIN IMMEDIATE;");
    db.exec("DELETE FROM AllowedApplication;");
    struct stat journal {};
    ASSERT_EQ(::stat((path + "-journal").c_str(), &journal), 0);
    EXPECT_EQ(journal.st_mode & 07777, 0640u);
    EXPECT_EQ(journal.st_uid, status.st_uid);
    db.exec("ROLLBACK;");
    EXPECT_FALSE(fs::exists(path + "-wal"));
}

TEST_F(ElevationConfigurationDatabaseTest, AFileThatIsNoDatabaseFailsToOpen) {
    // SQLite opens a file without looking at its content and checks the header when a statement
    // first needs it, which happens while the constructor creates its tables.
    std::ofstream(path) << std::string(4096, 'x');
    // The braces matter: ElevationConfigurationDatabase(path) as a statement would declare a new
    // variable called path instead of opening the file.
    EXPECT_THROW(ElevationConfigurationDatabase{path}, QMSQLiteDatabaseError);
    EXPECT_THROW(ElevationConfigurationDatabase{(folder.path() / "missing" / "file.db").string()},
                 QMSQLiteDatabaseError);
}

TEST_F(ElevationConfigurationDatabaseTest, OpeningAnExistingFileOnlyMakesNoFileAndReadsTheOneThere) {
    using Opening = ElevationConfigurationDatabase::Opening;
    EXPECT_THROW(ElevationConfigurationDatabase(path, Opening::existingOnly), QMSQLiteDatabaseError);
    // The refused open must not leave an empty file behind, which a later open would take for an
    // existing one.
    EXPECT_FALSE(fs::exists(path));

    // The temporary store is destroyed at the end of this statement, so the next one opens a file
    // that nobody holds.
    ElevationConfigurationDatabase(path).write(sample(), 5);
    EXPECT_EQ(ElevationConfigurationDatabase(path, Opening::existingOnly).read(), sample());
}

TEST(ElevationConfigurationStorageLocation, IsTheProductFolderUnderTheRootAndCanBeReplaced) {
    EXPECT_EQ(ElevationConfigurationStorageLocation::current()->path,
              systemPath("/Library/Application Support/Quillmark/ElevationConfigurationStorage.db"));
    test::TemporaryDirectory folder;
    const std::string path = folder / "elevation.db";
    {
        ScopedElevationConfigurationStorageLocation location(
            std::make_shared<const ElevationConfigurationStorageLocation>(
                ElevationConfigurationStorageLocation{path}));
        // The default constructor looks up the location once, at this point, so the replacement
        // has to be in force before the store is made.
        ElevationConfigurationDatabase database;
        database.write(sample(), 2);
    }
    // Opened by its explicit path once the replacement is over, which shows where the default
    // constructor had written.
    EXPECT_EQ(ElevationConfigurationDatabase(path).read(), sample());
    EXPECT_NE(ElevationConfigurationStorageLocation::current()->path, path);
}

TEST_F(ElevationConfigurationDatabaseTest, AReaderInAnotherProcessSeesTheOldOrTheNewConfigurationWhole) {
    ElevationConfigurationDatabase database(path);
    database.write(sample(), 1);
    const std::string progress = folder / "progress";
    const std::string done = folder / "done";
    // The file must exist before the loop below, because fs::file_size throws for a missing one.
    std::ofstream(progress).close();
    auto reader = Subprocess::spawn(QM_ELEVATION_CONFIGURATION_READER, {path, progress, done},
                                    Subprocess::Output::captured);
    // The reader ends by itself once it read both configurations often
    // enough, or after its own bound. Each write waits for one more read to
    // end, so that the writer never keeps the reader out for long: the agent
    // writes once a day, not in a loop.
    // Past the reader's own bound it has ended, done or not.
    const auto readerBound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (std::int64_t write = 0; !fs::exists(done) && std::chrono::steady_clock::now() < readerBound;
         ++write) {
        // Taken before the write, so that a read which ends during the write counts as well.
        const auto readsBefore = fs::file_size(progress);
        // Write 0 replaces the first sample() with otherSample(), write 1 puts sample() back, and
        // so on: each write changes every table.
        database.write(write % 2 == 0 ? otherSample() : sample(), write);
        // Bounds the wait for a single read, so that a reader that has stopped cannot hold the
        // test here for ever.
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (fs::file_size(progress) == readsBefore && !fs::exists(done) &&
               std::chrono::steady_clock::now() < bound)
            std::this_thread::yield();
    }
    // The output is drained before the wait for the exit: a child blocked on a full pipe would
    // never end.
    const std::string output = reader.readOutputToEnd();
    EXPECT_EQ(reader.waitUntilExit(), 0);

    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // back and pop_back below need at least one line.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "errors 0 ");
    lines.pop_back();
    std::vector<std::string> expected{sample().toJSON().dump(), otherSample().toJSON().dump()};
    // The lines are compared in ascending order of their text, so the two expected configurations
    // are sorted the same way.
    std::sort(expected.begin(), expected.end());
    // A read that mixed two writes would add a line that equals neither sample, and a reader that
    // met only one of them would leave a line out.
    EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace qm
