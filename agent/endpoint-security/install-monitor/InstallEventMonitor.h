#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/application-control/CertificateAndHashCache.h"
#include "agent/application-control/EventsMonitorDelegate.h"
#include "agent/endpoint-security/EventDeciders.h"
#include "agent/stores/PolicyDatabase.h"
#include "platform/dispatch/Clock.h"
#include "shared/base/SIPUtils.h"
#include "shared/foundation/QMTimeFormatter.h"
#include "shared/foundation/QMUsernameCache.h"
#include "shared/foundation/RWLockValue.h"
#include "shared/policy/ApplicationPolicyInternalStorage.h"
#include "shared/stores/FileInstallStorage.h"

namespace qm {

// Notices executables that programs write to disk and records which program
// installed them, so that "installed by" rules can match the file later; asks
// the application policies about each one and, when the policy wants an
// audit, reports the install. It decides nothing and never answers a
// message. It runs on the event client's install queue, never on the
// authorization queue: it may wait there for up to two seconds for a file to
// appear.
class InstallEventMonitor final : public InstallEventHandler {
  public:
    // How long a file that is not there yet is waited for.
    static constexpr double fileCreationTimeout = 2.0;

    // `policyStorage` is the store the policy manager's application policy
    // handler holds.
    InstallEventMonitor(std::shared_ptr<PolicyDatabase> policyDatabase,
                        std::shared_ptr<ApplicationPolicyInternalStorage> policyStorage,
                        std::shared_ptr<CertificateAndHashCache> certificateAndHashCache,
                        std::shared_ptr<FileInstallStorage> fileInstalls = FileInstallStorage::shared(),
                        std::shared_ptr<Clock> clock = currentClock(), bool isSIPEnabled = sipEnabled(),
                        std::shared_ptr<QMUsernameCache> usernames = QMUsernameCache::current());
    InstallEventMonitor(const InstallEventMonitor&) = delete;
    InstallEventMonitor& operator=(const InstallEventMonitor&) = delete;

    static const std::vector<QMESAuthEventType>& handledAuthEvents();
    static const std::vector<QMESNotifyEventType>& handledNotifyEvents();

    // The install's sinks; without one nothing is reported.
    void setEventsMonitorDelegate(std::weak_ptr<EventsMonitorDelegate> delegate);
    std::shared_ptr<EventsMonitorDelegate> eventsMonitorDelegate() const;

    void handleEvent(const std::shared_ptr<QMESFilesystemEventMessage<QMESAuthEventType>>& message) override;
    void handleEvent(
        const std::shared_ptr<QMESFilesystemEventMessage<QMESNotifyEventType>>& message) override;

    // One written file as the filters passed it.
    struct InstalledFile {
        std::string timeStarted;
        std::string filePath;
        std::string installerPath;
        pid_t pid = 0;
        int64_t fileSize = 0;
        std::optional<std::string> username;
        bool isBundle = false;
    };
    // Records, decides and reports one installed file; a bundle stands for
    // its main executable, and with expandBundle its other executables follow
    // when the decision asks for an audit.
    void handleInstalledFile(const InstalledFile& file, bool expandBundle);

    // An executable folder whose extension marks a bundle.
    static bool isBundleDirectory(const std::string& filePath, uint16_t mode);
    // False for the temporary folders and for users' cloud storage.
    static bool isWatchedLocation(const std::string& filePath);
    static bool isInstallCandidate(const std::string& installerPath, const std::string& filePath,
                                   int64_t fileSize, uint16_t mode, bool isBundle);

  private:
    template <class EventType>
    void handleWrittenFile(const QMESFilesystemEventMessage<EventType>& message, const QMESFile& file);
    void handleBundleExecutables(const InstalledFile& bundle, const std::string& mainExecutable);

    QMTimeFormatter timeFormatter_;
    const std::shared_ptr<PolicyDatabase> policyDatabase_;
    const std::shared_ptr<ApplicationPolicyInternalStorage> policyStorage_;
    const std::shared_ptr<CertificateAndHashCache> certificateAndHashCache_;
    const std::shared_ptr<FileInstallStorage> fileInstalls_;
    const std::shared_ptr<Clock> clock_;
    const bool isSIPEnabled_;
    const std::shared_ptr<QMUsernameCache> usernames_;
    RWLockValue<std::weak_ptr<EventsMonitorDelegate>> eventsMonitorDelegate_;
};

}  // namespace qm
