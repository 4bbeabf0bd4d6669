#include "shared/elevation/ElevationConfigurationDatabase.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/identity/AccountDirectory.h"
#include "platform/root/SystemPath.h"
#include "platform/security/authorization/AuthorizationEngine.h"
#include "shared/sqlite/QMSQLiteDatabase.h"
#include "shared/sqlite/QMSQLiteFileAccess.h"

namespace qm {
namespace {

constinit ProcessWide<const ElevationConfigurationStorageLocation> installedLocation(
    []() -> std::shared_ptr<const ElevationConfigurationStorageLocation> {
        return std::make_shared<const ElevationConfigurationStorageLocation>(
            ElevationConfigurationStorageLocation{
                systemPath("/Library/Application Support/Quillmark/ElevationConfigurationStorage.db")});
    });

// The "value" of "Version" carries no UNIQUE: with it, a configuration whose
// version equals its json version could never be stored.
constexpr std::array<std::string_view, 9> kTables{
    R"(CREATE TABLE IF NOT EXISTS "Version" (
    "name" TEXT UNIQUE,
    "value" INTEGER
);)",
    R"(CREATE TABLE IF NOT EXISTS "Right" (
    "index" INTEGER UNIQUE,
    "name" TEXT UNIQUE
);)",
    R"(CREATE TABLE IF NOT EXISTS "Rule" (
    "index" INTEGER UNIQUE,
    "name" TEXT UNIQUE
);)",
    R"(CREATE TABLE IF NOT EXISTS "DelegatesMap" (
    "rightIndex" INTEGER,
    "ruleIndex" INTEGER,
    "ruleOrder" INTEGER,
    FOREIGN KEY ("rightIndex") REFERENCES Right("index") ON DELETE CASCADE,
    FOREIGN KEY ("ruleIndex") REFERENCES Rule("index") ON DELETE CASCADE,
    UNIQUE("rightIndex","ruleIndex")
);)",
    R"(CREATE TABLE IF NOT EXISTS "SystemPrivateRight" (
    "rightIndex" INTEGER UNIQUE,
    FOREIGN KEY ("rightIndex") REFERENCES Right("index") ON DELETE CASCADE
);)",
    R"(CREATE TABLE IF NOT EXISTS "RightThatRequireUI" (
    "rightIndex" INTEGER UNIQUE,
    FOREIGN KEY ("rightIndex") REFERENCES Right("index") ON DELETE CASCADE
);)",
    R"(CREATE TABLE IF NOT EXISTS "QuillmarkRuleDefinition" (
    "ruleIndex" INTEGER UNIQUE,
    "definition" TEXT,
    FOREIGN KEY ("ruleIndex") REFERENCES Rule("index") ON DELETE CASCADE
);)",
    R"(CREATE TABLE IF NOT EXISTS "SkippedApplication" (
    "path" TEXT UNIQUE
);)",
    R"(CREATE TABLE IF NOT EXISTS "AllowedApplication" (
    "path" TEXT UNIQUE
);)",
};

// The other four tables empty themselves through their cascading foreign keys.
constexpr std::array<std::string_view, 5> kClear{
    "DELETE FROM Version;",
    "DELETE FROM Right;",
    "DELETE FROM Rule;",
    "DELETE FROM SkippedApplication;",
    "DELETE FROM AllowedApplication;",
};

// How long a statement waits for another process's lock before it fails: a
// reader meets the agent's write only while that write commits.
constexpr std::string_view kBusyTimeout = "busy_timeout=5000";

// Other programs read the file and trust it: it is root's and nobody else
// may write it, whatever the umask of the process that created it. Besides
// root's programs, the authorization host reads it, which runs as an account
// of its own: the group is that account's, and nobody else reads it. SQLite
// gives its journal the same owner and mode.
QMFileAccess authorizationHostReads() {
    QMFileAccess access{0640, 0};
    try {
        const auto accounts = accountDirectory()->usersNamed(AuthorizationEngineNames::hostAccount);
        if (accounts.size() == 1) {
            const auto& attributes = accounts[0].attributes;
            access.group = static_cast<gid_t>(std::stoul(
                attributes.primaryGroupID.empty() ? attributes.uniqueID : attributes.primaryGroupID));
        }
    } catch (const std::exception&) {
        // No host can run then: root's group reads it alone.
    }
    return access;
}

// The file is made with its owner and mode before SQLite opens it: a file
// made readable by everybody could be opened in that moment and read through
// that descriptor for ever.
const std::string& restricted(const std::string& path, ElevationConfigurationDatabase::Opening opening) {
    try {
        restrictDatabaseFiles(path, authorizationHostReads(),
                              opening == ElevationConfigurationDatabase::Opening::creatingWhenMissing);
    } catch (const std::system_error& error) {
        throw QMSQLiteDatabaseError::initError(error.what());
    }
    return path;
}

// Runs one prepared insert per row, stopping at the first failure.
class Inserter {
  public:
    Inserter(QMSQLiteDatabase& db, std::string_view sql) : statement_(db.prepare(std::string(sql))) {}

    template <class... Values>
    void row(const Values&... values) {
        int index = 1;
        (bind(index++, values), ...);
        while (statement_->checkedStep()) {
        }
        statement_->reset();
    }

  private:
    void bind(int index, std::int64_t value) { statement_->bindInteger(index, value); }
    void bind(int index, const std::string& value) { statement_->bindText(index, value); }

    std::unique_ptr<QMSQLiteStatement> statement_;
};

// Ends a transaction that did not commit. A failed statement may already have
// made SQLite end it, so the rollback's own failure says nothing.
class Transaction {
  public:
    Transaction(QMSQLiteDatabase& db, std::string_view begin) : db_(db) { db_.exec(std::string(begin)); }
    ~Transaction() {
        if (open_ && !db_.isAutocommit()) {
            try {
                db_.exec("ROLLBACK;");
            } catch (const QMSQLiteDatabaseError&) {
            }
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit() {
        db_.exec("COMMIT;");
        open_ = false;
    }

  private:
    QMSQLiteDatabase& db_;
    bool open_ = true;
};

template <class Each>
void forEachRow(QMSQLiteDatabase& db, std::string_view sql, Each&& each) {
    const auto statement = db.prepare(std::string(sql));
    while (statement->checkedStep()) each(*statement);
}

std::map<std::int64_t, std::string> namesByIndex(QMSQLiteDatabase& db, std::string_view sql) {
    std::map<std::int64_t, std::string> names;
    forEachRow(db, sql, [&](QMSQLiteStatement& row) {
        if (auto name = row.getText(1)) names.insert_or_assign(row.getInteger(0), std::move(*name));
    });
    return names;
}

template <class T, class Read>
std::set<T> column(QMSQLiteDatabase& db, std::string_view sql, Read&& read) {
    std::set<T> values;
    forEachRow(db, sql, [&](QMSQLiteStatement& row) {
        if (auto value = read(row)) values.insert(std::move(*value));
    });
    return values;
}

std::optional<std::int64_t> version(QMSQLiteDatabase& db, std::string_view sql) {
    std::optional<std::int64_t> value;
    const auto statement = db.prepare(std::string(sql));
    if (statement->checkedStep()) value = statement->getInteger(1);
    return value;
}

}  // namespace

std::shared_ptr<const ElevationConfigurationStorageLocation>
ElevationConfigurationStorageLocation::current() {
    return installedLocation.get();
}

ScopedElevationConfigurationStorageLocation::ScopedElevationConfigurationStorageLocation(
    std::shared_ptr<const ElevationConfigurationStorageLocation> location)
    : Scoped(installedLocation, std::move(location)) {}

ElevationConfigurationDatabase::ElevationConfigurationDatabase(Opening opening)
    : ElevationConfigurationDatabase(ElevationConfigurationStorageLocation::current()->path, opening) {}

ElevationConfigurationDatabase::ElevationConfigurationDatabase(const std::string& path, Opening opening)
    : db_(std::make_unique<QMSQLiteDatabase>(
          restricted(path, opening),
          opening == Opening::creatingWhenMissing
              ? std::vector<QMSQLiteOpenFlagType>{QMSQLiteOpenFlagType::create,
                                                  QMSQLiteOpenFlagType::readWrite,
                                                  QMSQLiteOpenFlagType::fullMutex}
              : std::vector<QMSQLiteOpenFlagType>{QMSQLiteOpenFlagType::readWrite,
                                                  QMSQLiteOpenFlagType::fullMutex})) {
    db_->pragma("foreign_keys=ON");
    db_->pragma(std::string(kBusyTimeout));
    for (const auto table : kTables) db_->exec(std::string(table));
}

ElevationConfigurationDatabase::~ElevationConfigurationDatabase() = default;

void ElevationConfigurationDatabase::write(const ElevationConfiguration& configuration,
                                           std::int64_t jsonVersion) {
    const RWLock::WriteGuard guard(rwLock_);
    // Taking the write lock at the start keeps a reader in another process
    // from holding up the write half-way; readers see the old rows until the
    // commit.
    Transaction transaction(*db_, "BEGIN IMMEDIATE;");
    for (const auto statement : kClear) db_->exec(std::string(statement));

    Inserter(*db_, "INSERT INTO Version (name, value) VALUES ('configurationVersion', ?);")
        .row(configuration.version);
    Inserter(*db_, "INSERT INTO Version (name, value) VALUES ('jsonVersion', ?);").row(jsonVersion);
    // A collection without elements runs no statement.
    const auto insertEach = [&](std::string_view sql, const auto& collection, auto&& insert) {
        if (collection.empty()) return;
        Inserter inserter(*db_, sql);
        for (const auto& element : collection) insert(inserter, element);
    };
    const auto pair = [](Inserter& inserter, const auto& entry) { inserter.row(entry.first, entry.second); };
    const auto single = [](Inserter& inserter, const auto& value) { inserter.row(value); };
    insertEach("INSERT INTO Right (\"index\", name) VALUES (?, ?);", configuration.rights, pair);
    insertEach("INSERT INTO Rule (\"index\", name) VALUES (?, ?);", configuration.rules, pair);
    insertEach("INSERT INTO SystemPrivateRight (rightIndex) VALUES (?);", configuration.systemPrivateRights,
               single);
    insertEach("INSERT INTO RightThatRequireUI (rightIndex) VALUES (?);", configuration.rightsThatRequireUI,
               single);
    insertEach("INSERT INTO DelegatesMap (rightIndex, ruleIndex, ruleOrder) VALUES (?, ?, ?);",
               configuration.delegatesMap, [](Inserter& inserter, const auto& entry) {
                   const auto& [right, rules] = entry;
                   for (std::size_t order = 0; order < rules.size(); ++order)
                       inserter.row(right, rules[order], static_cast<std::int64_t>(order));
               });
    // A right that delegates to no rule still has its entry: without a row
    // it would read back missing, and the stored configuration would differ
    // from the one received. Its row names no rule and no position.
    insertEach("INSERT INTO DelegatesMap (rightIndex, ruleIndex, ruleOrder) VALUES (?, NULL, NULL);",
               configuration.delegatesMap, [](Inserter& inserter, const auto& entry) {
                   if (entry.second.empty()) inserter.row(entry.first);
               });
    insertEach("INSERT INTO QuillmarkRuleDefinition (ruleIndex, definition) VALUES (?, ?);",
               configuration.quillMarkRuleDefinitions, pair);
    insertEach("INSERT INTO SkippedApplication (path) VALUES (?);", configuration.skippedApplications,
               single);
    insertEach("INSERT INTO AllowedApplication (path) VALUES (?);", configuration.allowedApplications,
               single);
    transaction.commit();
}

std::optional<ElevationConfiguration> ElevationConfigurationDatabase::read() {
    const RWLock::ReadGuard guard(rwLock_);
    const std::lock_guard transactionGuard(readTransactionMutex_);
    // One read transaction: a write by another process between two queries
    // would otherwise mix two configurations.
    Transaction transaction(*db_, "BEGIN;");
    const auto stored = version(*db_, "SELECT name, value FROM Version WHERE name='configurationVersion';");
    if (!stored || *stored == 0) return std::nullopt;

    ElevationConfiguration configuration;
    configuration.version = *stored;
    configuration.rights = namesByIndex(*db_, "SELECT \"index\", name FROM Right;");
    configuration.rules = namesByIndex(*db_, "SELECT \"index\", name FROM Rule;");
    const auto index = [](QMSQLiteStatement& row) { return std::optional(row.getInteger(0)); };
    configuration.systemPrivateRights =
        column<std::int64_t>(*db_, "SELECT rightIndex FROM SystemPrivateRight;", index);
    configuration.rightsThatRequireUI =
        column<std::int64_t>(*db_, "SELECT rightIndex FROM RightThatRequireUI;", index);
    // Each list is rebuilt in ruleOrder whatever order the rows come in.
    // Inserting each rule at its position in the list read so far does not
    // do that: rows of orders 2, 1, 0 would give 0, 2, 1.
    std::map<std::int64_t, std::vector<std::pair<std::int64_t, std::int64_t>>> delegates;
    forEachRow(*db_, "SELECT rightIndex, ruleIndex, ruleOrder FROM DelegatesMap;",
               [&](QMSQLiteStatement& row) {
                   auto& rules = delegates[row.getInteger(0)];
                   if (!row.isNull(1)) rules.emplace_back(row.getInteger(2), row.getInteger(1));
               });
    for (auto& [right, rules] : delegates) {
        std::stable_sort(rules.begin(), rules.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        auto& list = configuration.delegatesMap[right];
        list.reserve(rules.size());
        for (const auto& [order, rule] : rules) list.push_back(rule);
    }
    configuration.quillMarkRuleDefinitions =
        namesByIndex(*db_, "SELECT ruleIndex, definition FROM QuillmarkRuleDefinition;");
    const auto path = [](QMSQLiteStatement& row) { return row.getText(0); };
    configuration.skippedApplications =
        column<std::string>(*db_, "SELECT path FROM SkippedApplication;", path);
    configuration.allowedApplications =
        column<std::string>(*db_, "SELECT path FROM AllowedApplication;", path);
    transaction.commit();
    return configuration;
}

std::int64_t ElevationConfigurationDatabase::getJsonVersion() {
    const RWLock::ReadGuard guard(rwLock_);
    return version(*db_, "SELECT name, value FROM Version WHERE name='jsonVersion';").value_or(0);
}

}  // namespace qm
