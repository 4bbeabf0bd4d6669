#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shared/stores/QMStoreError.h"

namespace qm {

class QMSQLiteStatement;
class QMStoreConnection;

// One value bound to a statement parameter. Text is borrowed for the call.
class QMStoreValue {
  public:
    QMStoreValue(std::nullptr_t) {}
    QMStoreValue(std::int64_t value) : value_(value) {}
    QMStoreValue(int value) : value_(std::int64_t{value}) {}
    QMStoreValue(bool value) : value_(std::int64_t{value ? 1 : 0}) {}
    QMStoreValue(double value) : value_(value) {}
    QMStoreValue(std::string_view value) : value_(value) {}
    QMStoreValue(const std::string& value) : value_(std::string_view(value)) {}
    QMStoreValue(const char* value) : value_(std::string_view(value)) {}
    // An absent text or date is NULL.
    QMStoreValue(const std::optional<std::string>& value) {
        if (value) value_ = std::string_view(*value);
    }
    QMStoreValue(std::optional<double> value) {
        if (value) value_ = *value;
    }

    void bind(QMSQLiteStatement& statement, int index) const;

  private:
    std::variant<std::monostate, std::int64_t, double, std::string_view> value_;
};

// The current row of a query, read by column index from 0.
class QMStoreRow {
  public:
    explicit QMStoreRow(QMSQLiteStatement& statement) : statement_(statement) {}

    std::int64_t integer(int column) const;  // 0 for NULL
    bool boolean(int column) const;
    std::optional<std::string> text(int column) const;
    std::optional<double> real(int column) const;
    bool isNull(int column) const;

  private:
    QMSQLiteStatement& statement_;
};

// What failed in a replacement, with every change of it rolled back.
struct QMStoreReplaceFailure {
    enum class Step { removing, appending };
    Step step;
    QMStoreError error;
};

// The statements of one storage call against one store connection: a read
// (one snapshot of the committed data) or a write (one transaction that
// becomes visible to others only at save()). A write that ends without a
// successful save() is rolled back, so a failure anywhere leaves the store
// as it was. Every value goes in as a bound parameter; identifiers in SQL are
// the entity and attribute names in double quotes ("index" is a keyword).
// Every operation raises QMStoreError.
class QMStoreContext {
  public:
    enum class Mode { read, write };

    QMStoreContext(QMStoreConnection& connection, Mode mode);
    ~QMStoreContext();
    QMStoreContext(const QMStoreContext&) = delete;
    QMStoreContext& operator=(const QMStoreContext&) = delete;

    // Runs one statement to its end.
    void execute(std::string_view sql, std::initializer_list<QMStoreValue> values = {});
    // Runs one INSERT and returns the new row's "pk", for the children that link to it.
    std::int64_t insert(std::string_view sql, std::initializer_list<QMStoreValue> values = {});
    // Calls eachRow for every row of one statement, in the statement's order.
    void query(std::string_view sql, std::initializer_list<QMStoreValue> values,
               const std::function<void(const QMStoreRow&)>& eachRow);
    void query(std::string_view sql, const std::function<void(const QMStoreRow&)>& eachRow) {
        query(sql, {}, eachRow);
    }
    // The number of rows of an entity.
    std::int64_t count(std::string_view entity);

    // Deletes every row of an entity of the store's model, and with them the
    // children of its to-many links.
    void deleteAll(std::string_view entity);
    // Commits what this context changed. A later change opens a new transaction.
    void save();
    // Deletes every row of the entities, runs insert and saves, all in one
    // transaction: on failure nothing of it stays and the old rows remain.
    std::optional<QMStoreReplaceFailure> replaceAll(std::initializer_list<std::string_view> entities,
                                                    const std::function<void(QMStoreContext&)>& insert);

  private:
    void begin();
    void end();
    QMSQLiteStatement& prepared(std::string_view sql, std::initializer_list<QMStoreValue> values);

    QMStoreConnection& connection_;
    const Mode mode_;
    bool ownsTransaction_ = false;
};

}  // namespace qm
