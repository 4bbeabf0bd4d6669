#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace qm {

// The open flags of a SQLite connection.
enum class QMSQLiteOpenFlagType : int {
    readonly,
    readWrite,
    create,
    deleteOnClose,
    exclusive,
    autoProxy,
    uri,
    memory,
    mainDB,
    tempDB,
    transientDB,
    mainJournal,
    tempJournal,
    subJournal,
    superJournal,
    noMutex,
    fullMutex,
    sharedCache,
    privateCache,
    wal,
    fileProtectionComplete,
    fileProtectionCompleteUnlessOpen,
    fileProtectionCompleteUntilFirstUserAuthentication,
    fileProtectionNone,
    fileProtectionMask,
    noFollow,
    expresCode,
};

// The SQLite bits of a flag; none for a value outside the enumeration.
std::optional<int> sqliteOpenBits(QMSQLiteOpenFlagType flag);

// The case name ("readWrite"); empty for a value outside the enumeration.
std::string_view toString(QMSQLiteOpenFlagType flag);

}  // namespace qm
