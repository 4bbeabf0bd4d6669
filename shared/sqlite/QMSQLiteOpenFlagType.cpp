/*
 * Maps each case of QMSQLiteOpenFlagType to its SQLite open bits and its printed name through one
 * table indexed by the case's position. The static_asserts compare the table with sqlite3.h at
 * compile time, so a moved or mistyped entry that they cover stops the build. At run time both
 * lookups go through entryOf, which turns a value outside the table into a null entry.
 */
#include "shared/sqlite/QMSQLiteOpenFlagType.h"

#include <sqlite3.h>

#include <array>
#include <cstddef>

namespace qm {
namespace {

// One row of flagTable. It does not name its case, so its position alone ties it to the
// enumeration.
struct FlagEntry {
    std::string_view name;
    int bits;
};

// In case order. The file-protection flags belong to another platform's
// SQLite and are missing from this one's header, hence the literal bits.
constexpr std::array<FlagEntry, 27> flagTable{{
    {"readonly", 0x1},
    {"readWrite", 0x2},
    {"create", 0x4},
    {"deleteOnClose", 0x8},
    {"exclusive", 0x10},
    {"autoProxy", 0x20},
    {"uri", 0x40},
    {"memory", 0x80},
    {"mainDB", 0x100},
    {"tempDB", 0x200},
    {"transientDB", 0x400},
    {"mainJournal", 0x800},
    {"tempJournal", 0x1000},
    {"subJournal", 0x2000},
    {"superJournal", 0x4000},
    {"noMutex", 0x8000},
    {"fullMutex", 0x10000},
    {"sharedCache", 0x20000},
    {"privateCache", 0x40000},
    {"wal", 0x80000},
    {"fileProtectionComplete", 0x100000},
    {"fileProtectionCompleteUnlessOpen", 0x200000},
    {"fileProtectionCompleteUntilFirstUserAuthentication", 0x300000},
    {"fileProtectionNone", 0x400000},
    {"fileProtectionMask", 0x700000},
    {"noFollow", 0x1000000},
    {"expresCode", 0x2000000},
}};

// For the static_asserts, where an index past the table is a compile error; run-time values go
// through entryOf, which checks the range.
constexpr int bitsOf(QMSQLiteOpenFlagType flag) {
    return flagTable[static_cast<std::size_t>(flag)].bits;
}

// A new case needs its row at the same position and an assert here. With the rows of readWrite and
// create swapped, create would yield 0x2 instead of 0x4 and the build would stop.
static_assert(bitsOf(QMSQLiteOpenFlagType::readonly) == SQLITE_OPEN_READONLY);
static_assert(bitsOf(QMSQLiteOpenFlagType::readWrite) == SQLITE_OPEN_READWRITE);
static_assert(bitsOf(QMSQLiteOpenFlagType::create) == SQLITE_OPEN_CREATE);
static_assert(bitsOf(QMSQLiteOpenFlagType::deleteOnClose) == SQLITE_OPEN_DELETEONCLOSE);
static_assert(bitsOf(QMSQLiteOpenFlagType::exclusive) == SQLITE_OPEN_EXCLUSIVE);
static_assert(bitsOf(QMSQLiteOpenFlagType::autoProxy) == SQLITE_OPEN_AUTOPROXY);
static_assert(bitsOf(QMSQLiteOpenFlagType::uri) == SQLITE_OPEN_URI);
static_assert(bitsOf(QMSQLiteOpenFlagType::memory) == SQLITE_OPEN_MEMORY);
static_assert(bitsOf(QMSQLiteOpenFlagType::mainDB) == SQLITE_OPEN_MAIN_DB);
static_assert(bitsOf(QMSQLiteOpenFlagType::tempDB) == SQLITE_OPEN_TEMP_DB);
static_assert(bitsOf(QMSQLiteOpenFlagType::transientDB) == SQLITE_OPEN_TRANSIENT_DB);
static_assert(bitsOf(QMSQLiteOpenFlagType::mainJournal) == SQLITE_OPEN_MAIN_JOURNAL);
static_assert(bitsOf(QMSQLiteOpenFlagType::tempJournal) == SQLITE_OPEN_TEMP_JOURNAL);
static_assert(bitsOf(QMSQLiteOpenFlagType::subJournal) == SQLITE_OPEN_SUBJOURNAL);
static_assert(bitsOf(QMSQLiteOpenFlagType::superJournal) == SQLITE_OPEN_SUPER_JOURNAL);
static_assert(bitsOf(QMSQLiteOpenFlagType::noMutex) == SQLITE_OPEN_NOMUTEX);
static_assert(bitsOf(QMSQLiteOpenFlagType::fullMutex) == SQLITE_OPEN_FULLMUTEX);
static_assert(bitsOf(QMSQLiteOpenFlagType::sharedCache) == SQLITE_OPEN_SHAREDCACHE);
static_assert(bitsOf(QMSQLiteOpenFlagType::privateCache) == SQLITE_OPEN_PRIVATECACHE);
static_assert(bitsOf(QMSQLiteOpenFlagType::wal) == SQLITE_OPEN_WAL);
static_assert(bitsOf(QMSQLiteOpenFlagType::noFollow) == SQLITE_OPEN_NOFOLLOW);
static_assert(bitsOf(QMSQLiteOpenFlagType::expresCode) == SQLITE_OPEN_EXRESCODE);

// A negative value turns into a huge std::size_t, so the one comparison refuses both ends: 27 and
// -1 each give null.
const FlagEntry* entryOf(QMSQLiteOpenFlagType flag) {
    const auto index = static_cast<std::size_t>(flag);
    return index < flagTable.size() ? &flagTable[index] : nullptr;
}

}  // namespace

std::optional<int> sqliteOpenBits(QMSQLiteOpenFlagType flag) {
    const FlagEntry* entry = entryOf(flag);
    if (entry == nullptr) return std::nullopt;
    return entry->bits;
}

// The view points into a string literal, so it stays valid for the whole run.
std::string_view toString(QMSQLiteOpenFlagType flag) {
    const FlagEntry* entry = entryOf(flag);
    return entry ? entry->name : std::string_view();
}

}  // namespace qm
