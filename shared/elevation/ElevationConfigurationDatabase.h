#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/root/ProcessWide.h"
#include "shared/elevation/ElevationConfiguration.h"
#include "shared/foundation/RWLock.h"

namespace qm {

class QMSQLiteDatabase;

// Where the elevation configuration's file lives. The path is worked out
// once per process: the root a program runs under does not change.
struct ElevationConfigurationStorageLocation {
    std::string path;

    // "/Library/Application Support/Quillmark/ElevationConfigurationStorage.db"
    // under the system root, unless a test installed another location.
    static std::shared_ptr<const ElevationConfigurationStorageLocation> current();
};

// Test seam: the location in force for the object's lifetime, then the
// previous one again.
class ScopedElevationConfigurationStorageLocation
    : public ProcessWide<const ElevationConfigurationStorageLocation>::Scoped {
  public:
    explicit ScopedElevationConfigurationStorageLocation(
        std::shared_ptr<const ElevationConfigurationStorageLocation> location);
};

// The computer's elevation configuration in an SQLite file. The agent writes
// it; the authorization plug-in and the uninstaller read it, and they trust
// what it says, so the file belongs to root and only root may write it, a
// write replaces the whole configuration or nothing, and a read sees one
// configuration whole. It keeps SQLite's rollback journal, so a reader needs
// no more than read access. Every failure is the SQLite wrapper's error with
// SQLite's message; nothing is logged here.
class ElevationConfigurationDatabase {
  public:
    // Whether a missing file is made. A program that only reads the agent's
    // configuration opens an existing file: one it made would outlive it.
    enum class Opening { creatingWhenMissing, existingOnly };

    // Opens the file of the location in force.
    explicit ElevationConfigurationDatabase(Opening opening = Opening::creatingWhenMissing);
    // Opens the file at `path`, switches foreign keys on and creates the nine
    // tables that are missing. Throws when any of it fails (with
    // existingOnly, when there is no file).
    explicit ElevationConfigurationDatabase(const std::string& path,
                                            Opening opening = Opening::creatingWhenMissing);
    ~ElevationConfigurationDatabase();
    ElevationConfigurationDatabase(const ElevationConfigurationDatabase&) = delete;
    ElevationConfigurationDatabase& operator=(const ElevationConfigurationDatabase&) = delete;

    // The stored configuration; none when no version, or version 0, is stored.
    std::optional<ElevationConfiguration> read();
    // Replaces the stored configuration and json version in one transaction:
    // when anything fails, the previous ones stay as they were.
    void write(const ElevationConfiguration& configuration, std::int64_t jsonVersion);
    // The stored json version, 0 when none is stored.
    std::int64_t getJsonVersion();

  private:
    std::unique_ptr<QMSQLiteDatabase> db_;
    // Not recursive: no operation calls another.
    RWLock rwLock_;
    // Reads share rwLock_, but the one connection holds one transaction at a
    // time: two reads at once would nest theirs.
    std::mutex readTransactionMutex_;
};

}  // namespace qm
