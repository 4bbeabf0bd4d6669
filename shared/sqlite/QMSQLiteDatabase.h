#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shared/sqlite/QMSQLiteDatabaseError.h"
#include "shared/sqlite/QMSQLiteOpenFlagType.h"
#include "shared/sqlite/QMSQLiteStatement.h"

struct sqlite3;

namespace qm {

// One SQLite connection. It adds no lock of its own: the open flags
// (fullMutex) and the owner decide how threads share it.
class QMSQLiteDatabase {
  public:
    // Opens `filename` with the flags combined; raises initError.
    QMSQLiteDatabase(const std::string& filename, const std::vector<QMSQLiteOpenFlagType>& flags);
    virtual ~QMSQLiteDatabase();
    QMSQLiteDatabase(const QMSQLiteDatabase&) = delete;
    QMSQLiteDatabase& operator=(const QMSQLiteDatabase&) = delete;

    // The bits of the flags combined; raises initError "Unknown flag …" for a
    // value outside the enumeration.
    static int openBits(const std::vector<QMSQLiteOpenFlagType>& flags);

    // Runs "PRAGMA " + text + ";". The text is SQL: never build it from values.
    virtual void pragma(const std::string& text);
    // Runs every statement of the SQL text; raises execError.
    virtual void exec(const std::string& sql);
    // Compiles the first statement of the SQL text; raises prepareError, with
    // "Statement is nil" when the text holds no statement.
    virtual std::unique_ptr<QMSQLiteStatement> prepare(const std::string& sql);
    // True when a table of exactly this name exists; false on any failure.
    virtual bool isTableExist(const std::string& tableName);
    // True while no transaction is open, also after SQLite itself ended one
    // because a statement failed.
    bool isAutocommit() const;

  private:
    struct Closer {
        void operator()(sqlite3* db) const;
    };
    std::unique_ptr<sqlite3, Closer> db_;
};

}  // namespace qm
