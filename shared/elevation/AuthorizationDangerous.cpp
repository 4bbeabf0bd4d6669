#include "shared/elevation/AuthorizationDangerous.h"

#include <sqlite3.h>

#include <utility>

#include "platform/root/SystemPath.h"
#include "shared/base/Logger.h"

namespace qm {

namespace {

void log(const std::string& message) {
    Logger::shared()->debug(message);
}

// The statement as it names a row, with each name bound as a parameter: the
// database sees the same statement for every name, so no name can change
// what it does.
struct PreparedStatement {
    sqlite3_stmt* statement = nullptr;
    ~PreparedStatement() { sqlite3_finalize(statement); }
};

}  // namespace

AuthorizationDangerous::AuthorizationDangerous() : AuthorizationDangerous(systemPath("/var/db/auth.db")) {}

AuthorizationDangerous::AuthorizationDangerous(std::string authDbPath) : authDbPath_(std::move(authDbPath)) {}

AuthorizationDangerous::~AuthorizationDangerous() {
    if (db_) sqlite3_close_v2(db_);
}

bool AuthorizationDangerous::open() {
    if (db_) return true;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(authDbPath_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return false;
    }
    // The system's own service may hold the file's lock for a moment.
    sqlite3_busy_timeout(db, 5'000);
    db_ = db;
    return true;
}

std::optional<std::int32_t> AuthorizationDangerous::getRuleId(const std::string& name) {
    PreparedStatement query;
    if (!db_ || sqlite3_prepare_v2(db_, "SELECT id from rules WHERE name==?1", -1, &query.statement,
                                   nullptr) != SQLITE_OK) {
        log("AuthorizationDangerous: Error preparing getRuleId query: " +
            std::string(db_ ? sqlite3_errmsg(db_) : "not open") + ".");
        return std::nullopt;
    }
    sqlite3_bind_text(query.statement, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(query.statement) == SQLITE_ROW) return sqlite3_column_int(query.statement, 0);
    log("AuthorizationDangerous: Id for rule " + name + " not found.");
    return std::nullopt;
}

bool AuthorizationDangerous::addDelegate(std::int32_t ruleId, std::int32_t delegateId, std::int64_t order) {
    const std::string sql = "INSERT INTO delegates_map (r_id, d_id, ord) VALUES (" + std::to_string(ruleId) +
                            ", " + std::to_string(delegateId) + ", " + std::to_string(order) + ");";
    if (db_ && sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    log("AuthorizationDangerous: Can't add delegate " + std::to_string(delegateId) + " for rule " +
        std::to_string(ruleId) + " (order " + std::to_string(order) + ").");
    return false;
}

bool AuthorizationDangerous::removeDelegates(std::int32_t ruleId) {
    const std::string sql = " DELETE FROM delegates_map WHERE r_id == " + std::to_string(ruleId) + ";";
    if (db_ && sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    log("AuthorizationDangerous: Can't remove delegates for rule " + std::to_string(ruleId) + ".");
    return false;
}

bool AuthorizationDangerous::updateRule(const std::string& name) {
    PreparedStatement update;
    const bool done =
        db_ &&
        sqlite3_prepare_v2(db_,
                           "UPDATE rules SET class = 2, kofn = 1, timeout = NULL, flags = 0, tries = NULL, "
                           "'group' = NULL WHERE name==?1;",
                           -1, &update.statement, nullptr) == SQLITE_OK &&
        sqlite3_bind_text(update.statement, 1, name.data(), static_cast<int>(name.size()),
                          SQLITE_TRANSIENT) == SQLITE_OK &&
        sqlite3_step(update.statement) == SQLITE_DONE;
    if (done) return true;
    log("AuthorizationDangerous: Can't update rule " + name + ".");
    return false;
}

bool AuthorizationDangerous::replaceDelegates(const std::string& rightName,
                                              const std::vector<std::string>& ruleNames) {
    const auto rightId = getRuleId(rightName);
    if (!rightId) {
        log("AuthorizationDangerous: Rule id for " + rightName + " not found.");
        return false;
    }
    std::vector<std::int32_t> ruleIds;
    ruleIds.reserve(ruleNames.size());
    for (const auto& ruleName : ruleNames) {
        const auto ruleId = getRuleId(ruleName);
        if (!ruleId) {
            log("AuthorizationDangerous: Rule id for " + ruleName + " not found.");
            return false;
        }
        ruleIds.push_back(*ruleId);
    }

    // The delete, the inserts and the row's rewrite stand or fall together:
    // a right left with part of its delegates would grant or refuse on rules
    // nobody chose.
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    bool written = removeDelegates(*rightId);
    for (std::size_t order = 0; written && order < ruleIds.size(); ++order)
        written = addDelegate(*rightId, ruleIds[order], static_cast<std::int64_t>(order));
    written = written && updateRule(rightName);
    if (written && sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    return false;
}

}  // namespace qm
