#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3_stmt;

namespace qm {

// One prepared statement. Values go in through the bind operations, never
// into the SQL text. Used by one thread at a time.
class QMSQLiteStatement {
  public:
    // Takes ownership of the handle; it is finalised with the object.
    explicit QMSQLiteStatement(sqlite3_stmt* statement);
    virtual ~QMSQLiteStatement();
    QMSQLiteStatement(const QMSQLiteStatement&) = delete;
    QMSQLiteStatement& operator=(const QMSQLiteStatement&) = delete;

    // Runs the statement to its next row: true for a row; false when it is
    // done and for every error.
    virtual bool step();
    // Like step, but a failure raises execError with the connection's message,
    // for callers that must not take a failed write for a finished one.
    virtual bool checkedStep();
    // Rewinds the statement and clears its bindings, so it can run again.
    virtual void reset();

    // Columns of the current row, by index from 0.
    virtual bool isNull(int32_t column);
    // The integer value; 0 for NULL.
    virtual std::int64_t getInteger(int32_t column);
    // The text up to its first zero byte as UTF-8 (ill-formed bytes replaced),
    // or none for NULL.
    virtual std::optional<std::string> getText(int32_t column);
    virtual double getReal(int32_t column);
    virtual std::vector<std::uint8_t> getBlob(int32_t column);

    // Parameters, by index from 1, before the first step. A failure (an
    // index out of range) raises QMSQLiteDatabaseError::prepareError with
    // SQLite's text for the code.
    virtual void bindText(int32_t index, std::string_view value);
    virtual void bindInteger(int32_t index, std::int64_t value);
    virtual void bindReal(int32_t index, double value);
    virtual void bindBlob(int32_t index, std::span<const std::uint8_t> value);
    virtual void bindNull(int32_t index);

  private:
    struct Finalizer {
        void operator()(sqlite3_stmt* statement) const;
    };
    std::unique_ptr<sqlite3_stmt, Finalizer> statement_;
};

}  // namespace qm
