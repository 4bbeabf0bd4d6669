/*
 * Reads, saves, downloads and builds elevation configurations, turning exceptions from the
 * database, the network request and the decoder into an empty result or an early return. Reading,
 * saving and downloading start by copying the shared database pointer under the mutex, then work
 * on that copy with the lock released. A download uses the database just to learn which json
 * version to send; it stores nothing, so keeping the result takes a separate save with the
 * jsonVersion it returned.
 */
#include "shared/elevation/ElevationConfigurationManager.h"

#include <exception>
#include <utility>

#include "shared/elevation/ElevationUtils.h"
#include "shared/foundation/QMJSONDecoding.h"
#include "shared/foundation/QMUTF8.h"
#include "shared/server/QMNetworkRequest.h"

namespace qm {

ElevationConfigurationManager::ElevationConfigurationManager(std::shared_ptr<QMNetworkRequest> network,
                                                             LogSink log)
    : qmNetworkRequest_(std::move(network)), log_(std::move(log)) {}

ElevationConfigurationManager::~ElevationConfigurationManager() = default;

std::shared_ptr<ElevationConfigurationDatabase>
ElevationConfigurationManager::elevationConfigurationDatabase() const {
    // The returned copy shares ownership, so a database in use stays alive even if the setter
    // replaces it meanwhile.
    std::lock_guard lock(mutex_);
    return elevationConfigurationDatabase_;
}

void ElevationConfigurationManager::setElevationConfigurationDatabase(
    std::shared_ptr<ElevationConfigurationDatabase> database) {
    std::lock_guard lock(mutex_);
    // Drops the manager's hold on the previous database while the mutex is held. A null pointer
    // puts the manager back in the state where reads and saves are refused.
    elevationConfigurationDatabase_ = std::move(database);
}

std::optional<ElevationConfiguration> ElevationConfigurationManager::getElevationConfiguration() {
    const auto database = elevationConfigurationDatabase();
    if (!database) {
        log_(OSLogType::error,
             "Elevation Configuration Manager: Cannot get Elevation Configuration. Database is not "
             "initialized.");
        return std::nullopt;
    }
    try {
        // An empty database gives none here without a log line, so a caller can tell it from a
        // failure only by the log.
        return database->read();
    } catch (const std::exception& error) {
        log_(OSLogType::error,
             std::string("Elevation Configuration Manager: Failed to fetch Elevation Configuration ") +
                 error.what());
        return std::nullopt;
    }
}

void ElevationConfigurationManager::saveElevationConfiguration(const ElevationConfiguration& configuration,
                                                               std::int64_t jsonVersion) {
    const auto database = elevationConfigurationDatabase();
    if (!database) {
        log_(OSLogType::error,
             "Elevation Configuration Manager: Cannot save Elevation Configuration. Database is not "
             "initialized.");
        return;
    }
    try {
        // The two versions are separate: jsonVersion is what later downloads send to the server,
        // while configuration.version belongs to the content and is the one logged below.
        database->write(configuration, jsonVersion);
    } catch (const std::exception& error) {
        // The error text goes out without the manager's prefix, and the caller gets no other sign
        // that the save failed.
        log_(OSLogType::error, error.what());
        return;
    }
    log_(OSLogType::info, "Elevation Configuration Manager: Configuration saved into database. Version - " +
                              std::to_string(configuration.version));
}

std::optional<ElevationConfigurationManager::Download>
ElevationConfigurationManager::downloadElevationConfiguration(const std::string& apiServer,
                                                              const std::string& computerId,
                                                              const std::string& authKey) {
    // Stays 0 when there is no database or when reading the version throws, so neither stops the
    // download.
    std::int64_t storedJsonVersion = 0;
    if (const auto database = elevationConfigurationDatabase()) {
        try {
            storedJsonVersion = database->getJsonVersion();
        } catch (const std::exception&) {
            // The server then sends its configuration whatever it is.
        }
    }

    std::optional<QMElevationConfigurationJSON> document;
    try {
        document = qmNetworkRequest_->sendGetElevationConfigurationJSON(apiServer, computerId, authKey,
                                                                        storedJsonVersion);
    } catch (const std::exception& error) {
        log_(OSLogType::error,
             std::string("Elevation Configuration Manager: Failed to get elevation configuration. ") +
                 error.what());
        return std::nullopt;
    }
    // Both cases return without a log line: no document, and text that is not valid UTF-8, which
    // is stopped here before it reaches the decoder.
    if (!document || !isValidUTF8(document->json)) return std::nullopt;

    Download download;
    try {
        download.configuration = decodeWithFullErrorDescription<ElevationConfiguration>(document->json);
    } catch (const std::exception& error) {
        log_(OSLogType::error,
             std::string("Elevation Configuration Manager: Failed to get elevation configuration. ") +
                 error.what());
        return std::nullopt;
    }
    // Taken from the enclosing document, not from the decoded text: a document numbered 11 holding
    // configuration version 6 gives jsonVersion 11 and configuration.version 6.
    download.jsonVersion = document->version;
    log_(OSLogType::debug, "Elevation Configuration Manager: Received configuration version - " +
                               std::to_string(download.configuration.version) + ", jsonVersion - " +
                               std::to_string(download.jsonVersion));
    return download;
}

std::optional<ElevationConfiguration> ElevationConfigurationManager::generateDefaultConfiguration() {
    log_(OSLogType::info, "Elevation Configuration Manager: Generating default configuration");
    // Declared outside the try so the code after it can use the value; the catch returns, so the
    // dereference below always finds one.
    std::optional<ElevationConfiguration> configuration;
    try {
        configuration = makeDefaultElevationConfiguration();
    } catch (const std::exception& error) {
        log_(OSLogType::error,
             std::string("Elevation Configuration Manager: Failed to get default elevation configuration. ") +
                 error.what());
        return std::nullopt;
    }
    // The caller stores it right after.
    log_(OSLogType::info,
         "Elevation Configuration Manager: Default Configuration saved into database. Version - " +
             std::to_string(configuration->version));
    return configuration;
}

}  // namespace qm
