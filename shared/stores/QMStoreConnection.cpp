#include "shared/stores/QMStoreConnection.h"

#include "shared/stores/QMStoreError.h"
#include "shared/stores/QMStoreModel.h"

namespace qm {
namespace {

using Flag = QMSQLiteOpenFlagType;

QMSQLiteDatabase openDatabase(const std::string& path, bool readOnly) {
    try {
        return QMSQLiteDatabase(path, readOnly ? std::vector{Flag::readonly, Flag::fullMutex}
                                               : std::vector{Flag::readWrite, Flag::create, Flag::fullMutex});
    } catch (const QMSQLiteDatabaseError& error) {
        throw QMStoreError(error.what());
    }
}

}  // namespace

QMStoreConnection::QMStoreConnection(const std::string& path, const QMStoreModel& model, bool readOnly)
    : model_(model), readOnly_(readOnly), database_(openDatabase(path, readOnly)) {
    // A writer of the other process (the baseline scanner) or of the other
    // connection holds the write lock only for one short transaction.
    exec("PRAGMA busy_timeout = 10000");
    exec("PRAGMA foreign_keys = ON");
    // Every commit reaches the disk before the call returns: the agent enforces
    // what it stored until the server answers again.
    exec("PRAGMA synchronous = FULL");
}

QMStoreConnection::~QMStoreConnection() {
    // Statements go before their connection.
    statements_.clear();
}

QMSQLiteStatement& QMStoreConnection::statement(std::string_view sql) {
    if (const auto found = statements_.find(sql); found != statements_.end()) return *found->second;
    try {
        auto prepared = database_.prepare(std::string(sql));
        return *statements_.emplace(std::string(sql), std::move(prepared)).first->second;
    } catch (const QMSQLiteDatabaseError& error) {
        throw QMStoreError(error.what());
    }
}

void QMStoreConnection::releaseMemory() {
    exec("PRAGMA shrink_memory");
}

void QMStoreConnection::exec(const std::string& sql) {
    try {
        database_.exec(sql);
    } catch (const QMSQLiteDatabaseError& error) {
        throw QMStoreError(error.what());
    }
}

}  // namespace qm
