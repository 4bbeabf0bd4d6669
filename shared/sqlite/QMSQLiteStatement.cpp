/*
 * Wraps a SQLite prepared statement: parameters are bound, step or checkedStep moves to a row, and
 * the getters copy that row's columns out. The calls share the one handle in statement_, whose
 * state SQLite keeps, so the order is bind, step, read, and reset before binding again. Bind
 * failures are raised through checkBind, while step folds errors into false.
 */
#include "shared/sqlite/QMSQLiteStatement.h"

#include <sqlite3.h>

#include <cstring>

#include "shared/foundation/QMUTF8.h"
#include "shared/sqlite/QMSQLiteDatabaseError.h"

namespace qm {
namespace {

// sqlite3_errstr needs just the code, so the text is SQLite's general one, such as "column index
// out of range" for SQLITE_RANGE.
void checkBind(int result) {
    if (result != SQLITE_OK) throw QMSQLiteDatabaseError::prepareError(sqlite3_errstr(result));
}

}  // namespace

void QMSQLiteStatement::Finalizer::operator()(sqlite3_stmt* statement) const {
    sqlite3_finalize(statement);
}

QMSQLiteStatement::QMSQLiteStatement(sqlite3_stmt* statement) : statement_(statement) {}

QMSQLiteStatement::~QMSQLiteStatement() = default;

bool QMSQLiteStatement::step() {
    return sqlite3_step(statement_.get()) == SQLITE_ROW;
}

bool QMSQLiteStatement::checkedStep() {
    const int result = sqlite3_step(statement_.get());
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) return false;
    // The message belongs to the connection and a later call on it may replace it, so it is copied
    // into the error at once.
    throw QMSQLiteDatabaseError::execError(sqlite3_errmsg(sqlite3_db_handle(statement_.get())));
}

void QMSQLiteStatement::reset() {
    // sqlite3_reset repeats the code of a failed step; it is ignored because that failure belongs
    // to the step.
    sqlite3_reset(statement_.get());
    sqlite3_clear_bindings(statement_.get());
}

// Ask before a getter reads the column: a getter may convert the value, after which its type is no
// longer defined.
bool QMSQLiteStatement::isNull(int32_t column) {
    return sqlite3_column_type(statement_.get(), column) == SQLITE_NULL;
}

std::int64_t QMSQLiteStatement::getInteger(int32_t column) {
    return sqlite3_column_int64(statement_.get(), column);
}

std::optional<std::string> QMSQLiteStatement::getText(int32_t column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_.get(), column));
    if (text == nullptr) return std::nullopt;
    return utf8Repaired(std::string_view(text, std::strlen(text)));
}

double QMSQLiteStatement::getReal(int32_t column) {
    return sqlite3_column_double(statement_.get(), column);
}

std::vector<std::uint8_t> QMSQLiteStatement::getBlob(int32_t column) {
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_.get(), column));
    // The size is asked after the pointer, since fetching the blob may convert the value and
    // change its length.
    const int size = sqlite3_column_bytes(statement_.get(), column);
    if (bytes == nullptr || size <= 0) return {};
    return {bytes, bytes + size};
}

void QMSQLiteStatement::bindText(int32_t index, std::string_view value) {
    // A null pointer would bind NULL: an empty text stays an empty text.
    const char* bytes = value.data() != nullptr ? value.data() : "";
    // The length is passed, so zero bytes inside the text are bound too. SQLITE_TRANSIENT makes
    // SQLite copy the bytes before returning, so the caller's text may end right after.
    checkBind(
        sqlite3_bind_text64(statement_.get(), index, bytes, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void QMSQLiteStatement::bindInteger(int32_t index, std::int64_t value) {
    checkBind(sqlite3_bind_int64(statement_.get(), index, value));
}

void QMSQLiteStatement::bindReal(int32_t index, double value) {
    checkBind(sqlite3_bind_double(statement_.get(), index, value));
}

void QMSQLiteStatement::bindBlob(int32_t index, std::span<const std::uint8_t> value) {
    // A null pointer would bind NULL: an empty blob stays an empty blob.
    if (value.empty()) {
        checkBind(sqlite3_bind_zeroblob(statement_.get(), index, 0));
        return;
    }
    checkBind(sqlite3_bind_blob64(statement_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT));
}

void QMSQLiteStatement::bindNull(int32_t index) {
    checkBind(sqlite3_bind_null(statement_.get(), index));
}

}  // namespace qm
