/*
 * Stores authorization rights in an SQLite database and turns them back into property-list
 * dictionaries. A definition is split on writing: some keys go to columns, the names of a
 * rule-class right go to an ordered map table, and the rest goes into one binary property list;
 * reading merges the three again. The public right calls check their arguments, then ask the
 * installed hooks, then open the database for that one call. Opening creates the tables and seeds
 * them from the default rights file when they are missing. Changes to rights run inside a
 * transaction, so a failed one leaves the earlier state.
 */
#include "platform/security/authorization/AuthorizationServices.h"

#include <plist/plist.h>
#include <sqlite3.h>
#include <syslog.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <utility>

#include "platform/defaults/QMPropertyListParser.h"
#include "platform/root/SystemLog.h"
#include "platform/root/SystemPath.h"
#include "platform/root/UniqueHandle.h"

namespace qm {

// Carries no data: what a caller holds is the address of an object that lives exactly as long as
// its SFAuthorization.
struct AuthorizationOpaqueRef {};

namespace {

// The default is no hooks at all. Being constinit, the variable is ready before any dynamic
// initializer runs, so a call made that early still finds it.
constinit ProcessWide<AuthorizationServicesHooks> installedHooks(
    []() -> std::shared_ptr<AuthorizationServicesHooks> { return nullptr; });

// With no hooks installed the call goes ahead. Callers ask before they open the database, so a
// status other than success ends the call with the database untouched.
OSStatus hookStatus(AuthorizationServicesHooks::Call call, const std::string& rightName) {
    const auto hooks = installedHooks.get();
    return hooks ? hooks->willCall(call, rightName) : errAuthorizationSuccess;
}

// The platform's numbers for the classes a rights row can have.
constexpr std::int64_t kClassUser = 1;
constexpr std::int64_t kClassRule = 2;
constexpr std::int64_t kClassMechanisms = 3;
constexpr std::int64_t kClassAllow = 4;
constexpr std::int64_t kClassDeny = 5;

// Read in both directions, by classNumber when a right is written and by className when it is
// read. The numbers are stored in the rows, so changing one changes what existing rows mean.
constexpr std::pair<const char*, std::int64_t> kClasses[] = {
    {"user", kClassUser},   {"rule", kClassRule}, {"evaluate-mechanisms", kClassMechanisms},
    {"allow", kClassAllow}, {"deny", kClassDeny},
};

// An unknown name gives none; writeRight then leaves the "class" text in the property list and the
// column null, and readRight hands it back unchanged.
std::optional<std::int64_t> classNumber(const std::string& name) {
    for (const auto& [text, number] : kClasses)
        if (name == text) return number;
    return std::nullopt;
}

const char* className(std::int64_t number) {
    for (const auto& [text, value] : kClasses)
        if (value == number) return text;
    return nullptr;
}

// --- Values to and from property-list nodes ---

plist_t toNode(const AuthorizationValue& value) {
    // One overload for each kind of value. A container takes ownership of the nodes appended to
    // it, so freeing the outermost node frees the whole tree.
    struct Visitor {
        plist_t operator()(bool v) const { return plist_new_bool(v ? 1 : 0); }
        plist_t operator()(std::int64_t v) const { return plist_new_uint(static_cast<std::uint64_t>(v)); }
        plist_t operator()(double v) const { return plist_new_real(v); }
        plist_t operator()(const std::string& v) const { return plist_new_string(v.c_str()); }
        plist_t operator()(const AuthorizationArray& v) const {
            plist_t array = plist_new_array();
            for (const auto& item : v) plist_array_append_item(array, toNode(item));
            return array;
        }
        plist_t operator()(const AuthorizationDictionary& v) const {
            plist_t dictionary = plist_new_dict();
            for (const auto& [key, item] : v) plist_dict_set_item(dictionary, key.c_str(), toNode(item));
            return dictionary;
        }
    };
    return std::visit(Visitor{}, value.value);
}

// Declared ahead because dictionaryFromNode and fromNode call each other for nested values.
std::optional<AuthorizationValue> fromNode(plist_t node);

// Calls `visit` with each key and item of a dictionary node, in its order,
// until it answers false; answers whether every item was visited.
template <class Visit>
bool visitDictionary(plist_t node, Visit visit) {
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(node, &iterator);
    const UniqueHandle<void, std::free> iteratorOwner(iterator);
    while (true) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, iterator, &key, &item);
        if (key == nullptr) return true;
        // The key is a copy that must be freed each round, so a visitor that wants to keep it has
        // to copy it. The item still belongs to the dictionary and is not freed here.
        const UniqueHandle<char, std::free> keyOwner(key);
        if (!visit(static_cast<const char*>(key), item)) return false;
    }
}

// All or nothing: one item that cannot be read makes the whole dictionary none. A null node is
// accepted, so decode can pass on the root of a failed parse unchecked.
std::optional<AuthorizationDictionary> dictionaryFromNode(plist_t node) {
    if (node == nullptr || plist_get_node_type(node) != PLIST_DICT) return std::nullopt;
    AuthorizationDictionary dictionary;
    const bool whole = visitDictionary(node, [&](const char* key, plist_t item) {
        auto value = fromNode(item);
        if (!value) return false;
        dictionary.emplace(key, std::move(*value));
        return true;
    });
    if (!whole) return std::nullopt;
    return dictionary;
}

std::optional<AuthorizationValue> fromNode(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return AuthorizationValue(value != 0);
        }
        case PLIST_UINT: {
            std::uint64_t value = 0;
            plist_get_uint_val(node, &value);
            // Undoes the cast in toNode: -1 goes into a node as 2^64 - 1 and comes out as -1
            // again.
            return AuthorizationValue(static_cast<std::int64_t>(value));
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return AuthorizationValue(value);
        }
        case PLIST_STRING: {
            const auto text = propertylist::text(node);
            if (!text) return std::nullopt;
            return AuthorizationValue(std::string(*text));
        }
        case PLIST_ARRAY: {
            AuthorizationArray array;
            const std::uint32_t count = plist_array_get_size(node);
            for (std::uint32_t i = 0; i < count; ++i) {
                auto item = fromNode(plist_array_get_item(node, i));
                if (!item) return std::nullopt;
                array.push_back(std::move(*item));
            }
            return AuthorizationValue(std::move(array));
        }
        case PLIST_DICT: {
            auto dictionary = dictionaryFromNode(node);
            if (!dictionary) return std::nullopt;
            return std::optional<AuthorizationValue>(std::in_place, std::move(*dictionary));
        }
        // Kinds without a counterpart end here, and the none travels up through every enclosing
        // array and dictionary. A single date deep inside a right therefore makes that whole right
        // unreadable.
        default:
            return std::nullopt;
    }
}

// The bytes are allocated by the library and freed by the owner once copied into the string. If
// none were produced the result is empty, which decode reads as an empty dictionary.
std::string encode(const AuthorizationDictionary& dictionary) {
    const propertylist::Tree tree(toNode(AuthorizationValue(dictionary)));
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(tree.get(), &bytes, &length);
    const UniqueHandle<char, std::free> owner(bytes);
    return bytes ? std::string(bytes, length) : std::string();
}

// Bytes that do not parse, or whose root is not a dictionary, give an empty dictionary and no
// error, so readRight can still answer with what the columns hold.
AuthorizationDictionary decode(std::string_view bytes) {
    if (bytes.empty()) return {};
    const auto tree = propertylist::parse(bytes);
    return dictionaryFromNode(tree.get()).value_or(AuthorizationDictionary{});
}

// --- The database ---

using Database = UniqueHandle<sqlite3, sqlite3_close_v2>;
using Statement = UniqueHandle<sqlite3_stmt, sqlite3_finalize>;

// In delegates_map, r_id is the row of the rule-class right, d_id the row of a right it names and
// ord the place in its list. The UNIQUE on name is what lets writeRight use ON CONFLICT(name). No
// foreign keys tie the tables together, so code that deletes a rule must clear its map rows
// itself.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS rules (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, "
    "class INTEGER, kofn INTEGER, timeout INTEGER, flags INTEGER, tries INTEGER, 'group' TEXT, "
    "definition BLOB);"
    "CREATE TABLE IF NOT EXISTS delegates_map (r_id INTEGER NOT NULL, d_id INTEGER NOT NULL, "
    "ord INTEGER NOT NULL);";

// A statement that cannot be prepared gives an empty handle, which callers must test before
// binding.
Statement prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return Statement();
    return Statement(statement);
}

// Runs several statements separated by semicolons and stops at the first that fails; the schema
// and the emptying in seed depend on that.
bool exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// None stands both for a name without a row and for a statement that failed.
std::optional<std::int64_t> rowId(sqlite3* db, const std::string& name) {
    const Statement statement = prepare(db, "SELECT id FROM rules WHERE name = ?1");
    if (!statement) return std::nullopt;
    sqlite3_bind_text(statement.get(), 1, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(statement.get()) != SQLITE_ROW) return std::nullopt;
    return sqlite3_column_int64(statement.get(), 0);
}

// The rule names a "rule" entry lists: one text or a list of texts.
std::optional<std::vector<std::string>> ruleNames(const AuthorizationValue& value) {
    if (const auto* text = std::get_if<std::string>(&value.value)) return std::vector<std::string>{*text};
    const auto* array = std::get_if<AuthorizationArray>(&value.value);
    if (!array) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& item : *array) {
        const auto* text = std::get_if<std::string>(&item.value);
        // One item that is not text spoils the whole list, and writeRight then refuses the
        // definition. An empty list is valid and means no delegates.
        if (!text) return std::nullopt;
        names.push_back(*text);
    }
    return names;
}

// Moves an integer entry into its column and takes the key out of `remaining`, so it is not stored
// twice. An entry of another type stays: a timeout given as the text "300" leaves the column null,
// is kept in the property list and is read back as text. `rest` and `remaining` must be two
// objects, since `found` points into `rest`.
void bindOptionalInteger(sqlite3_stmt* statement, int index, const AuthorizationDictionary& rest,
                         const char* key, AuthorizationDictionary& remaining) {
    const auto found = rest.find(key);
    if (found != rest.end()) {
        if (const auto* number = std::get_if<std::int64_t>(&found->second.value)) {
            sqlite3_bind_int64(statement, index, *number);
            remaining.erase(key);
            return;
        }
    }
    sqlite3_bind_null(statement, index);
}

// Writes one right's row and, for a rule-class right, its delegates; false
// when a named rule does not exist or a statement fails. The caller holds
// the transaction.
bool writeRight(sqlite3* db, const std::string& name, const AuthorizationDictionary& definition) {
    // Keys leave this copy as they find a place elsewhere. For {class: "rule", rule: ["a", "b"],
    // timeout: 300, comment: "x"} the class column gets 2, the timeout column 300, delegates_map
    // two rows with ord 0 and 1, and the property list keeps only the comment.
    AuthorizationDictionary rest = definition;
    std::optional<std::int64_t> classValue;
    std::optional<std::vector<std::string>> delegates;
    if (const auto found = definition.find("class"); found != definition.end()) {
        if (const auto* text = std::get_if<std::string>(&found->second.value)) {
            classValue = classNumber(*text);
            if (classValue) rest.erase("class");
        }
    }
    // Only a rule-class right has its "rule" entry turned into map rows. For another class the
    // entry stays in the property list like any unknown key.
    if (classValue == kClassRule) {
        const auto found = definition.find("rule");
        if (found != definition.end()) {
            delegates = ruleNames(found->second);
            if (!delegates) return false;
            rest.erase("rule");
        } else {
            // A rule-class right without a "rule" entry is written with no delegates; the first
            // round of seed depends on this being accepted.
            delegates.emplace();
        }
    }
    // Names are resolved before the row is written, so each named rule must already have a row. A
    // new right that names itself therefore fails.
    std::vector<std::int64_t> delegateIds;
    if (delegates) {
        for (const auto& delegate : *delegates) {
            const auto id = rowId(db, delegate);
            if (!id) return false;
            delegateIds.push_back(*id);
        }
    }

    // Updating on conflict keeps the row's id. Deleting and inserting again would give a new id
    // and cut the right out of the lists of other rules that name it.
    const Statement upsert =
        prepare(db,
                "INSERT INTO rules (name, class, kofn, timeout, flags, tries, 'group', "
                "definition) VALUES (?1, ?2, ?3, ?4, 0, ?5, ?6, ?7) ON CONFLICT(name) DO "
                "UPDATE SET class = ?2, kofn = ?3, timeout = ?4, flags = 0, tries = ?5, "
                "'group' = ?6, definition = ?7");
    if (!upsert) return false;
    sqlite3_stmt* s = upsert.get();
    sqlite3_bind_text(s, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    if (classValue)
        sqlite3_bind_int64(s, 2, *classValue);
    else
        sqlite3_bind_null(s, 2);
    AuthorizationDictionary remaining = rest;
    bindOptionalInteger(s, 3, rest, "k-of-n", remaining);
    bindOptionalInteger(s, 4, rest, "timeout", remaining);
    bindOptionalInteger(s, 5, rest, "tries", remaining);
    const auto group = rest.find("group");
    const std::string* groupText =
        group != rest.end() ? std::get_if<std::string>(&group->second.value) : nullptr;
    if (groupText) {
        sqlite3_bind_text(s, 6, groupText->c_str(), static_cast<int>(groupText->size()), SQLITE_TRANSIENT);
        remaining.erase("group");
    } else {
        sqlite3_bind_null(s, 6);
    }
    const std::string encoded = encode(remaining);
    sqlite3_bind_blob(s, 7, encoded.data(), static_cast<int>(encoded.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(s) != SQLITE_DONE) return false;

    // Looked up by name because the row may have been updated and not inserted, in which case
    // SQLite's last insert id would not be this row's.
    const auto id = rowId(db, name);
    if (!id) return false;
    // The old list is cleared whatever the new class is, so a right that stops being a rule keeps
    // no delegates.
    const Statement clear = prepare(db, "DELETE FROM delegates_map WHERE r_id = ?1");
    if (!clear) return false;
    sqlite3_bind_int64(clear.get(), 1, *id);
    if (sqlite3_step(clear.get()) != SQLITE_DONE) return false;
    const Statement insert = prepare(db, "INSERT INTO delegates_map (r_id, d_id, ord) VALUES (?1, ?2, ?3)");
    if (!insert) return false;
    for (std::size_t ord = 0; ord < delegateIds.size(); ++ord) {
        // A statement that has been stepped must be reset before it takes new bindings; the first
        // reset has nothing to undo.
        sqlite3_reset(insert.get());
        sqlite3_bind_int64(insert.get(), 1, *id);
        sqlite3_bind_int64(insert.get(), 2, delegateIds[ord]);
        sqlite3_bind_int64(insert.get(), 3, static_cast<std::int64_t>(ord));
        if (sqlite3_step(insert.get()) != SQLITE_DONE) return false;
    }
    return true;
}

// Starts from the stored property list and lays the columns over it, so a column wins over an
// entry of the same key. None means no such row or a failed statement.
std::optional<AuthorizationDictionary> readRight(sqlite3* db, const std::string& name) {
    const Statement row = prepare(db,
                                  "SELECT id, class, kofn, timeout, tries, \"group\", definition FROM rules "
                                  "WHERE name = ?1");
    if (!row) return std::nullopt;
    sqlite3_stmt* s = row.get();
    sqlite3_bind_text(s, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(s) != SQLITE_ROW) return std::nullopt;
    // The blob is fetched before its length is asked for. A null or empty blob comes back as a
    // null pointer and is read as an empty dictionary.
    const auto* blob = static_cast<const char*>(sqlite3_column_blob(s, 6));
    AuthorizationDictionary definition =
        decode(std::string_view(blob ? blob : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 6))));
    const std::int64_t id = sqlite3_column_int64(s, 0);
    if (sqlite3_column_type(s, 1) != SQLITE_NULL)
        if (const char* text = className(sqlite3_column_int64(s, 1))) definition["class"] = text;
    // The numbers are positions in the SELECT above, counted from 0, so the two have to change
    // together.
    const std::pair<int, const char*> integers[] = {{2, "k-of-n"}, {3, "timeout"}, {4, "tries"}};
    for (const auto& [column, key] : integers)
        if (sqlite3_column_type(s, column) != SQLITE_NULL)
            definition[key] = static_cast<std::int64_t>(sqlite3_column_int64(s, column));
    if (sqlite3_column_type(s, 5) != SQLITE_NULL)
        definition["group"] = std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 5)));
    // The list comes back as an array in its written order, even when it was set as a single text:
    // "rule" set to "a" reads back as ["a"]. A rule without delegates gets an empty array.
    if (sqlite3_column_type(s, 1) != SQLITE_NULL && sqlite3_column_int64(s, 1) == kClassRule) {
        const Statement delegates = prepare(db,
                                            "SELECT rules.name FROM delegates_map JOIN rules ON rules.id = "
                                            "delegates_map.d_id WHERE delegates_map.r_id = ?1 ORDER BY "
                                            "delegates_map.ord");
        if (!delegates) return std::nullopt;
        sqlite3_bind_int64(delegates.get(), 1, id);
        AuthorizationArray names;
        while (sqlite3_step(delegates.get()) == SQLITE_ROW)
            names.emplace_back(
                std::string(reinterpret_cast<const char*>(sqlite3_column_text(delegates.get(), 0))));
        definition["rule"] = std::move(names);
    }
    return definition;
}

// The rights of the default rights file, one by one: a right holding a
// value this reader does not know (a data, a date) is left out with a line
// in the system log rather than taking every other right down with it.
// Empty when the file or its "rights" dictionary cannot be read.
AuthorizationDictionary readDefaultRights() {
    std::ifstream file(defaultRightsPath(), std::ios::binary);
    if (!file) return {};
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto tree = propertylist::parse(bytes);
    if (!tree || plist_get_node_type(tree.get()) != PLIST_DICT) return {};
    const plist_t node = plist_dict_get_item(tree.get(), "rights");
    if (node == nullptr || plist_get_node_type(node) != PLIST_DICT) return {};
    AuthorizationDictionary rights;
    visitDictionary(node, [&](const char* key, plist_t item) {
        if (auto value = fromNode(item))
            rights.emplace(key, std::move(*value));
        else
            currentSystemLog()->write(LOG_WARNING, std::string("Authorization database: default right \"") +
                                                       key + "\" skipped: a value cannot be read");
        // True for a skipped right as well; false would end the walk and lose the rights that
        // follow.
        return true;
    });
    return rights;
}

// Empties the database and fills it with the default rights, in the
// caller's transaction. Rights are written in two rounds so that a right
// may name a rule written after it. Without a readable default right a
// reset would leave a database that denies everything, so `requireRights`
// fails it instead; a new database is still made empty then.
bool seed(sqlite3* db, bool requireRights) {
    const auto rights = readDefaultRights();
    if (requireRights && rights.empty()) return false;
    if (!exec(db, "DELETE FROM delegates_map; DELETE FROM rules;")) return false;
    for (const auto& [name, value] : rights) {
        const auto* definition = std::get_if<AuthorizationDictionary>(&value.value);
        // A default right whose value is not a dictionary still gets a row with an empty
        // definition, so other rights can name it.
        AuthorizationDictionary withoutDelegates = definition ? *definition : AuthorizationDictionary{};
        withoutDelegates.erase("rule");
        if (!writeRight(db, name, withoutDelegates)) return false;
    }
    // By now every default right has an id. If "a" names "z", the first round wrote both rows and
    // this one can look up "z". A name that is not among the rights read makes writeRight fail,
    // and with it the whole seeding.
    for (const auto& [name, value] : rights) {
        const auto* definition = std::get_if<AuthorizationDictionary>(&value.value);
        if (definition && definition->contains("rule") && !writeRight(db, name, *definition)) return false;
    }
    return true;
}

// IMMEDIATE takes the write lock at the start, so what `work` reads cannot be changed by another
// connection before it writes. A false answer from `work` or a failed COMMIT rolls everything
// back. SQLite does not nest transactions, so `work` must not call this again.
bool inTransaction(sqlite3* db, const std::function<bool()>& work) {
    if (!exec(db, "BEGIN IMMEDIATE")) return false;
    if (work() && exec(db, "COMMIT")) return true;
    exec(db, "ROLLBACK");
    return false;
}

// The database, created and seeded from the default rights when missing.
Database openDatabase() {
    const std::string path = authorizationDatabasePath();
    std::error_code ignored;
    // A failure here needs no handling of its own, because opening the file then fails too.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    sqlite3* raw = nullptr;
    const int status =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // SQLite usually hands out a connection even when opening fails, so it is owned before the
    // status is checked and gets closed either way.
    Database db(raw);
    if (status != SQLITE_OK) return Database();
    // Waits up to 10 seconds for another connection's lock. It is set before the first query
    // because that query can meet a lock too.
    sqlite3_busy_timeout(db.get(), 10'000);
    const auto hasSchema = [&] {
        // Finding this one table is enough: tables and default rights are committed in one
        // transaction, so a failed seeding takes the tables away again and the next open starts
        // over.
        const Statement query = prepare(db.get(), "SELECT 1 FROM sqlite_master WHERE name = 'rules'");
        return query && sqlite3_step(query.get()) == SQLITE_ROW;
    };
    // Most opens find the tables; only a new file takes the write lock, and
    // looks again under it in case another process seeded it meanwhile.
    const bool ready = hasSchema() || inTransaction(db.get(), [&] {
                           return hasSchema() || (exec(db.get(), kSchema) && seed(db.get(), false));
                       });
    return ready ? std::move(db) : Database();
}

// Has to come before the name becomes a std::string, which cannot be built from null. An empty
// name passes.
bool validName(const char* name) {
    return name != nullptr;
}

}  // namespace

SFAuthorization::SFAuthorization() : ref_(new AuthorizationOpaqueRef) {}

SFAuthorization::~SFAuthorization() {
    delete ref_;
}

std::shared_ptr<SFAuthorization> SFAuthorization::authorization() {
    if (hookStatus(AuthorizationServicesHooks::Call::create, "") != errAuthorizationSuccess) return nullptr;
    return std::shared_ptr<SFAuthorization>(new SFAuthorization());
}

// The output is cleared first, so a failed call never leaves an older definition in it. It may be
// null when the caller only wants to know whether the right exists. A right without a row answers
// denied, while a database that cannot be opened answers internal.
OSStatus AuthorizationRightGet(const char* rightName,
                               std::optional<AuthorizationDictionary>* rightDefinition) {
    if (rightDefinition) rightDefinition->reset();
    if (!validName(rightName)) return errAuthorizationInternal;
    if (const OSStatus status = hookStatus(AuthorizationServicesHooks::Call::rightGet, rightName);
        status != errAuthorizationSuccess)
        return status;
    const Database db = openDatabase();
    if (!db) return errAuthorizationInternal;
    auto definition = readRight(db.get(), rightName);
    if (!definition) return errAuthorizationDenied;
    if (rightDefinition) *rightDefinition = std::move(definition);
    return errAuthorizationSuccess;
}

// Replaces the whole definition and merges nothing: a key missing from the new dictionary is gone
// afterwards. A "rule" entry that names an unknown rule fails as internal and leaves the old
// definition in place.
OSStatus AuthorizationRightSet(AuthorizationRef authorization, const char* rightName,
                               const AuthorizationDictionary& rightDefinition, const char* /*descriptionKey*/,
                               const void* /*bundle*/, const char* /*localeTableName*/) {
    if (authorization == nullptr) return errAuthorizationInvalidRef;
    if (!validName(rightName)) return errAuthorizationInternal;
    if (const OSStatus status = hookStatus(AuthorizationServicesHooks::Call::rightSet, rightName);
        status != errAuthorizationSuccess)
        return status;
    const Database db = openDatabase();
    if (!db) return errAuthorizationInternal;
    const bool written =
        inTransaction(db.get(), [&] { return writeRight(db.get(), rightName, rightDefinition); });
    return written ? errAuthorizationSuccess : errAuthorizationInternal;
}

OSStatus AuthorizationRightRemove(AuthorizationRef authorization, const char* rightName) {
    if (authorization == nullptr) return errAuthorizationInvalidRef;
    if (!validName(rightName)) return errAuthorizationInternal;
    if (const OSStatus status = hookStatus(AuthorizationServicesHooks::Call::rightRemove, rightName);
        status != errAuthorizationSuccess)
        return status;
    const Database db = openDatabase();
    if (!db) return errAuthorizationInternal;
    bool found = false;
    const bool removed = inTransaction(db.get(), [&] {
        const auto id = rowId(db.get(), rightName);
        // Nothing to delete is no failure: the transaction commits, and `found` staying false
        // turns the answer into denied instead of internal.
        if (!id) return true;
        found = true;
        // Removes the right's own list and its place in the lists of others. If a rule names a, b
        // and c, removing b leaves ord 0 and 2, which readRight returns as a, c.
        const Statement delegates =
            prepare(db.get(), "DELETE FROM delegates_map WHERE r_id = ?1 OR d_id = ?1");
        const Statement row = prepare(db.get(), "DELETE FROM rules WHERE id = ?1");
        if (!delegates || !row) return false;
        sqlite3_bind_int64(delegates.get(), 1, *id);
        sqlite3_bind_int64(row.get(), 1, *id);
        return sqlite3_step(delegates.get()) == SQLITE_DONE && sqlite3_step(row.get()) == SQLITE_DONE;
    });
    if (!removed) return errAuthorizationInternal;
    return found ? errAuthorizationSuccess : errAuthorizationDenied;
}

namespace {
// Kept out of kSchema and created on use, so a database that already has its rules table gets this
// one too. Seeding does not empty it, so the recorded times outlive a reset.
constexpr const char* kAuthenticationsSchema =
    "CREATE TABLE IF NOT EXISTS admin_authentications (uid INTEGER PRIMARY KEY, at_ms INTEGER NOT NULL)";
}  // namespace

// Keeps one row per user, and a later call overwrites the time even with an older one. A single
// statement is atomic by itself, so no transaction is opened.
OSStatus AuthorizationRecordAdministratorAuthentication(uid_t uid,
                                                        std::chrono::system_clock::time_point when) {
    const Database db = openDatabase();
    if (!db || !exec(db.get(), kAuthenticationsSchema)) return errAuthorizationInternal;
    const Statement upsert = prepare(db.get(),
                                     "INSERT INTO admin_authentications (uid, at_ms) VALUES (?1, ?2) "
                                     "ON CONFLICT(uid) DO UPDATE SET at_ms = ?2");
    if (!upsert) return errAuthorizationInternal;
    sqlite3_bind_int64(upsert.get(), 1, static_cast<std::int64_t>(uid));
    // Cut to whole milliseconds: 1.2345 seconds after the epoch is stored as 1234, so the time
    // read back can be slightly earlier than the one given.
    sqlite3_bind_int64(
        upsert.get(), 2,
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count());
    return sqlite3_step(upsert.get()) == SQLITE_DONE ? errAuthorizationSuccess : errAuthorizationInternal;
}

// Creates the table even for a read, since the query could not be prepared without it. None means
// no time recorded for the user or a database failure.
std::optional<std::chrono::system_clock::time_point> AuthorizationLastAdministratorAuthentication(uid_t uid) {
    const Database db = openDatabase();
    if (!db || !exec(db.get(), kAuthenticationsSchema)) return std::nullopt;
    const Statement query = prepare(db.get(), "SELECT at_ms FROM admin_authentications WHERE uid = ?1");
    if (!query) return std::nullopt;
    sqlite3_bind_int64(query.get(), 1, static_cast<std::int64_t>(uid));
    if (sqlite3_step(query.get()) != SQLITE_ROW) return std::nullopt;
    return std::chrono::system_clock::time_point(
        std::chrono::milliseconds(sqlite3_column_int64(query.get(), 0)));
}

std::string authorizationDatabasePath() {
    return systemPath("/var/db/auth.db");
}

std::string defaultRightsPath() {
    return systemPath("/System/Library/Security/authorization.plist");
}

bool resetAuthorizationDatabase() {
    const Database db = openDatabase();
    if (!db) return false;
    // Emptying and refilling share one transaction, so other connections see the old rights or the
    // new ones, and a failed reset keeps the old.
    return inTransaction(db.get(), [&] { return seed(db.get(), true); });
}

ScopedAuthorizationServicesHooks::ScopedAuthorizationServicesHooks(
    std::shared_ptr<AuthorizationServicesHooks> hooks)
    : Scoped(installedHooks, std::move(hooks)) {}

std::string authorizationPropertyListXML(const AuthorizationDictionary& dictionary) {
    plist_t root = plist_new_dict();
    for (const auto& [key, item] : dictionary) plist_dict_set_item(root, key.c_str(), toNode(item));
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    // The text is copied before the library's buffer is freed, and is empty if no XML was
    // produced. Freeing the root also frees every node added to it.
    std::string text(xml ? xml : "", xml ? length : 0);
    plist_to_xml_free(xml);
    plist_free(root);
    return text;
}

}  // namespace qm
