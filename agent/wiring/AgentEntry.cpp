#include "agent/wiring/AgentEntry.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "agent/core/AgentCommunication.h"
#include "agent/core/AgentLogger.h"
#include "agent/core/SessionStorage.h"
#include "agent/elevation/AgentSessionSources.h"
#include "agent/network-control/NetworkControlFilterProvider.h"
#include "agent/wiring/Application.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/endpoint-security/QMESFeedDriver.h"
#include "platform/network-extension/NEFlowFeedDriver.h"
#include "shared/base/Logger.h"
#include "shared/disk/DisksManager.h"
#include "shared/elevation/KeychainManager.h"
#include "shared/foundation/QMBundleVersion.h"
#include "shared/server/QMNetworkRequest.h"
#include "shared/stores/QMPersistentContainer.h"

namespace qm {

namespace {

std::unique_ptr<es::FeedDriver>& feedDriver() {
    static std::unique_ptr<es::FeedDriver> driver;
    return driver;
}

std::unique_ptr<ne::FlowFeedDriver>& flowFeedDriver() {
    static std::unique_ptr<ne::FlowFeedDriver> driver;
    return driver;
}

// Started once the log is open, so that a failure to listen is logged; kept
// until the process ends or a stop signal takes them down with their sockets.
void startFeeds() {
    try {
        feedDriver() = es::FeedDriver::startIfEnabled();
    } catch (const std::exception& error) {
        Logger::shared()->error(std::string("Agent: Cannot start the Endpoint Security feed. ") +
                                error.what());
    }
    try {
        flowFeedDriver() = ne::FlowFeedDriver::startIfEnabled();
    } catch (const std::exception& error) {
        Logger::shared()->error(std::string("Agent: Cannot start the network flow feed. ") + error.what());
    }
}

// The first stop signal wakes the watcher; from then on the signals have
// their default action again, so a second one ends the process at once.
std::atomic<int> stopSignalEvent{-1};

void onStopSignal(int) {
    const int saved = errno;
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    ::sigaction(SIGTERM, &byDefault, nullptr);
    ::sigaction(SIGINT, &byDefault, nullptr);
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stopSignalEvent.load(), &one, sizeof one);
    errno = saved;
}

// Handlers rather than a blocked mask: a mask would be inherited by the
// programs the agent starts.
void watchProcessStopSignals(std::function<void()> stop) {
    const int event = ::eventfd(0, EFD_CLOEXEC);
    if (event < 0) return;
    stopSignalEvent.store(event);
    std::thread([event, stop = std::move(stop)] {
        uint64_t count = 0;
        while (::read(event, &count, sizeof count) < 0 && errno == EINTR) {
        }
        stop();
    }).detach();
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace

void stopAgentOnSignal(Application& application) {
    application.stopAgent(false);
    feedDriver().reset();
    flowFeedDriver().reset();
    application.communication()->stop();
    QMPersistentContainer::closeAll();
}

AgentEntry AgentEntry::process() {
    AgentEntry entry;
    entry.startSystemExtensionMode = [] {
        NEProvider::startSystemExtensionMode([] { return std::make_shared<NetworkControlFilterProvider>(); });
    };
    entry.openLog = [] {
        Logger::setShared(std::make_shared<AgentLogger>("Quillmark-Agent.log", false, false,
                                                        std::make_shared<QMNetworkRequest>(),
                                                        AgentLogger::sessionReportValues()));
    };
    entry.makeApplication = [] {
        SessionStorage::setShared(
            std::make_shared<SessionStorage>(agentSessionSources(KeychainManager::shared())));
        DiskTracker::setShared(std::make_shared<DisksManager>());
        auto application = Application::create(Application::Collaborators::process());
        startFeeds();
        return application;
    };
    entry.runMainLoop = [] { qm::runMainLoop(); };
    entry.watchStopSignals = watchProcessStopSignals;
    // Static objects are not torn down under the threads still running.
    entry.exitProcess = [](int status) { std::_Exit(status); };
    return entry;
}

int runAgent(const AgentEntry& entry, std::shared_ptr<Application>* kept) {
    // Taken first, so that a stop never finds the default action; a stop
    // before the agent exists has nothing to take down.
    const auto made = std::make_shared<std::atomic<std::shared_ptr<Application>>>();
    if (entry.watchStopSignals)
        entry.watchStopSignals([made, exitProcess = entry.exitProcess] {
            if (const auto application = made->load()) stopAgentOnSignal(*application);
            if (exitProcess) exitProcess(0);
        });
    if (entry.startSystemExtensionMode) entry.startSystemExtensionMode();
    entry.openLog();
    const auto logger = Logger::shared();
    logger->info(std::string(43, '-'));
    logger->info("Agent: Starting Quillmark Agent. Version: " +
                 getCurrentVersion().value_or("error getting Quillmark Agent version") + ", build " +
                 getCurrentBuild().value_or("error getting Quillmark Agent build number"));

    std::shared_ptr<Application> application;
    try {
        application = entry.makeApplication();
    } catch (const std::exception& error) {
        Logger::shared()->error(std::string("Agent: Cannot start: ") + error.what());
        return 0;
    }
    if (kept) *kept = application;
    made->store(application);
    DispatchQueue::main().async([application] { application->start(); });
    entry.runMainLoop();
    return 0;
}

}  // namespace qm
