/*
 * Runs the backup against real database files in a temporary directory. One test copies a store
 * while a write transaction is open, the other checks that a source which cannot be opened raises
 * initError and creates no files.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "shared/sqlite/QMSQLiteBackup.h"
#include "shared/sqlite/QMSQLiteDatabase.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

using BackupFlag = QMSQLiteOpenFlagType;

// count(*) without grouping yields exactly one row, even for an empty table, so the step must
// succeed.
int64_t backupRowCount(const std::string& path) {
    QMSQLiteDatabase db(path, {BackupFlag::readonly});
    const auto statement = db.prepare("SELECT count(*) FROM t;");
    EXPECT_TRUE(statement->step());
    return statement->getInteger(0);
}

// A store in the agent's journal mode, with a writer that has begun a
// transaction it has not committed: the copy holds the committed rows only.
TEST(SQLiteBackup, CopiesTheCommittedStateWhileAWriterIsInTheMiddleOfATransaction) {
    test::TemporaryDirectory directory;
    QMSQLiteDatabase writer(directory / "store.db", {BackupFlag::readWrite, BackupFlag::create});
    writer.exec("PRAGMA journal_mode = WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);");
    // BEGIN IMMEDIATE takes the write lock at once; in WAL mode readers still go on and see the
    // last commit.
    writer.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (3);");

    backupSQLiteDatabase(directory / "store.db", directory / "copy.db");

    EXPECT_EQ(backupRowCount(directory / "copy.db"), 2);
    // The commit comes after the check, so the third row is still pending throughout the copy.
    writer.exec("COMMIT;");
}

TEST(SQLiteBackup, AMissingOrLinkedSourceIsAnOpenErrorAndLeavesNoFileBehind) {
    test::TemporaryDirectory directory;
    {
        // The inner scope closes the database before the link to it is tried.
        QMSQLiteDatabase real(directory / "real.db", {BackupFlag::readWrite, BackupFlag::create});
        real.exec("CREATE TABLE t(x);");
    }
    fs::create_symlink(directory / "real.db", directory.path() / "link.db");
    for (const char* source : {"missing.db", "link.db"}) {
        SCOPED_TRACE(source);
        try {
            backupSQLiteDatabase(directory / source, directory / "copy.db");
            ADD_FAILURE() << "copied";
        } catch (const QMSQLiteDatabaseError& error) {
            EXPECT_EQ(error.kind(), QMSQLiteDatabaseError::Kind::initError);
        }
        // The source is opened first, so its failure comes before the destination is created.
        EXPECT_FALSE(fs::exists(directory / "copy.db"));
    }
    // Opening a missing source must not create it either.
    EXPECT_FALSE(fs::exists(directory / "missing.db"));
}

}  // namespace
}  // namespace qm
