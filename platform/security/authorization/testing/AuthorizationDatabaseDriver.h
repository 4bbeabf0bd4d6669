#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/security/authorization/AuthorizationServices.h"

namespace qm::test {

// One row of the stand-in's `rules` table.
struct AuthorizationRuleRow {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::int64_t> ruleClass;
    std::optional<std::int64_t> kofn;
    std::optional<std::int64_t> timeout;
    std::optional<std::int64_t> flags;
    std::optional<std::int64_t> tries;
    std::optional<std::string> group;
    bool operator==(const AuthorizationRuleRow&) const = default;
};

// One row of `delegates_map`.
struct AuthorizationDelegateRow {
    std::int64_t rId = 0;
    std::int64_t dId = 0;
    std::int64_t ord = 0;
    bool operator==(const AuthorizationDelegateRow&) const = default;
};

// The stand-in's hooks for tests (install with ScopedAuthorizationServicesHooks):
// counts the calls that reach the database, fails chosen ones, and reads the
// database file directly. Use it under a temporary system root.
class AuthorizationDatabaseDriver : public AuthorizationServicesHooks {
  public:
    using Call = AuthorizationServicesHooks::Call;

    // Every later call of that kind (for that right only, when one is named)
    // fails with the status; errAuthorizationSuccess lifts it.
    void failCall(Call call, OSStatus status, std::optional<std::string> rightName = std::nullopt) {
        std::lock_guard lock(mutex_);
        failures_[{call, rightName.value_or("")}] = status;
    }
    void failCreation(OSStatus status) { failCall(Call::create, status); }

    // Calls that reached the database (not failed by this driver).
    int count(Call call) const {
        std::lock_guard lock(mutex_);
        const auto found = counts_.find(call);
        return found == counts_.end() ? 0 : found->second;
    }
    int writes() const { return count(Call::rightSet) + count(Call::rightRemove); }
    // The right names of the writes, in order.
    std::vector<std::string> writtenRights() const {
        std::lock_guard lock(mutex_);
        return written_;
    }

    OSStatus willCall(Call call, const std::string& rightName) override {
        std::lock_guard lock(mutex_);
        for (const auto& key : {std::pair{call, rightName}, std::pair{call, std::string()}}) {
            const auto found = failures_.find(key);
            if (found != failures_.end() && found->second != errAuthorizationSuccess) return found->second;
        }
        ++counts_[call];
        if (call == Call::rightSet || call == Call::rightRemove) written_.push_back(rightName);
        return errAuthorizationSuccess;
    }

    // --- The database file ---

    static std::optional<AuthorizationRuleRow> rule(const std::string& name) {
        for (auto& row : rules())
            if (row.name == name) return row;
        return std::nullopt;
    }

    static std::vector<AuthorizationRuleRow> rules() {
        std::vector<AuthorizationRuleRow> rows;
        query("SELECT id, name, class, kofn, timeout, flags, tries, \"group\" FROM rules ORDER BY id",
              [&](sqlite3_stmt* s) {
                  AuthorizationRuleRow row;
                  row.id = sqlite3_column_int64(s, 0);
                  row.name = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
                  std::optional<std::int64_t>* integers[] = {&row.ruleClass, &row.kofn, &row.timeout,
                                                             &row.flags, &row.tries};
                  for (int i = 0; i < 5; ++i)
                      if (sqlite3_column_type(s, i + 2) != SQLITE_NULL)
                          *integers[i] = sqlite3_column_int64(s, i + 2);
                  if (sqlite3_column_type(s, 7) != SQLITE_NULL)
                      row.group = reinterpret_cast<const char*>(sqlite3_column_text(s, 7));
                  rows.push_back(std::move(row));
              });
        return rows;
    }

    static std::vector<AuthorizationDelegateRow> delegates() {
        std::vector<AuthorizationDelegateRow> rows;
        query("SELECT r_id, d_id, ord FROM delegates_map ORDER BY r_id, ord, d_id", [&](sqlite3_stmt* s) {
            rows.push_back(
                {sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1), sqlite3_column_int64(s, 2)});
        });
        return rows;
    }

    // The names a right delegates to with their ord, in ord order.
    static std::vector<std::pair<std::string, std::int64_t>> delegatesOf(const std::string& rightName) {
        std::vector<std::pair<std::string, std::int64_t>> rows;
        const auto right = rule(rightName);
        if (!right) return rows;
        std::map<std::int64_t, std::string> names;
        for (const auto& row : rules()) names[row.id] = row.name;
        for (const auto& row : delegates())
            if (row.rId == right->id) rows.emplace_back(names[row.dId], row.ord);
        return rows;
    }

    // Runs SQL on the file (to set up an odd state, or to make writes fail
    // with a trigger).
    static bool execute(const std::string& sql) {
        sqlite3* db = nullptr;
        const bool opened = sqlite3_open_v2(authorizationDatabasePath().c_str(), &db, SQLITE_OPEN_READWRITE,
                                            nullptr) == SQLITE_OK;
        const bool ran = opened && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close_v2(db);
        return ran;
    }

    // Writes the default rights file the database is seeded and reset from.
    static void writeDefaultRights(const AuthorizationDictionary& rights) {
        const std::string text = authorizationPropertyListXML({{"rights", AuthorizationValue(rights)}});
        const std::string path = defaultRightsPath();
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }

  private:
    template <class Row>
    static void query(const char* sql, Row&& row) {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(authorizationDatabasePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK)
                while (sqlite3_step(statement) == SQLITE_ROW) row(statement);
            sqlite3_finalize(statement);
        }
        sqlite3_close_v2(db);
    }

    mutable std::mutex mutex_;
    std::map<std::pair<Call, std::string>, OSStatus> failures_;
    std::map<Call, int> counts_;
    std::vector<std::string> written_;
};

}  // namespace qm::test
