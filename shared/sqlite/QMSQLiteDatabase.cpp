/*
 * Wraps one SQLite connection and turns SQLite's result codes into QMSQLiteDatabaseError. The
 * constructor opens the connection, and a unique_ptr with its own deleter closes it. SQL is either
 * run directly or compiled into a statement object that the caller owns; the table lookup is built
 * on the latter. Error texts come from the result code alone, not from the connection's last
 * message.
 */
#include "shared/sqlite/QMSQLiteDatabase.h"

#include <sqlite3.h>

namespace qm {

// close_v2 leaves the connection open until its last statement is finalised,
// so a statement that outlives its database does not touch freed memory.
void QMSQLiteDatabase::Closer::operator()(sqlite3* db) const {
    sqlite3_close_v2(db);
}

// An empty list gives 0. An unknown flag throws before SQLite is called, so no handle is open at
// that point.
int QMSQLiteDatabase::openBits(const std::vector<QMSQLiteOpenFlagType>& flags) {
    int bits = 0;
    for (const QMSQLiteOpenFlagType flag : flags) {
        const auto flagBits = sqliteOpenBits(flag);
        if (!flagBits) throw QMSQLiteDatabaseError::initError("Unknown flag " + std::string(toString(flag)));
        bits |= *flagBits;
    }
    return bits;
}

QMSQLiteDatabase::QMSQLiteDatabase(const std::string& filename,
                                   const std::vector<QMSQLiteOpenFlagType>& flags) {
    const int bits = openBits(flags);
    sqlite3* handle = nullptr;
    const int result = sqlite3_open_v2(filename.c_str(), &handle, bits, nullptr);
    db_.reset(handle);  // closed with the object even when opening failed
    if (result != SQLITE_OK) throw QMSQLiteDatabaseError::initError(sqlite3_errstr(result));
}

QMSQLiteDatabase::~QMSQLiteDatabase() = default;

void QMSQLiteDatabase::pragma(const std::string& text) {
    exec("PRAGMA " + text + ";");
}

// SQLite stops at the first statement that fails. Earlier ones keep their effect unless they
// belong to a transaction that is rolled back.
void QMSQLiteDatabase::exec(const std::string& sql) {
    const int result = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) throw QMSQLiteDatabaseError::execError(sqlite3_errstr(result));
}

std::unique_ptr<QMSQLiteStatement> QMSQLiteDatabase::prepare(const std::string& sql) {
    sqlite3_stmt* handle = nullptr;
    // Passing -1 reads the text up to its terminating NUL. The null last argument means that text
    // after the first statement is ignored without an error.
    const int result = sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &handle, nullptr);
    auto statement = handle ? std::make_unique<QMSQLiteStatement>(handle) : nullptr;
    if (result != SQLITE_OK) throw QMSQLiteDatabaseError::prepareError(sqlite3_errstr(result));
    // Empty text or a mere comment compiles with SQLITE_OK but gives no handle, so this case needs
    // its own check.
    if (!statement) throw QMSQLiteDatabaseError::prepareError("Statement is nil");
    return statement;
}

bool QMSQLiteDatabase::isAutocommit() const {
    return sqlite3_get_autocommit(db_.get()) != 0;
}

// The comparison is case-sensitive although SQLite's table names are not: a table created as
// "Items" is not found as "items".
bool QMSQLiteDatabase::isTableExist(const std::string& tableName) {
    try {
        // The name is a bound value, so a name with quotes stays a name.
        const auto statement = prepare("SELECT name FROM sqlite_master WHERE type='table' AND name=?;");
        // Bound parameters count from 1, while result columns count from 0.
        statement->bindText(1, tableName);
        if (!statement->step()) return false;
        const auto name = statement->getText(0);
        return name && *name == tableName;
    } catch (const QMSQLiteDatabaseError&) {
        return false;
    }
}

}  // namespace qm
