#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shared/base/LogSink.h"
#include "shared/elevation/ElevationConfiguration.h"
#include "shared/elevation/ElevationConfigurationDatabase.h"

namespace qm {

class QMNetworkRequest;

// Where the elevation configuration comes from: the database, the management
// server's elevation rules, or the built-in one. It fetches, converts, reads
// and writes; applying a configuration is its caller's work. No operation
// throws: every failure is a log line and none. The authorization plug-in
// and the uninstaller use its reading side.
class ElevationConfigurationManager {
  public:
    // A configuration from the server with the version of the document it came in.
    struct Download {
        ElevationConfiguration configuration;
        std::int64_t jsonVersion = 0;
    };

    explicit ElevationConfigurationManager(std::shared_ptr<QMNetworkRequest> network,
                                           LogSink log = systemLogSink());
    ~ElevationConfigurationManager();
    ElevationConfigurationManager(const ElevationConfigurationManager&) = delete;
    ElevationConfigurationManager& operator=(const ElevationConfigurationManager&) = delete;

    // Absent until the agent's start-up opened the database.
    std::shared_ptr<ElevationConfigurationDatabase> elevationConfigurationDatabase() const;
    void setElevationConfigurationDatabase(std::shared_ptr<ElevationConfigurationDatabase> database);

    // The stored configuration, or none.
    std::optional<ElevationConfiguration> getElevationConfiguration();
    void saveElevationConfiguration(const ElevationConfiguration& configuration, std::int64_t jsonVersion);
    // Sends the stored json version (0 without one) and returns whatever
    // configuration the server answers with; none when it has no newer one
    // or anything fails. Blocks until the answer is in.
    std::optional<Download> downloadElevationConfiguration(const std::string& apiServer,
                                                           const std::string& computerId,
                                                           const std::string& authKey);
    // The built-in configuration, or none when it cannot be made.
    std::optional<ElevationConfiguration> generateDefaultConfiguration();

  private:
    std::shared_ptr<QMNetworkRequest> qmNetworkRequest_;
    LogSink log_;
    // Guards the pointer only; the database serialises its own reads and writes.
    mutable std::mutex mutex_;
    std::shared_ptr<ElevationConfigurationDatabase> elevationConfigurationDatabase_;
};

}  // namespace qm
