/*
 * Brings the agent process up in a fixed order and then hands the thread to the main loop.
 * AgentEntry holds the startup steps as replaceable functions: process() fills in the real ones
 * and runAgent() calls them. The log has to be opened before the application is built, because a
 * failure while building is reported through the shared logger. The application's own start is
 * only queued, so it runs once the main loop serves the main queue.
 */
#include "agent/core/AgentEntry.h"

#include <exception>
#include <memory>
#include <string>

#include "agent/core/AgentLogger.h"
#include "agent/core/Application.h"
#include "agent/core/Logger.h"
#include "agent/core/SessionStorage.h"
#include "agent/elevation/AgentSessionSources.h"
#include "agent/elevation/KeychainManager.h"
#include "agent/network-control/NetworkControlFilterProvider.h"
#include "agent/storage-control/DisksManager.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/endpoint-security/QMESFeedDriver.h"
#include "shared/foundation/QMBundleVersion.h"
#include "shared/server/QMNetworkRequest.h"

namespace qm {

namespace {

// Started once the log is open, so that a failure to listen is logged; kept
// for the life of the process (its end takes the socket away).
void startEndpointSecurityFeed() {
    static std::unique_ptr<es::FeedDriver> driver;
    try {
        driver = es::FeedDriver::startIfEnabled();
    } catch (const std::exception& error) {
        Logger::shared()->error(std::string("Agent: Cannot start the Endpoint Security feed. ") +
                                error.what());
    }
}

}  // namespace

AgentEntry AgentEntry::process() {
    AgentEntry entry;
    entry.startSystemExtensionMode = [] {
        NEProvider::startSystemExtensionMode([] { return std::make_shared<NetworkControlFilterProvider>(); });
    };
    entry.openLog = [] {
        Logger::setShared(std::make_shared<AgentLogger>("Quillmark-Agent.log", false, true,
                                                        std::make_shared<QMNetworkRequest>(),
                                                        AgentLogger::sessionReportValues()));
    };
    entry.makeApplication = [] {
        // The session and the disk tracker are installed before Application::create, so whatever
        // it builds can already look them up.
        SessionStorage::setShared(
            std::make_shared<SessionStorage>(agentSessionSources(KeychainManager::shared())));
        DiskTracker::setShared(std::make_shared<DisksManager>());
        auto application = Application::create(Application::Collaborators::process());
        startEndpointSecurityFeed();
        return application;
    };
    entry.runMainLoop = [] { qm::runMainLoop(); };
    return entry;
}

int runAgent(const AgentEntry& entry, std::shared_ptr<Application>* kept) {
    // This step may be left empty; the others are called unchecked, so an entry has to supply
    // them.
    if (entry.startSystemExtensionMode) entry.startSystemExtensionMode();
    entry.openLog();
    const auto logger = Logger::shared();
    logger->info(std::string(43, '-'));
    logger->info("Agent: Starting Quillmark Agent. Version: " +
                 getCurrentVersion().value_or("error getting Quillmark Agent version") + ", build " +
                 getCurrentBuild().value_or("error getting Quillmark Agent build number"));

    std::shared_ptr<Application> application;
    try {
        // A std::exception thrown here ends the run with a logged error and exit code 0, before
        // anything is queued or the loop is entered.
        application = entry.makeApplication();
    } catch (const std::exception& error) {
        Logger::shared()->error(std::string("Agent: Cannot start: ") + error.what());
        return 0;
    }
    // Handed over before the loop starts, so the caller can reach the application while the loop
    // is still running.
    if (kept) *kept = application;
    DispatchQueue::main().async([application] { application->start(); });
    entry.runMainLoop();
    return 0;
}

}  // namespace qm
