/*
 * Exercises the SQLite wrapper against a real database file in a temporary directory. Tests that
 * need an open store derive from SQLiteTest, which gives each of them a fresh file; the others
 * build what they need themselves. Expected failures go through errorOf, which turns a raised
 * QMSQLiteDatabaseError into a value to compare by case and message.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <ostream>

#include "shared/sqlite/QMSQLiteDatabase.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

using Flag = QMSQLiteOpenFlagType;

}  // namespace

// GoogleTest finds this through the namespace of its argument, a lookup that does not reach into
// an unnamed namespace, hence its place between the two. A failed comparison then prints the
// message instead of raw bytes.
void PrintTo(const QMSQLiteDatabaseError& error, std::ostream* out) {
    *out << error.what();
}

namespace {

// SQLite takes create together with readWrite; the pair makes a missing file instead of failing on
// it.
const std::vector<Flag> readWriteCreate{Flag::create, Flag::readWrite, Flag::fullMutex};

// Runs the action and returns the error it raised. An exception of another type is not caught here
// and fails the test through GoogleTest.
template <typename Action>
QMSQLiteDatabaseError errorOf(Action action) {
    try {
        action();
    } catch (const QMSQLiteDatabaseError& error) {
        return error;
    }
    // ADD_FAILURE records the failure and goes on, so the function still has to return a value.
    ADD_FAILURE() << "no error raised";
    return QMSQLiteDatabaseError::initError("");
}

class SQLiteTest : public ::testing::Test {
  protected:
    // Declared before db, so it exists when the file is opened and outlives the connection:
    // members are destroyed in reverse order.
    test::TemporaryDirectory directory;
    QMSQLiteDatabase db{directory / "store.db", readWriteCreate};
};

TEST(SQLiteOpenFlags, BitsNamesAndCombination) {
    // create 0x4, readWrite 0x2 and fullMutex 0x10000 combine to 0x10006.
    EXPECT_EQ(QMSQLiteDatabase::openBits(readWriteCreate), 0x10006);
    EXPECT_EQ(QMSQLiteDatabase::openBits({}), 0);
    const std::tuple<Flag, int, const char*> cases[] = {
        {Flag::readonly, 0x1, "readonly"},
        {Flag::superJournal, 0x4000, "superJournal"},
        {Flag::fileProtectionComplete, 0x100000, "fileProtectionComplete"},
        {Flag::fileProtectionCompleteUnlessOpen, 0x200000, "fileProtectionCompleteUnlessOpen"},
        {Flag::fileProtectionCompleteUntilFirstUserAuthentication, 0x300000,
         "fileProtectionCompleteUntilFirstUserAuthentication"},
        {Flag::fileProtectionNone, 0x400000, "fileProtectionNone"},
        {Flag::fileProtectionMask, 0x700000, "fileProtectionMask"},
        {Flag::noFollow, 0x1000000, "noFollow"},
        {Flag::expresCode, 0x2000000, "expresCode"},
    };
    for (const auto& [flag, bits, name] : cases) {
        EXPECT_EQ(sqliteOpenBits(flag), bits) << name;
        EXPECT_EQ(toString(flag), name);
    }
    // expresCode is 26, so 27 is the first value past the enumeration.
    const auto outside = static_cast<Flag>(27);
    EXPECT_EQ(errorOf([&] {
                  QMSQLiteDatabase::openBits({Flag::create, outside});
              }),
              QMSQLiteDatabaseError::initError("Unknown flag "));
}

TEST(SQLiteDatabase, OpeningAMissingFileReadOnlyFails) {
    test::TemporaryDirectory directory;
    const auto error = errorOf([&] { QMSQLiteDatabase(directory / "missing.db", {Flag::readonly}); });
    EXPECT_EQ(error.kind(), QMSQLiteDatabaseError::Kind::initError);
    EXPECT_EQ(error.message(), sqlite3_errstr(SQLITE_CANTOPEN));
    EXPECT_STREQ(error.what(), "Error initializing db. unable to open database file");
    EXPECT_EQ(error.errorDescription(), error.what());
}

TEST_F(SQLiteTest, PrepareErrors) {
    // SQLite compiles these without an error but yields no statement, so the wrapper has to raise
    // the failure itself.
    for (const char* empty : {"", "   \n", "-- only a comment", "/* nothing */ ;"}) {
        const auto error = errorOf([&] { db.prepare(empty); });
        EXPECT_EQ(error, QMSQLiteDatabaseError::prepareError("Statement is nil")) << empty;
        EXPECT_STREQ(error.what(), "Error preparing query. Statement is nil");
    }
    const auto misspelled = errorOf([&] { db.prepare("SELEKT 1"); });
    // The text is the general one for the code; it does not name the misspelled word.
    EXPECT_EQ(misspelled, QMSQLiteDatabaseError::prepareError(sqlite3_errstr(SQLITE_ERROR)));
    EXPECT_STREQ(misspelled.what(), "Error preparing query. SQL logic error");
}

TEST_F(SQLiteTest, ExecAndPragma) {
    // Foreign keys are a setting of the connection, so the failing insert below depends on this
    // call having been made on the same db.
    db.pragma("foreign_keys=ON");
    auto foreignKeys = db.prepare("PRAGMA foreign_keys");
    ASSERT_TRUE(foreignKeys->step());
    EXPECT_EQ(foreignKeys->getInteger(0), 1);

    db.exec("CREATE TABLE a(x INTEGER PRIMARY KEY); CREATE TABLE b(y INTEGER REFERENCES a(x));");
    EXPECT_TRUE(db.isTableExist("a"));
    EXPECT_TRUE(db.isTableExist("b"));

    const auto failed = errorOf([&] { db.exec("INSERT INTO b VALUES (42)"); });  // no such row in a
    EXPECT_EQ(failed, QMSQLiteDatabaseError::execError(sqlite3_errstr(SQLITE_CONSTRAINT)));
    EXPECT_STREQ(failed.what(), "Error executing query. constraint failed");
    EXPECT_EQ(errorOf([&] { db.exec("CREATE TABLE"); }), QMSQLiteDatabaseError::execError("SQL logic error"));
    // The first statement is complete and the second is cut short, so the error shows that text
    // after the semicolon is run as well.
    EXPECT_EQ(errorOf([&] { db.pragma("foreign_keys=ON; DROP"); }).kind(),
              QMSQLiteDatabaseError::Kind::execError);
}

TEST_F(SQLiteTest, TableExistsOnlyForItsExactName) {
    // One table name holds a single quote, which would end a literal if the lookup pasted names
    // into SQL. The name it''s must miss, because a bound name is taken as written.
    db.exec("CREATE TABLE Rules(id INTEGER); CREATE TABLE \"it's\"(id INTEGER);");
    const std::pair<const char*, bool> cases[] = {
        {"Rules", true}, {"rules", false}, {"RULES", false},        {"Missing", false},
        {"it's", true},  {"it''s", false}, {"x' OR '1'='1", false}, {"Rules'; DROP TABLE Rules; --", false},
    };
    for (const auto& [name, exists] : cases) EXPECT_EQ(db.isTableExist(name), exists) << name;
    EXPECT_TRUE(db.isTableExist("Rules"));
}

TEST_F(SQLiteTest, EveryColumnTypeRoundTripsThroughBoundParameters) {
    db.exec("CREATE TABLE item(t TEXT, i INTEGER, r REAL, b BLOB, n TEXT)");
    struct Row {
        std::string text;
        std::int64_t integer;
        double real;
        std::vector<std::uint8_t> blob;
    };
    // The values sit at the edges: both ends of the 64-bit range, infinity, zero bytes inside a
    // blob, an empty text, an empty blob, and quotes that would break pasted SQL.
    const Row rows[] = {
        {"plain", 1, 0.5, {1, 2, 3}},
        {"Robert'); DROP TABLE item; --", std::numeric_limits<std::int64_t>::min(), -1e300, {0, 0xFF, 0}},
        {"a \"quoted\" 'text'; with; semicolons",
         std::numeric_limits<std::int64_t>::max(),
         3.141592653589793,
         {}},
        {"", 0, 0.0, {'\'', ';'}},
        {"caf\xC3\xA9 \xE2\x82\xAC", -1, std::numeric_limits<double>::infinity(),
         std::vector<std::uint8_t>(1000, 7)},
    };
    for (const auto& row : rows) {
        auto statement = db.prepare("INSERT INTO item(t, i, r, b, n) VALUES (?, ?, ?, ?, ?)");
        statement->bindText(1, row.text);
        statement->bindInteger(2, row.integer);
        statement->bindReal(3, row.real);
        statement->bindBlob(4, row.blob);
        statement->bindNull(5);
        EXPECT_FALSE(statement->step());  // done, no row
    }
    EXPECT_TRUE(db.isTableExist("item"));

    // rowid follows the order of insertion here, so the loop can walk rows in step with the
    // result.
    auto select = db.prepare("SELECT t, i, r, b, n, typeof(b) FROM item ORDER BY rowid");
    for (const auto& row : rows) {
        ASSERT_TRUE(select->step());
        EXPECT_EQ(select->getText(0), row.text);
        EXPECT_EQ(select->getInteger(1), row.integer);
        EXPECT_EQ(select->getReal(2), row.real);
        EXPECT_EQ(select->getBlob(3), row.blob);
        // The same NULL column reads as none through getText but as 0 through getInteger, so the
        // integer alone cannot tell a NULL from a stored 0.
        EXPECT_EQ(select->getText(4), std::nullopt);
        EXPECT_EQ(select->getInteger(4), 0);
        EXPECT_EQ(select->getText(5), "blob");  // an empty blob is still a blob, not NULL
    }
    EXPECT_FALSE(select->step());
}

TEST_F(SQLiteTest, BoundValuesSelectRowsAndBadIndexesAreReported) {
    db.exec("CREATE TABLE user(name TEXT, uid INTEGER)");
    for (const auto& [name, uid] : {std::pair{"ann", 501}, {"o'neil", 502}, {"x' OR '1'='1", 503}}) {
        auto insert = db.prepare("INSERT INTO user VALUES (?, ?)");
        insert->bindText(1, name);
        insert->bindInteger(2, uid);
        insert->step();
    }
    auto select = db.prepare("SELECT uid FROM user WHERE name = ?");
    select->bindText(1, "o'neil");
    ASSERT_TRUE(select->step());
    EXPECT_EQ(select->getInteger(0), 502);
    // This step finishes select without a reset, which is what the last check of this test relies
    // on.
    EXPECT_FALSE(select->step());

    auto injection = db.prepare("SELECT count(*) FROM user WHERE name = ?");
    injection->bindText(1, "nobody' OR '1'='1");
    ASSERT_TRUE(injection->step());
    EXPECT_EQ(injection->getInteger(0), 0);

    auto unbound = db.prepare("SELECT uid FROM user WHERE name = ?");
    // The statement has one parameter, so 2 is past the end, and the 0 below lies before the first
    // index, 1.
    EXPECT_EQ(errorOf([&] { unbound->bindInteger(2, 1); }),
              QMSQLiteDatabaseError::prepareError(sqlite3_errstr(SQLITE_RANGE)));
    EXPECT_EQ(errorOf([&] { unbound->bindNull(0); }),
              QMSQLiteDatabaseError::prepareError("column index out of range"));
    // Binding into a statement that has already run is refused, not ignored.
    EXPECT_EQ(errorOf([&] { select->bindText(1, "ann"); }),
              QMSQLiteDatabaseError::prepareError(sqlite3_errstr(SQLITE_MISUSE)));
}

TEST_F(SQLiteTest, TextColumnsEndAtZeroAndReplaceIllFormedBytes) {
    auto select = db.prepare("SELECT CAST(x'61FF62' AS TEXT), CAST(x'610062' AS TEXT), 7");
    ASSERT_TRUE(select->step());
    // 0xFF cannot occur in UTF-8 and becomes U+FFFD, bytes EF BF BD. The literal is split because
    // b is a hex digit and would join the escape before it.
    EXPECT_EQ(select->getText(0),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(select->getText(1), "a");
    EXPECT_EQ(select->getText(2), "7");
}

TEST_F(SQLiteTest, StepReportsErrorsAsFalse) {
    db.exec("CREATE TABLE unique_name(name TEXT UNIQUE); INSERT INTO unique_name VALUES ('a')");
    auto insert = db.prepare("INSERT INTO unique_name VALUES ('a')");
    EXPECT_FALSE(insert->step());
}

TEST_F(SQLiteTest, CheckedStepRaisesErrorsAndResetRunsAgainWithFreshBindings) {
    db.exec("CREATE TABLE unique_name(name TEXT UNIQUE, note TEXT)");
    auto insert = db.prepare("INSERT INTO unique_name VALUES (?, ?)");
    insert->bindText(1, "a");
    insert->bindText(2, "first");
    EXPECT_FALSE(insert->checkedStep());
    insert->reset();
    insert->bindText(1, "b");  // the note is no longer bound: NULL
    EXPECT_FALSE(insert->checkedStep());
    insert->reset();
    insert->bindText(1, "a");
    // checkedStep takes the connection's message, which names the column, where an error from exec
    // carries just "constraint failed".
    EXPECT_EQ(errorOf([&] { insert->checkedStep(); }),
              QMSQLiteDatabaseError::execError("UNIQUE constraint failed: unique_name.name"));

    auto select = db.prepare("SELECT note FROM unique_name ORDER BY name");
    // Ordered by name, a comes first with its note and b second with NULL; the refused third
    // insert left no row.
    ASSERT_TRUE(select->checkedStep());
    EXPECT_FALSE(select->isNull(0));
    ASSERT_TRUE(select->checkedStep());
    EXPECT_TRUE(select->isNull(0));
    EXPECT_FALSE(select->checkedStep());
}

TEST(SQLiteDatabaseError, EqualityByCaseAndMessage) {
    EXPECT_EQ(QMSQLiteDatabaseError::execError("busy"), QMSQLiteDatabaseError::execError("busy"));
    EXPECT_FALSE(QMSQLiteDatabaseError::execError("busy") == QMSQLiteDatabaseError::prepareError("busy"));
    EXPECT_FALSE(QMSQLiteDatabaseError::execError("busy") == QMSQLiteDatabaseError::execError("locked"));
    EXPECT_STREQ(QMSQLiteDatabaseError::execError("busy").what(), "Error executing query. busy");
}

}  // namespace
}  // namespace qm
