#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qm {

class QMSQLiteDatabase;

// The elevation configuration's own SQLite file. Opening it creates the file
// when missing; until elevation is built nothing is stored in it, so its
// JSON version reads 0.
class ElevationConfigurationDatabase {
  public:
    // Raises QMSQLiteDatabaseError when the file cannot be opened or created.
    explicit ElevationConfigurationDatabase(const std::string& path);
    virtual ~ElevationConfigurationDatabase();
    ElevationConfigurationDatabase(const ElevationConfigurationDatabase&) = delete;
    ElevationConfigurationDatabase& operator=(const ElevationConfigurationDatabase&) = delete;

    virtual int64_t getJsonVersion() const { return 0; }

  private:
    std::unique_ptr<QMSQLiteDatabase> database_;
};

}  // namespace qm
