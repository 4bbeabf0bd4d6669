#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/BackgroundActivityScheduler.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/root/Error.h"
#include "shared/foundation/RWLockValue.h"
#include "shared/server/QMCancellationToken.h"
#include "shared/server/QMNetworkConfig.h"
#include "ui-agent/UIAgentCommunication.h"

namespace qm {
class QMNetworkRequest;
}

namespace qm::uiagent {

class MainApplicationControl;
class SessionStorage;

// The UI agent's hub, as the update manager hands it an update. Its calls
// block the update's own thread until they are done.
class UpdateManagerDelegate {
  public:
    virtual ~UpdateManagerDelegate() = default;
    // Hands the extracted application to the agent over the link; true when
    // the agent replied that it replaced the installed application.
    virtual bool updateApplication(const std::string& path, VersionCompareResult compareResult) = 0;
    // The update hash of the session's UI agent settings.
    virtual std::optional<std::string> savedUpdateHash() = 0;
    // Stores the hash in the session's settings, sends the settings to the
    // agent and waits for it, then stops the link.
    virtual void saveUpdateHash(const std::string& hash) = 0;
};

// Why an update could not go on; what() is its description.
class UpdateError : public Error {
  public:
    enum class Case { versionCheck, malformedUrl, invalidHash, hashMismatch };

    static UpdateError versionCheck(const std::string& bundlePath);
    static UpdateError malformedUrl();
    static UpdateError invalidHash();
    static UpdateError hashMismatch();

    Case errorCase() const { return case_; }

  private:
    UpdateError(Case errorCase, const std::string& description) : Error(description), case_(errorCase) {}
    Case case_;
};

// The running update noticed that a newer check or a stop cancelled it.
class UpdateCancelledError : public Error {
  public:
    UpdateCancelledError() : Error("The update was cancelled.") {}
};

// Keeps the installed main application current: every hour, and whenever
// the agent asks, it asks the update server for the current archive's hash,
// and when that is not the hash of the update it last installed, downloads
// the archive, proves it against that hash, unpacks it, compares versions,
// ends the running main application and hands the new one to the agent.
//
// Nothing is unpacked, compared, handed over or started before the
// archive's SHA-256 matched the hash the server answered over TLS; the agent
// asks the server itself, holds its own copy of the archive against that
// answer and checks the bundle's signed manifest before it installs it. An
// update the agent did not install gives the user his application back and
// is not tried again until the server answers another hash.
//
// Checks come from several queues at once; the task handle is swapped under
// a lock, and a new update starts only once the one it replaced has ended,
// so one update runs at a time.
class UpdateManager : public std::enable_shared_from_this<UpdateManager> {
  public:
    static constexpr const char* schedulerIdentifier = "com.quillmark.utils.update-manager";
    static constexpr double checkInterval = 3600;
    static constexpr double checkTolerance = 20;
    static constexpr int closeAttempts = 5;
    static constexpr std::chrono::milliseconds closeWait{2000};
    static constexpr std::string_view archiveName = QMNetworkConfig::UpdateFilename;
    static constexpr std::string_view updateCpu = QMNetworkConfig::UpdateCPUValue;
    static constexpr std::string_view extractionFolderName = QMNetworkConfig::UpdateExtractionFolder;
    static constexpr std::string_view applicationName = QMNetworkConfig::UpdateApplicationName;
    // A downgrade to a version below this goes to the agent with the
    // first-version call.
    static constexpr const char* firstVersionProtocolBelow = "3.1";

    struct Collaborators {
        std::shared_ptr<QMNetworkRequest> network;                // none: a new libcurl client
        std::shared_ptr<SessionStorage> storage;                  // none: SessionStorage::shared()
        std::shared_ptr<MainApplicationControl> mainApplication;  // none: the process table
        std::shared_ptr<Clock> clock;                             // none: the process-wide clock
        // Where the hourly check runs; none: the global queue.
        std::optional<DispatchQueue> schedulerQueue;
    };

    static std::shared_ptr<UpdateManager> create(Collaborators collaborators = {});
    // Cancels a running update; it ends on its own thread.
    ~UpdateManager();
    UpdateManager(const UpdateManager&) = delete;
    UpdateManager& operator=(const UpdateManager&) = delete;

    void setDelegate(std::weak_ptr<UpdateManagerDelegate> delegate) { delegate_ = std::move(delegate); }

    void start();
    // Belongs on the main thread.
    void stop();
    // From any queue.
    void checkForUpdate();

    // The steps of an update, in the order the update runs them.
    std::optional<std::string> fetchUpdateHash(const QMCancellationToken& cancel = {});
    std::string downloadUpdate(const QMCancellationToken& cancel = {});
    // Throws UpdateError::hashMismatch, after deleting the archive, unless
    // the archive's SHA-256 is `hash`.
    static void verifyDownload(const std::string& archivePath, const std::string& hash);
    // The archive stays where it is, beside the unpacked application.
    static std::string unzipUpdate(const std::string& archivePath);
    static VersionCompareResult compareVersions(const std::string& downloadedAppPath);
    bool closeMainApplication() const;

    // Waits until no update runs; whether none does once `bound` passed.
    bool waitUntilIdle(std::chrono::milliseconds bound) const;

  private:
    explicit UpdateManager(Collaborators collaborators);

    void runUpdate(const QMCancellationToken& cancel);
    void updateFailedAlert() const;
    // Until the clock's uptime reaches `deadline` (nanoseconds).
    void waitOnClockUntil(uint64_t deadline) const;

    const std::shared_ptr<QMNetworkRequest> network_;
    const std::shared_ptr<SessionStorage> storage_;
    const std::shared_ptr<MainApplicationControl> mainApplication_;
    const std::shared_ptr<Clock> clock_;
    const DispatchQueue schedulerQueue_;
    RWLockValue<std::weak_ptr<UpdateManagerDelegate>> delegate_;

    std::mutex schedulerMutex_;
    std::unique_ptr<BackgroundActivityScheduler> scheduler_;

    struct Task {
        QMCancellationToken cancel;
        std::shared_future<void> done;
    };
    std::mutex taskMutex_;
    std::optional<Task> task_;

    // The hash of the update the agent did not install; not tried again
    // until the server answers another.
    std::mutex declinedMutex_;
    std::optional<std::string> declinedHash_;

    mutable std::mutex runningMutex_;
    mutable std::condition_variable runningChanged_;
    int running_ = 0;
};

}  // namespace qm::uiagent
