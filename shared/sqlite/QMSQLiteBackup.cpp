#include "shared/sqlite/QMSQLiteBackup.h"

#include <sqlite3.h>
#include <unistd.h>

#include <memory>

#include "shared/sqlite/QMSQLiteDatabaseError.h"

namespace qm {
namespace {

struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, Closer>;

Connection open(const std::string& path, int flags) {
    sqlite3* handle = nullptr;
    const int result = sqlite3_open_v2(path.c_str(), &handle, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
    Connection connection(handle);
    if (result != SQLITE_OK) throw QMSQLiteDatabaseError::initError(sqlite3_errstr(result));
    return connection;
}

}  // namespace

void backupSQLiteDatabase(const std::string& source, const std::string& destination,
                          std::chrono::milliseconds busyTimeout) {
    // The source first: a store that is missing leaves no empty copy behind.
    const Connection from = open(source, SQLITE_OPEN_READONLY);
    sqlite3_busy_timeout(from.get(), static_cast<int>(busyTimeout.count()));
    int result = SQLITE_OK;
    {
        const Connection to = open(destination, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        sqlite3_busy_timeout(to.get(), static_cast<int>(busyTimeout.count()));
        sqlite3_backup* backup = sqlite3_backup_init(to.get(), "main", from.get(), "main");
        if (backup == nullptr) {
            const std::string message = sqlite3_errmsg(to.get());
            ::unlink(destination.c_str());
            throw QMSQLiteDatabaseError::execError(message);
        }
        // All pages in one step: the copy holds one read transaction on the
        // source from its first page to its last.
        result = sqlite3_backup_step(backup, -1);
        sqlite3_backup_finish(backup);
    }
    if (result != SQLITE_DONE) {
        ::unlink(destination.c_str());
        throw QMSQLiteDatabaseError::execError(sqlite3_errstr(result));
    }
}

}  // namespace qm
