/*
 * Connects the scanner's stores, server finder, reporter and agent link, and moves them along
 * through callbacks. Startup passes from initialize to policyStoreLoaded and baselineStoreLoaded,
 * and then to run on a thread of its own. After that, delegate calls bring in reported records,
 * the end of the scan, link failures and updated policies or servers. Work that sleeps or talks to
 * the agent is put on detached threads holding a strong reference, while store callbacks and
 * delegates are given weak ones. The session object carries the registration and the current API
 * server, and the reporter is handed the same one.
 */
#include "baseline-scanner/Application.h"

#include <cstdlib>
#include <thread>

#include "baseline-scanner/ApplicationError.h"
#include "baseline-scanner/CommandLineArgs.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchSemaphore.h"
#include "shared/base/Logger.h"
#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMApiServer.h"
#include "shared/stores/BaselineStorage.h"

namespace qm::scanner {

namespace {

constexpr const char* kRunError = "Baseline Scanner: Error running Quillmark Baseline Scanner. ";

// The registration as the log may show it: the key's presence, never the key.
std::string describe(const ComputerRegisterInfo& info) {
    // For id 42 with a key this gives: ComputerRegisterInfo(computerId: "42", authKey: given).
    return "ComputerRegisterInfo(computerId: \"" + info.computerId +
           "\", authKey: " + (info.authKey.empty() ? "none" : "given") + ")";
}

std::vector<QMApiServer> decodeApiServers(const std::string& json) {
    try {
        return decodeWithFullErrorDescription<std::vector<QMApiServer>>(json);
    } catch (const std::exception&) {
        // Every decoding error becomes this one type, which is what apiServersUpdated catches; the
        // detailed description is dropped.
        throw ApplicationError(ApplicationError::Case::apiJsonMalformed);
    }
}

// Work that outlives its caller's thread: the process's tasks do not wait for
// one another.
void runDetached(std::function<void()> work) {
    // Nobody joins the thread, so the work must own all it uses. An exception that escapes it
    // would terminate the process.
    std::thread(std::move(work)).detach();
}

}  // namespace

const std::vector<std::string>& Application::temporaryFolders() {
    // The closing slash keeps a prefix match to whole folder names: "/tmp/a" matches, "/tmpfile"
    // does not. Both spellings are listed because macOS links /tmp and /var into /private.
    static const std::vector<std::string> folders = {"/var/folders/", "/tmp/", "/private/var/folders/",
                                                     "/private/tmp/"};
    return folders;
}

Application::Collaborators Application::Collaborators::system() {
    Collaborators collaborators;
    collaborators.session = SessionStorage::shared();
    collaborators.serverFinder = std::make_shared<QMServerFinder>();
    collaborators.policyDB = std::make_shared<PolicyDB>();
    collaborators.baselineDB = std::make_shared<BaselineDB>();
    collaborators.baselineInternalStorage = std::make_shared<BaselineInternalStorage>();
    collaborators.diskTracker = DiskTracker::shared();
    collaborators.fileInstalls = FileInstallStorage::shared();
    collaborators.makeCommunication = [](std::shared_ptr<BaselineReverseMessage> message) {
        return BaselineScannerCommunication::create(std::move(message));
    };
    collaborators.reporter = BaselineReporter::Collaborators::system();
    collaborators.sleep = [](std::chrono::nanoseconds duration) {
        // Nothing signals this fresh semaphore, so the wait blocks the calling thread until the
        // deadline passes.
        DispatchSemaphore().wait(DispatchTime::now() + duration);
    };
    // The program ends on the main thread: its objects at exit are destroyed
    // where they were made, never while a worker is still using them.
    collaborators.exit = [](int status) { DispatchQueue::main().async([status] { std::exit(status); }); };
    return collaborators;
}

std::shared_ptr<Application> Application::create(const std::vector<std::string>& arguments,
                                                 std::istream& standardInput, Collaborators collaborators) {
    // The constructor is private, which rules out make_shared. Initialization is a second step
    // because weak_from_this yields a usable pointer only once a shared_ptr owns the object.
    std::shared_ptr<Application> application(new Application(std::move(collaborators)));
    application->initialize(arguments, standardInput);
    return application;
}

Application::Application(Collaborators collaborators)
    : baselineMessage(std::make_shared<BaselineReverseMessage>()),
      policyManager(std::make_shared<PolicyManager>()),
      collaborators_(std::move(collaborators)) {}

void Application::initialize(const std::vector<std::string>& arguments, std::istream& standardInput) {
    const auto logger = Logger::shared();
    logger->debug("Baseline Scanner: Reading command line...");
    const auto apiServers = CommandLineArgs::getApiServers(arguments);
    const auto registration = CommandLineArgs::getComputerRegisterInfo(arguments, standardInput);
    // Both options are required, and the check comes before the tracker, the link or a store is
    // touched.
    if (!apiServers || !registration) throw ApplicationError(ApplicationError::Case::initializationError);
    logger->debug("Baseline Scanner: Initializing Api Servers " + *apiServers +
                  ", computer register info: " + describe(*registration));
    collaborators_.session->computerRegisterInfo.setWrappedValue(*registration);

    communication_ = collaborators_.makeCommunication(baselineMessage);
    // The application owns both the link and the message, so they get weak references to avoid an
    // ownership cycle.
    communication_->setDelegate(weak_from_this());
    baselineMessage->setDelegate(weak_from_this());

    collaborators_.diskTracker->start();
    // A malformed list throws here, before the policy store starts loading, and create passes the
    // error on.
    setApiServers(*apiServers);

    // If the caller drops the application before the store is loaded, the completion finds nothing
    // to lock and the chain ends there.
    std::weak_ptr<Application> weak = weak_from_this();
    collaborators_.policyDB->loadPolicyStore([weak](bool success) {
        if (const auto self = weak.lock()) self->policyStoreLoaded(success);
    });
}

void Application::setApiServers(const std::string& json) {
    Logger::shared()->debug("Baseline Scanner: Received API servers " + json);
    // Decoding comes first, so bad JSON throws with the finder and the session's current server
    // unchanged.
    auto servers = decodeApiServers(json);
    collaborators_.serverFinder->updateApiServers(std::move(servers));
    collaborators_.session->apiServer.setWrappedValue(collaborators_.serverFinder->getAPIServer(0));
}

// The system's exit only queues the call on the main queue and returns, so callers must return
// right after this.
void Application::fail(const std::string& description) {
    Logger::shared()->error(kRunError + description);
    collaborators_.exit(1);
}

void Application::policyStoreLoaded(bool success) {
    if (!success) {
        // The store has logged why. Without policies there is nothing to
        // judge files by; ending lets the agent start a new scanner later.
        fail(ApplicationError::message(ApplicationError::Case::initializationError));
        return;
    }
    Logger::shared()->debug("Baseline Scanner: Policy Storage initialized succesfully");
    std::weak_ptr<Application> weak = weak_from_this();
    collaborators_.baselineDB->loadBaselineStore([weak](bool loaded) {
        if (const auto self = weak.lock()) self->baselineStoreLoaded(loaded);
    });
}

void Application::loadPolicies(bool withMaintenanceModes) {
    const auto& db = *collaborators_.policyDB;
    // Startup passes true. A policy update passes false, as maintenance modes are refreshed
    // separately in maintenanceModeUpdated.
    const auto stored = withMaintenanceModes ? db.fetchApplicationPolicies() : db.fetchPoliciesOnly();
    // Thrown before the index is touched, so a failed fetch leaves the previous policies in force.
    if (!stored) throw ApplicationError(ApplicationError::Case::initializationError);
    policyManager->applicationPolicyInternalStorage->setPolicies(stored->policies, stored->files,
                                                                 stored->versions, stored->builtInVersions);
    collaborators_.fileInstalls->load(db.fetchFileInstalls());
}

void Application::baselineStoreLoaded(bool success) {
    if (!success) {
        collaborators_.exit(1);
        return;
    }
    try {
        loadPolicies(true);
    } catch (const std::exception& error) {
        fail(error.what());
        return;
    }
    // A strong reference keeps the application alive for the whole of run, which leaves the
    // store's callback free to return at once.
    const auto self = shared_from_this();
    runDetached([self] { self->run(); });
}

void Application::run() {
    // A copy, since collaborators_ is const. The three assignments below make the reporter and its
    // scan share this application's session, installs and disk tracker.
    auto reporterCollaborators = collaborators_.reporter;
    reporterCollaborators.session = collaborators_.session;
    reporterCollaborators.scan.fileInstalls = collaborators_.fileInstalls;
    reporterCollaborators.scan.diskTracker = collaborators_.diskTracker;
    const auto reporter =
        BaselineReporter::create(collaborators_.policyDB, policyManager, std::move(reporterCollaborators));
    reporter->setDelegate(weak_from_this());
    {
        // Published under the lock because baselineReporter() may be called from another thread;
        // it returns null until this point.
        std::lock_guard lock(reporterMutex_);
        baselineReporter_ = reporter;
    }
    reporter->fetchExcludedPaths();
    // The endpoint travels over the connection, so connecting comes first. The delegate was set
    // earlier so that no report from the started scan is missed.
    communication_->connectToAgent();
    communication_->sendReverseEndpoint();
    Logger::shared()->debug("Baseline Scanner: Starting scanner...");
    reporter->start();
}

std::shared_ptr<BaselineReporter> Application::baselineReporter() const {
    std::lock_guard lock(reporterMutex_);
    return baselineReporter_;
}

void Application::filesReported(const std::vector<BaselineRecord>& records) {
    for (const auto& record : records) {
        // An end marker closes the scan and describes no file, so it must not enter the cache.
        if (record.isEndMarker()) continue;
        const auto& event = record.event;
        // Gathered in memory only; baselineScanCompleted writes the whole set to the store at the
        // end.
        collaborators_.baselineInternalStorage->cacheFile(event.path(), event.fileSize(),
                                                          event.executableHashInfo(), record.identity);
    }
}

void Application::baselineScanCompleted() {
    Logger::shared()->debug("Baseline Scanner: Baseline Scan Completed. Saving DB...");
    CachedBaselineFiles files = collaborators_.baselineInternalStorage->cachedBaselineFiles();
    // Filters the local copy by path prefix: "/tmp/a.pkg" is dropped, "/Users/tmp/a.pkg" stays.
    std::erase_if(files.files, [](const auto& entry) {
        for (const auto& folder : temporaryFolders())
            if (entry.first.starts_with(folder)) return true;
        return false;
    });
    const auto self = shared_from_this();
    const auto finish = [self] {
        // The storage may call finish from its own thread, which the 5-second sleep below would
        // otherwise hold up.
        runDetached([self] {
            Logger::shared()->debug("Baseline Scanner: Saved to DB...");
            // Sent before the wait, so the process is still alive while the message goes out.
            self->communication_->sendScanCompleted();
            self->collaborators_.sleep(exitDelay);
            self->collaborators_.exit(0);
        });
    };
    const auto storage = collaborators_.baselineDB->baselineStorage();
    // With no storage open nothing can be saved, but the agent still hears of the end and the
    // process still exits.
    if (!storage) {
        finish();
        return;
    }
    // The storage calls back in every case, also when it could not take the
    // lock or save: the agent is told all the same.
    storage->appendFiles(std::move(files), finish);
}

void Application::apiServerFailed() {
    auto& session = *collaborators_.session;
    // Marked before the next pick, so that the choice can take the failure into account.
    collaborators_.serverFinder->markAsOffline(session.apiServer.wrappedValue());
    session.apiServer.setWrappedValue(collaborators_.serverFinder->getAPIServer(0));
}

void Application::baselineScannerCommunicationFailed() {
    // Each call makes one attempt: wait 3 seconds, connect, offer the endpoint again. The strong
    // reference covers the wait.
    const auto self = shared_from_this();
    runDetached([self] {
        Logger::shared()->error(
            "Baseline Scanner: Communication with Quillmark Agent failed. Restarting in " +
            std::to_string(reconnectDelay.count()) + " seconds...");
        self->collaborators_.sleep(reconnectDelay);
        self->communication_->connectToAgent();
        self->communication_->sendReverseEndpoint();
    });
}

void Application::agentRestarted() {
    Logger::shared()->debug("Baseline Scanner: Communication with Quillmark Agent Interrupted.");
    const auto self = shared_from_this();
    // An interrupted XPC connection stays usable, so unlike after a failure there is no reconnect;
    // the restarted agent only needs the endpoint again.
    runDetached([self] { self->communication_->sendReverseEndpoint(); });
}

void Application::applicationPolicyUpdated() {
    // Without this storage there is no loaded policy data to refresh, and the update is ignored.
    if (!collaborators_.policyDB->applicationFilesStorage()) return;
    try {
        loadPolicies(false);
    } catch (const std::exception& error) {
        // At startup the same error ends the process; here it is logged and scanning goes on.
        Logger::shared()->error(std::string("Baseline Scanner: Cannot fetch Application Storage from DB. ") +
                                error.what());
    }
}

void Application::maintenanceModeUpdated() {
    const auto modes = collaborators_.policyDB->maintenanceModeStorage();
    if (!modes) return;
    try {
        // Refreshes the mode storage in place; the policy index is not rebuilt.
        modes->fetch();
    } catch (const std::exception& error) {
        Logger::shared()->error(std::string("Baseline Scanner: Cannot fetch Maintenance Modes DB. ") +
                                error.what());
    }
}

void Application::apiServersUpdated(const std::string& apiServersJson) {
    try {
        setApiServers(apiServersJson);
    } catch (const ApplicationError&) {
        // The previous servers stay in use, because setApiServers throws this error before
        // changing them.
        Logger::shared()->error("Baseline Scanner: Cannot decode Api Servers");
    }
}

}  // namespace qm::scanner
