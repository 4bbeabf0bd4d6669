#include "agent/elevation/ElevationConfigurationDatabase.h"

#include "shared/sqlite/QMSQLiteDatabase.h"

namespace qm {

ElevationConfigurationDatabase::ElevationConfigurationDatabase(const std::string& path)
    : database_(std::make_unique<QMSQLiteDatabase>(
          path,
          std::vector<QMSQLiteOpenFlagType>{QMSQLiteOpenFlagType::readWrite, QMSQLiteOpenFlagType::create,
                                            QMSQLiteOpenFlagType::fullMutex})) {
    // Opening alone leaves a new file empty; reading the schema makes SQLite
    // write it, and tells a file that is not a database at once.
    database_->isTableExist("ElevationConfiguration");
    database_->pragma("user_version");
}

ElevationConfigurationDatabase::~ElevationConfigurationDatabase() = default;

}  // namespace qm
