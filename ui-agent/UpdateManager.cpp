/*
 * Checks for a new application package, downloads and proves it, then hands it to the delegate for
 * installing. A check starts at once, on the scheduler's interval or on request, and each one runs
 * on its own thread after cancelling and waiting for its predecessor. The pipeline runs in a fixed
 * order of hash, download, digest check, unpacking, version comparison, closing the application
 * and hand-over, so the running application is not disturbed until the package has been accepted.
 * Separate mutexes guard the current task, the scheduler, the count of running threads and the
 * last refused hash.
 */
#include "ui-agent/UpdateManager.h"

#include <filesystem>
#include <thread>

#include "platform/dispatch/RunLoop.h"
#include "platform/root/SystemPath.h"
#include "shared/base/BundleHelper.h"
#include "shared/base/InstalledPaths.h"
#include "shared/base/Logger.h"
#include "shared/foundation/QMDigest.h"
#include "shared/foundation/QMFileDigest.h"
#include "shared/foundation/QMNumericTextCompare.h"
#include "shared/foundation/QMZipExtractor.h"
#include "shared/server/QMHttpTransport.h"
#include "shared/server/QMNetworkConfig.h"
#include "shared/server/QMNetworkRequest.h"
#include "shared/server/QMRequestError.h"
#include "shared/server/QMRequestHelper.h"
#include "shared/ui/AlertDialogs.h"
#include "ui-agent/MainApplicationControl.h"
#include "ui-agent/SessionStorage.h"

namespace qm::uiagent {
namespace {

namespace fs = std::filesystem;

// The names go into the debug log only. The return after the switch covers a value outside the
// enumerators, which would otherwise run off the end of the function.
const char* caseName(VersionCompareResult result) {
    switch (result) {
        case VersionCompareResult::same:
            return "same";
        case VersionCompareResult::upgrade:
            return "upgrade";
        case VersionCompareResult::downgrade:
            return "downgrade";
        case VersionCompareResult::downgradeWithV1Protocol:
            return "downgradeWithV1Protocol";
    }
    return "same";
}

// Each part of the update path stays one path segment of the URL.
std::string encodedUpdatePath(const std::string& updatePath) {
    // Empty parts are dropped and each kept part gets a trailing slash, so the archive name can be
    // appended directly. For "a//b/" the loop takes "a" at 0, skips the empty parts at 2 and 5,
    // takes "b" at 3 and returns "a/b/". An empty path returns an empty text.
    std::string encoded;
    std::size_t start = 0;
    while (start <= updatePath.size()) {
        // When no slash is left, find returns npos and the minimum turns that into the end of the
        // text. The following start then lies past the size and ends the loop.
        const std::size_t end = std::min(updatePath.find('/', start), updatePath.size());
        if (end > start) encoded += QMRequestHelper::pathSegment(updatePath.substr(start, end - start)) + "/";
        start = end + 1;
    }
    return encoded;
}

std::string pathOfURL(const std::string& url) {
    const std::size_t scheme = url.find("://");
    const std::size_t path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return path == std::string::npos ? "/" : url.substr(path, url.find_first_of("?#", path) - path);
}

// Cancellation can surface as this class's own error, as a transport error or as a request error,
// depending on the step it interrupts. runUpdate needs to tell them from failures, to log them as
// information and not as errors.
bool isCancellation(const std::exception& error) {
    if (dynamic_cast<const UpdateCancelledError*>(&error)) return true;
    if (const auto* transport = dynamic_cast<const QMTransportError*>(&error))
        return transport->kind() == QMTransportError::Kind::cancelled;
    if (const auto* request = dynamic_cast<const QMRequestError*>(&error))
        return request->errorCase() == QMRequestError::Case::requestCanceled;
    return false;
}

// Called between the long steps, since a cancelled token does not by itself stop local work such
// as unpacking.
void checkCancellation(const QMCancellationToken& cancel) {
    if (cancel.isCancelled()) throw UpdateCancelledError();
}

// Reads the two version texts of a bundle, "0.0" and "0" when missing.
std::pair<std::string, std::string> versionOf(const std::string& bundlePath) {
    const auto info = BundleHelper::getInfoPlist(bundlePath);
    // A bundle without readable information cannot be compared, so it ends the update. A single
    // missing field does not: it gets a low default and the comparison goes on.
    if (!info) throw UpdateError::versionCheck(bundlePath);
    return {info->versionShort.value_or("0.0"), info->buildNumber.value_or("0")};
}

// The download's own private folder goes once the update is over: each
// download gets a new one, so nothing else would ever remove it.
class DownloadFolder {
  public:
    // An unset path means that no download was completed, so there is nothing to remove. Errors
    // are swallowed through the error code because a destructor must not throw.
    ~DownloadFolder() {
        if (path_.empty()) return;
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // The archive's whole parent folder will be removed, so the archive must lie in a folder that
    // belongs to this download alone.
    void holdArchive(const std::string& archivePath) { path_ = fs::path(archivePath).parent_path(); }

  private:
    fs::path path_;
};

}  // namespace

UpdateError UpdateError::versionCheck(const std::string& bundlePath) {
    return {Case::versionCheck, "Cannot check version of Quillmark at path " + bundlePath};
}

UpdateError UpdateError::malformedUrl() {
    return {Case::malformedUrl, "URL provided is malformed."};
}

UpdateError UpdateError::invalidHash() {
    return {Case::invalidHash, "Update hash is not valid."};
}

UpdateError UpdateError::hashMismatch() {
    return {Case::hashMismatch, "Downloaded update does not match its hash."};
}

// start and checkForUpdate call shared_from_this, which needs an object that is already owned by a
// shared pointer. This function provides that ownership from the beginning.
std::shared_ptr<UpdateManager> UpdateManager::create(Collaborators collaborators) {
    return std::shared_ptr<UpdateManager>(new UpdateManager(std::move(collaborators)));
}

// Each collaborator that is not given is replaced by the real one, so callers pass only what they
// want to substitute. The scheduler is built from clock_ and schedulerQueue_, and members are
// initialised in the order of their declaration, so both must stay declared ahead of it.
UpdateManager::UpdateManager(Collaborators collaborators)
    : network_(collaborators.network ? std::move(collaborators.network)
                                     : std::make_shared<QMNetworkRequest>()),
      storage_(collaborators.storage ? std::move(collaborators.storage) : SessionStorage::shared()),
      mainApplication_(collaborators.mainApplication ? std::move(collaborators.mainApplication)
                                                     : std::make_shared<ProcessMainApplicationControl>()),
      clock_(collaborators.clock ? std::move(collaborators.clock) : currentClock()),
      schedulerQueue_(collaborators.schedulerQueue.value_or(DispatchQueue::global())),
      scheduler_(
          std::make_unique<BackgroundActivityScheduler>(schedulerIdentifier, clock_, schedulerQueue_)) {}

// A running update thread holds a strong reference, so this can run only after the thread's work
// is over. Destroying the manager therefore does not break off an update; that takes stop.
UpdateManager::~UpdateManager() {
    std::lock_guard lock(taskMutex_);
    if (task_) task_->cancel.cancel();
}

void UpdateManager::start() {
    Logger::shared()->info("Update Manager: Starting...");
    // The first check goes to a global queue, so the caller does not wait for the task lock or the
    // storage.
    DispatchQueue::global().async([self = shared_from_this()] { self->checkForUpdate(); });
    std::lock_guard lock(schedulerMutex_);
    // A stopped scheduler never runs again; every start gets its own.
    scheduler_->invalidate();
    scheduler_ = std::make_unique<BackgroundActivityScheduler>(schedulerIdentifier, clock_, schedulerQueue_);
    scheduler_->setRepeats(true);
    scheduler_->setInterval(checkInterval);
    scheduler_->setTolerance(checkTolerance);
    // The manager owns the scheduler, so a strong reference here would keep both alive forever. If
    // the manager is already gone the activity is still reported as finished.
    scheduler_->schedule([weakSelf = weak_from_this()](BackgroundActivityScheduler::CompletionHandler done) {
        if (const auto self = weakSelf.lock()) self->checkForUpdate();
        done(BackgroundActivityScheduler::Result::finished);
    });
}

void UpdateManager::stop() {
    Logger::shared()->info("Update Manager: Stopping...");
    // A call from another thread is only logged; the stop is carried out all the same.
    if (!isMainThread())
        Logger::shared()->error(
            "Update Manager: Internal error. Stop should be called only from main thread.");
    {
        // The task lock is released before the scheduler lock is taken, so the two are not held
        // together here. Cancelling only sets the signal: the update ends at its next check, and
        // waitUntilIdle can be used to wait for that.
        std::lock_guard lock(taskMutex_);
        if (task_) task_->cancel.cancel();
    }
    std::lock_guard lock(schedulerMutex_);
    scheduler_->invalidate();
}

// The lock is held to the end, so two simultaneous calls cannot both follow the same predecessor.
// Cancelling comes before the path is read, so a path that has been emptied or turned off also
// ends an update under way.
void UpdateManager::checkForUpdate() {
    std::lock_guard lock(taskMutex_);
    if (task_) task_->cancel.cancel();
    const std::string updatePath = storage_->updatePath();
    if (updatePath.empty()) {
        Logger::shared()->info("Update Manager: Waiting for update URL to be set.");
        return;
    }
    // Updates are turned off by a special value of the path, which must not reach the server as a
    // real path.
    if (updatePath == QMNetworkConfig::Values::TurnOffUpdatePath) return;
    Logger::shared()->info("Update Manager: Checking for update...");

    Task next;
    auto finished = std::make_shared<std::promise<void>>();
    next.done = finished->get_future().share();
    // The predecessor's future links the threads into a chain. If B waits for A and C replaces B,
    // then C waits for B, which still waits for A, so no two updates overlap.
    std::shared_future<void> previous = task_ ? task_->done : std::shared_future<void>();
    {
        // Counted before the thread exists, so waitUntilIdle cannot see zero between this call and
        // the thread's first step.
        std::lock_guard running(runningMutex_);
        ++running_;
    }
    // The thread is detached and kept valid by its own strong reference to the manager. The token
    // and the future are copied because task_ may be replaced while the thread runs.
    std::thread([self = shared_from_this(), cancel = next.cancel, previous, finished] {
        // The update it replaced ends first: one update at a time.
        if (previous.valid()) previous.wait();
        try {
            self->runUpdate(cancel);
        } catch (const std::exception& error) {
            // A delegate's or the window system's failure ends the update, not the program.
            Logger::shared()->error(std::string("Update Manager: Cannot update Quillmark. ") + error.what());
        }
        // This must be reached after failures too, or each later update would wait for this one
        // forever. That is why the exceptions are caught above.
        finished->set_value();
        // The lock is released at the end of the body, before the captured reference goes, so the
        // mutex still exists when it is unlocked even if this was the last reference.
        std::lock_guard running(self->runningMutex_);
        --self->running_;
        self->runningChanged_.notify_all();
    }).detach();
    task_ = std::move(next);
}

// Returns false when the bound passes first. Replaced updates that still wait for their
// predecessor are counted as well, so true means that the whole chain has ended.
bool UpdateManager::waitUntilIdle(std::chrono::milliseconds bound) const {
    std::unique_lock lock(runningMutex_);
    return runningChanged_.wait_for(lock, bound, [this] { return running_ == 0; });
}

// Returns a hash only if it is worth acting on. No value stands for an update already installed,
// one refused earlier and a failed request alike; the log lines tell them apart.
std::optional<std::string> UpdateManager::fetchUpdateHash(const QMCancellationToken& cancel) {
    Logger::shared()->debug("Checking for update....");
    try {
        const std::string hash =
            network_->isUpdateAvailable(storage_->computerRegisterInfo().computerId, std::string(archiveName),
                                        std::string(updateCpu), storage_->updatePath(), cancel);
        const auto delegate = delegate_.wrappedValue().lock();
        const std::optional<std::string> saved = delegate ? delegate->savedUpdateHash() : std::nullopt;
        Logger::shared()->debug("Update Manager: Got update hash " + hash + ", saved hash " +
                                saved.value_or(""));
        // The saved hash is written after a successful hand-over, so an equal one means that this
        // package is already in place. Without a delegate there is no saved hash, and the check
        // goes on.
        if (saved && *saved == hash) {
            Logger::shared()->debug("Update Manager: No update available.");
            return std::nullopt;
        }
        // The agent refused this very update, or could not install it: asking
        // again every hour would close the user's application and alert him
        // each time for the same answer.
        if (std::lock_guard lock(declinedMutex_); declinedHash_ == hash) {
            Logger::shared()->debug("Update Manager: Update " + hash +
                                    " was not installed before. Waiting for another update.");
            return std::nullopt;
        }
        return hash;
    } catch (const std::exception& error) {
        Logger::shared()->error(std::string("Update Manager: Cannot check for update. ") + error.what());
        return std::nullopt;
    }
}

std::string UpdateManager::downloadUpdate(const QMCancellationToken& cancel) {
    std::string url;
    try {
        url = QMRequestHelper::checkedURL(QMNetworkConfig::Urls::DownloadUpdate());
    } catch (const QMRequestError&) {
        Logger::shared()->error("Update Manager: Cannot resolve update file URL");
        throw UpdateError::malformedUrl();
    }
    if (url.empty() || url.back() != '/') url += '/';
    url += encodedUpdatePath(storage_->updatePath()) + std::string(archiveName);
    const std::string path = pathOfURL(url);
    Logger::shared()->info("Update Manager: Downloading update at path: " + path);
    const std::string local = network_->downloadUpdateFile(url, cancel);
    Logger::shared()->info("Update Manager: " + path + " downloaded succesfully into path " + local);
    return local;
}

void UpdateManager::verifyDownload(const std::string& archivePath, const std::string& hash) {
    std::string digest;
    try {
        // A file that cannot be read leaves the digest empty and goes through the same comparison,
        // so a read error needs no case of its own.
        digest = QMFileDigest::sha256Hex(archivePath);
    } catch (const std::exception&) {
    }
    if (sameSha256Hex(digest, hash)) return;
    // The rejected archive is deleted before the error is thrown. A failure to delete it is
    // ignored, so that the mismatch remains the reported reason.
    std::error_code ignored;
    fs::remove(archivePath, ignored);
    throw UpdateError::hashMismatch();
}

// Returns where the application should lie without checking that it is there; compareVersions
// notices when the bundle cannot be read.
std::string UpdateManager::unzipUpdate(const std::string& archivePath) {
    const std::string folder = (fs::path(archivePath).parent_path() / extractionFolderName).string();
    const std::string app = (fs::path(folder) / applicationName).string();
    std::error_code error;
    // symlink_status looks at the entry itself, so even a link with a missing target counts as
    // existing. Anything left there has to go first, or old files could mix with the new
    // application.
    if (fs::exists(fs::symlink_status(folder, error))) {
        Logger::shared()->debug("Update Manager: Removing previously existing update folder " + folder);
        fs::remove_all(folder, error);
    }
    Logger::shared()->debug("Update Manager: Uniziping update to path: " + folder);
    QMZipExtractor::extractArchive(archivePath, folder);
    // The archive stays beside its unpacked application until the update
    // ends: the agent proves what it is handed against the server's hash of
    // the archive, which the unpacked folder cannot be held against.
    return app;
}

// Compares version first and build second. With 2.1 build 10 installed, 2.1 build 12 is an
// upgrade, while 2.0 build 50 is a downgrade because its higher build does not outweigh the lower
// version.
VersionCompareResult UpdateManager::compareVersions(const std::string& downloadedAppPath) {
    const auto [currentVersion, currentBuild] = versionOf(systemPath(installed::applicationBundle));
    const auto [newVersion, newBuild] = versionOf(downloadedAppPath);
    Logger::shared()->info("Update Manager: Current Quillmark version " + currentVersion +
                           ". Downloaded Quillmark version " + newVersion + ".");
    const int versions = compareNumerically(currentVersion, newVersion);
    const int builds = compareNumerically(currentBuild, newBuild);
    if (versions == 0 && builds == 0) return VersionCompareResult::same;
    if (versions < 0 || (versions == 0 && builds < 0)) return VersionCompareResult::upgrade;
    // Reached only for a downgrade. The new version decides which kind it is, because that is the
    // one that will run afterwards: anything below the limit gets the separate case.
    return compareNumerically(newVersion, firstVersionProtocolBelow) < 0
               ? VersionCompareResult::downgradeWithV1Protocol
               : VersionCompareResult::downgrade;
}

// Success is reported only when a listing finds no instance, not because a termination was
// requested. Each round lists again, so an instance started in the meantime is closed as well.
bool UpdateManager::closeMainApplication() const {
    for (int attempt = 0; attempt < closeAttempts; ++attempt) {
        const auto instances = mainApplication_->runningInstances();
        if (instances.empty()) return true;
        Logger::shared()->info("Update Manager: Closing Quillmark instances...");
        // The deadline is taken before the terminations, so the time they use counts towards the
        // wait.
        const uint64_t until =
            clock_->uptimeNanoseconds() + static_cast<uint64_t>(std::chrono::nanoseconds(closeWait).count());
        for (const pid_t pid : instances) mainApplication_->forceTerminate(pid);
        waitOnClockUntil(until);
    }
    return false;
}

// Waits by the injected clock, so a manually advanced clock controls the delay too. The observer
// takes the same mutex as the loop, so its signal cannot fall between reading the time and
// starting to wait.
void UpdateManager::waitOnClockUntil(uint64_t deadline) const {
    std::mutex mutex;
    std::condition_variable advanced;
    // Declared after the mutex and the condition variable, so it is destroyed before them and its
    // callback does not outlive what it refers to.
    const Clock::ObserverToken observer = clock_->addAdvanceObserver([&] {
        std::lock_guard lock(mutex);
        advanced.notify_all();
    });
    std::unique_lock lock(mutex);
    // The time is read again after every wake-up, which also covers spurious ones. The condition
    // keeps now below the deadline, so the unsigned subtraction in the timed wait cannot wrap.
    for (uint64_t now = clock_->uptimeNanoseconds(); now < deadline; now = clock_->uptimeNanoseconds()) {
        // Real time says nothing about a manual clock, so that case waits for a signal without a
        // limit.
        if (clock_->isManual())
            advanced.wait(lock);
        else
            advanced.wait_for(lock, std::chrono::nanoseconds(deadline - now));
    }
}

void UpdateManager::runUpdate(const QMCancellationToken& cancel) {
    const std::optional<std::string> hash = fetchUpdateHash(cancel);
    if (!hash) {
        Logger::shared()->info("Update Manager: No update available");
        return;
    }
    // Declared outside the try block so that archive and unpacked application last through the
    // hand-over below. It cleans up on every way out from here, including the early returns.
    DownloadFolder downloadFolder;
    VersionCompareResult result{};
    std::string app;
    try {
        checkCancellation(cancel);
        Logger::shared()->debug("Update Manager: Looks like update is available with hash: " + *hash);
        // Only a digest can prove the archive; anything else is no hash.
        if (!isSha256Hex(*hash)) throw UpdateError::invalidHash();
        const std::string archive = downloadUpdate(cancel);
        // Must follow the download directly: if the digest check or the unpacking throws, the
        // folder is already held and gets removed.
        downloadFolder.holdArchive(archive);
        // The digest is checked before unpacking, so the extractor is not given an archive that
        // does not match the server's hash.
        verifyDownload(archive, *hash);
        checkCancellation(cancel);
        app = unzipUpdate(archive);
        checkCancellation(cancel);
        result = compareVersions(app);
        Logger::shared()->debug(std::string("Update Manager: Downloaded version used for: ") +
                                caseName(result));
        if (result == VersionCompareResult::same) {
            Logger::shared()->info("Update Manager: Downloaded version has same version as current App");
            return;
        }
        // The last look at the token. Once the application is being closed the update runs to its
        // end, so a late cancellation does not leave the user with a closed application.
        checkCancellation(cancel);
        if (!closeMainApplication()) {
            Logger::shared()->error("Update Manager: Could not terminate Quillmark application after " +
                                    std::to_string(closeAttempts) + " attempts.");
            return;
        }
    } catch (const std::exception& error) {
        if (isCancellation(error))
            Logger::shared()->info("Update Manager: Update is cancelled.");
        else
            Logger::shared()->error(std::string("Update Manager: Cannot update Quillmark. ") + error.what());
        return;
    }

    const auto delegate = delegate_.wrappedValue().lock();
    // Blocks until the delegate has its answer, and the comparison result goes along because the
    // hand-over can depend on the direction of the change.
    const bool updated = delegate ? delegate->updateApplication(app, result) : true;
    if (!updated) {
        Logger::shared()->error("Update Manager: Error updating Quillmark to new version");
        {
            // Remembered before the application is launched again, so that the next check finds
            // the hash and does not close it once more for the same package.
            std::lock_guard lock(declinedMutex_);
            declinedHash_ = *hash;
        }
        // It was closed for the hand-over: the user gets his application back.
        mainApplication_->launch();
        updateFailedAlert();
        return;
    }
    // Saved only after success. Saving it earlier would make fetchUpdateHash take a failed update
    // for an installed one.
    if (delegate) delegate->saveUpdateHash(*hash);
    mainApplication_->launch();
    Logger::shared()->info("Update Manager: Quillmark updated to new version. Waiting for restart...");
}

void UpdateManager::updateFailedAlert() const {
    // Updates run on a background thread and alerts belong to the main one. The alert is queued
    // without waiting, so an unanswered dialog does not hold back the next update.
    DispatchQueue::main().async([] {
        AlertDialogs::show("Update failed", "Error occured while updating Quillmark application",
                           AlertStyle::critical);
    });
}

}  // namespace qm::uiagent
