#include "shared/stores/QMStoreContext.h"

#include "shared/sqlite/QMSQLiteStatement.h"
#include "shared/stores/QMStoreConnection.h"
#include "shared/stores/QMStoreModel.h"

namespace qm {
namespace {

// Rewinds a cached statement when its user is done, also on an error, so it
// neither keeps a read snapshot open nor carries bindings to its next use.
class Rewind {
  public:
    explicit Rewind(QMSQLiteStatement& statement) : statement_(statement) {}
    ~Rewind() { statement_.reset(); }
    Rewind(const Rewind&) = delete;
    Rewind& operator=(const Rewind&) = delete;

  private:
    QMSQLiteStatement& statement_;
};

template <class Action>
auto translated(Action&& action) {
    try {
        return action();
    } catch (const QMSQLiteDatabaseError& error) {
        throw QMStoreError(error.what());
    }
}

}  // namespace

void QMStoreValue::bind(QMSQLiteStatement& statement, int index) const {
    std::visit(
        [&](const auto& value) {
            using V = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<V, std::monostate>) {
                statement.bindNull(index);
            } else if constexpr (std::is_same_v<V, std::int64_t>) {
                statement.bindInteger(index, value);
            } else if constexpr (std::is_same_v<V, double>) {
                statement.bindReal(index, value);
            } else {
                statement.bindText(index, value);
            }
        },
        value_);
}

std::int64_t QMStoreRow::integer(int column) const {
    return statement_.getInteger(column);
}

bool QMStoreRow::boolean(int column) const {
    return statement_.getInteger(column) != 0;
}

std::optional<std::string> QMStoreRow::text(int column) const {
    return statement_.getText(column);
}

std::optional<double> QMStoreRow::real(int column) const {
    if (statement_.isNull(column)) return std::nullopt;
    return statement_.getReal(column);
}

bool QMStoreRow::isNull(int column) const {
    return statement_.isNull(column);
}

QMStoreContext::QMStoreContext(QMStoreConnection& connection, Mode mode)
    : connection_(connection), mode_(mode) {
    ++connection_.depth;
}

QMStoreContext::~QMStoreContext() {
    // Only the outermost context of a connection ends its transaction.
    if (--connection_.depth == 0) end();
}

void QMStoreContext::begin() {
    if (connection_.inTransaction) {
        // Some failures (a full disk, an I/O error) make SQLite end the whole
        // transaction itself. A write that logs a failed step and goes on
        // would then run its later statements outside any transaction, each
        // committed on its own, and leave the store half-written.
        if (connection_.isAutocommit())
            throw QMStoreError("The transaction was rolled back after an earlier failure");
        return;
    }
    // A write takes the write lock at once, so it never has to upgrade a read
    // snapshot later and fail on a busy store half-way through.
    connection_.exec(mode_ == Mode::write ? "BEGIN IMMEDIATE" : "BEGIN");
    connection_.inTransaction = true;
}

void QMStoreContext::end() {
    if (!connection_.inTransaction) return;
    connection_.inTransaction = false;
    try {
        // A failed COMMIT may already have ended the transaction.
        connection_.exec("ROLLBACK");
    } catch (const QMStoreError&) {
    }
}

QMSQLiteStatement& QMStoreContext::prepared(std::string_view sql,
                                            std::initializer_list<QMStoreValue> values) {
    begin();
    QMSQLiteStatement& statement = connection_.statement(sql);
    int index = 1;
    translated([&] {
        for (const QMStoreValue& value : values) value.bind(statement, index++);
    });
    return statement;
}

void QMStoreContext::execute(std::string_view sql, std::initializer_list<QMStoreValue> values) {
    QMSQLiteStatement& statement = prepared(sql, values);
    const Rewind rewind(statement);
    translated([&] {
        while (statement.checkedStep()) {
        }
    });
}

std::int64_t QMStoreContext::insert(std::string_view sql, std::initializer_list<QMStoreValue> values) {
    execute(sql, values);
    QMSQLiteStatement& statement = prepared("SELECT last_insert_rowid()", {});
    const Rewind rewind(statement);
    return translated([&] { return statement.checkedStep() ? statement.getInteger(0) : 0; });
}

void QMStoreContext::query(std::string_view sql, std::initializer_list<QMStoreValue> values,
                           const std::function<void(const QMStoreRow&)>& eachRow) {
    QMSQLiteStatement& statement = prepared(sql, values);
    const Rewind rewind(statement);
    const QMStoreRow row(statement);
    while (translated([&] { return statement.checkedStep(); })) eachRow(row);
}

namespace {

std::string checkedEntity(const QMStoreModel& model, std::string_view entity) {
    // Entity names come from code, but they are pasted into SQL: only the
    // model's own names pass.
    if (model.entity(entity) == nullptr)
        throw QMStoreError("No entity " + std::string(entity) + " in the model " + std::string(model.name));
    return "\"" + std::string(entity) + "\"";
}

}  // namespace

std::int64_t QMStoreContext::count(std::string_view entity) {
    std::int64_t rows = 0;
    query("SELECT count(*) FROM " + checkedEntity(connection_.model(), entity),
          [&](const QMStoreRow& row) { rows = row.integer(0); });
    return rows;
}

void QMStoreContext::deleteAll(std::string_view entity) {
    execute("DELETE FROM " + checkedEntity(connection_.model(), entity));
}

void QMStoreContext::save() {
    if (!connection_.inTransaction) return;
    connection_.exec("COMMIT");
    connection_.inTransaction = false;
}

std::optional<QMStoreReplaceFailure> QMStoreContext::replaceAll(
    std::initializer_list<std::string_view> entities, const std::function<void(QMStoreContext&)>& insert) {
    QMStoreReplaceFailure::Step step = QMStoreReplaceFailure::Step::removing;
    try {
        // Starting the transaction fails on a store another connection keeps
        // locked: a failure like any other, which the storages log.
        begin();
        for (std::string_view entity : entities) deleteAll(entity);
        step = QMStoreReplaceFailure::Step::appending;
        insert(*this);
        save();
        return std::nullopt;
    } catch (const QMStoreError& error) {
        end();
        return QMStoreReplaceFailure{step, error};
    } catch (...) {
        end();
        throw;
    }
}

}  // namespace qm
