#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "shared/sqlite/QMSQLiteDatabase.h"

namespace qm {

struct QMStoreModel;

// One SQLite connection to a store file with its prepared statements. Used
// by one thread at a time: its owner (the container) serialises the users.
class QMStoreConnection {
  public:
    // Opens the file (read-only, or read-write and created when missing) with
    // the settings every connection of a store shares; raises QMStoreError.
    QMStoreConnection(const std::string& path, const QMStoreModel& model, bool readOnly);
    ~QMStoreConnection();
    QMStoreConnection(const QMStoreConnection&) = delete;
    QMStoreConnection& operator=(const QMStoreConnection&) = delete;

    const QMStoreModel& model() const { return model_; }
    bool isReadOnly() const { return readOnly_; }

    // The statement compiled once per connection, rewound and without
    // bindings; raises QMStoreError.
    QMSQLiteStatement& statement(std::string_view sql);
    // Runs SQL text that takes no values; raises QMStoreError.
    void exec(const std::string& sql);
    // Gives back the pages SQLite caches for this connection that no open
    // statement holds; raises QMStoreError.
    void releaseMemory();
    // False while SQLite holds a transaction open.
    bool isAutocommit() const { return database_.isAutocommit(); }

    // The open transaction, if any, and how deep the contexts on it are nested.
    bool inTransaction = false;
    int depth = 0;

  private:
    struct TransparentHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    const QMStoreModel& model_;
    const bool readOnly_;
    QMSQLiteDatabase database_;
    std::unordered_map<std::string, std::unique_ptr<QMSQLiteStatement>, TransparentHash, std::equal_to<>>
        statements_;
};

}  // namespace qm
