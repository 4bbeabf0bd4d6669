#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/application-control/CertificateAndHashCache.h"
#include "agent/application-control/EventsMonitorDelegate.h"
#include "agent/network-control/NetworkPinfoldingDecider.h"
#include "agent/pinfolding/NetworkPinfoldingJudge.h"
#include "agent/pinfolding/PinfoldingReportQueue.h"
#include "agent/reporting/CachePermitEvent.h"
#include "agent/reporting/NetworkEventsCacheManager.h"
#include "agent/stores/PolicyDatabase.h"
#include "platform/dispatch/Clock.h"
#include "shared/foundation/StripedRWLock.h"
#include "shared/models/QMNetworkConnectionEvent.h"
#include "shared/models/QMProcessEvent.h"
#include "shared/policy/ApplicationPolicyInternalStorage.h"
#include "shared/policy/PolicyDecision.h"
#include "shared/stores/FileInstallStorage.h"

namespace qm {

// Decides whether a process may open an outbound connection when its
// application, or an application responsible for it, is confined with
// restricted network access. Earlier answers are kept in network control's
// pair of caches under the connecting process's path; a connection no
// confinement concerns is remembered as permitted. A denial is reported to
// the live audit, the blocked list and (when its policy asks) the server on
// the monitor's own queue, and answered allowed when its policy or a
// maintenance mode only watches.
//
// Called by network control on its concurrent outbound-flow queue, several
// flows at once, while each flow waits for the answer.
class NetworkPinfoldingMonitor final : public NetworkPinfoldingDecider,
                                       public std::enable_shared_from_this<NetworkPinfoldingMonitor> {
  public:
    // What the monitor decides with. Any of them may be missing: the step that
    // needs it is skipped.
    struct Collaborators {
        std::weak_ptr<EventsMonitorDelegate> delegate;
        std::shared_ptr<CertificateAndHashCache> certificateAndHashCache;
        std::shared_ptr<PolicyDatabase> policyDatabase;
        std::shared_ptr<NetworkEventsCacheManager> networkEventsCacheManager;
        // The policy manager's two stores: confinements are asked only with
        // the first, and every destination is allowed without the second.
        std::shared_ptr<ApplicationPolicyInternalStorage> applicationPolicies;
        std::shared_ptr<NetworkPinfoldingJudge> networkPolicies;
        std::shared_ptr<FileInstallStorage> fileInstalls = FileInstallStorage::shared();
    };

    static constexpr std::string_view reportEventQueueLabel =
        "com.quillmark.agent.network-filter.report-events-queue";
    // Browser services that connect for the application responsible for
    // them: judged by that application alone. Compared exactly.
    static const std::vector<std::string>& browserServicePaths();

    explicit NetworkPinfoldingMonitor(std::shared_ptr<Clock> clock = currentClock());
    // Made shared: queued reports keep the monitor alive until they have run.
    NetworkPinfoldingMonitor(const NetworkPinfoldingMonitor&) = delete;
    NetworkPinfoldingMonitor& operator=(const NetworkPinfoldingMonitor&) = delete;

    // Replaces every collaborator at once; flows under way finish with the
    // ones they started with.
    void setUp(Collaborators collaborators);

    NetworkPinfoldingResult checkOutboundConnection(const NetworkConnectionProcessInfo& processInfo,
                                                    const std::string& networkPath,
                                                    const NEFilterSocketFlow& flow,
                                                    const std::string& timeStarted,
                                                    const std::string& hostname,
                                                    const NWHostEndpoint& remoteEndpoint) override;

    // Returns once every report queued before it has run.
    void waitForReports() const;

    // An endpoint's port text as a number: an optional sign and decimal
    // digits within the signed 64-bit range, else -1 (no port).
    static int64_t portNumber(std::string_view text);

  private:
    struct NewEvent {
        QMNetworkConnectionEvent connectionEvent;
        PolicyDecision policyDecision;
        NetworkPinfoldingResult pinfoldingResult;
        // Whether a permit may be remembered for the connecting executable:
        // not once a responsible application was asked, whose answer would
        // then stand for the executable under every other application.
        bool isPermitCacheable = true;
        // The connecting executable's cache hash (see ProcessRecord).
        std::string permitHash;
    };
    using PinfoldedEntry = std::shared_ptr<CacheNetworkPinfoldedEvent>;
    using Event = std::variant<NewEvent, CachePermitEvent, PinfoldedEntry>;

    // One flow as the road reads it.
    struct Connection {
        const NetworkConnectionProcessInfo& processInfo;
        const std::string& networkPath;
        // The network path the caches know the connection by: with the port
        // of a bare address, whose rules may differ per port.
        std::string cachePath;
        NETrafficDirection direction;
        const std::string& timeStarted;
        const std::string& hostname;
        const NWHostEndpoint& remoteEndpoint;
    };
    // A process's event, and the text its cache entries know its file by:
    // the CD hash, or the MD5 with the status of the descriptor it was read
    // through. Empty when the file was judged without its content, which no
    // entry answers and none keeps.
    struct ProcessRecord {
        QMProcessEvent event;
        std::string cacheHash;
    };
    struct ResponsibleDecision {
        PolicyDecision policyDecision;
        QMProcessEvent processEvent;
    };

    // Before setUp: every flow ends as the implicit permit.
    static Collaborators noCollaborators();
    std::shared_ptr<const Collaborators> currentCollaborators() const;

    Event makePinfoldingEvent(const Collaborators& with, const Connection& connection) const;
    ProcessRecord makeProcessEvent(const Collaborators& with, const std::string& processPath, pid_t pid,
                                   const std::string& timeStarted, const std::string& username) const;
    std::optional<Event> cachedEvent(const Collaborators& with, const ProcessRecord& record,
                                     const Connection& connection) const;
    std::optional<PolicyDecision> pinfoldingNetworkDecision(const Collaborators& with,
                                                            const QMProcessEvent& processEvent) const;
    // `responsible` holds the records built so far for the responsible
    // processes, in list order; `considered` tells whether any was asked.
    std::optional<ResponsibleDecision> responsibleProcessDecision(
        const Collaborators& with, const Connection& connection,
        const std::vector<std::pair<std::string, pid_t>>& responsibleProcesses,
        std::vector<std::optional<ProcessRecord>>& responsible, bool& considered) const;
    NetworkPinfoldingResult judge(const Collaborators& with, const PolicyDecision& decision,
                                  const Connection& connection) const;
    NewEvent newEvent(const QMProcessEvent& record, const std::string& processPath, int32_t pid,
                      const std::string& username, PolicyDecision decision, NetworkPinfoldingResult result,
                      const Connection& connection) const;
    NetworkPinfoldingResult handleNewEvent(const std::shared_ptr<const Collaborators>& with, NewEvent event,
                                           const Connection& connection);
    NetworkPinfoldingResult handleCachedEvent(const std::shared_ptr<const Collaborators>& with,
                                              const PinfoldedEntry& entry, const std::string& timeStarted);
    void reportCachedDeniedConnection(const Collaborators& with,
                                      const QMNetworkConnectionEvent& connectionEvent, bool isMonitorOnly,
                                      CacheNetworkPinfoldedEvent& cachedEvent, bool monitorOnlyChanged) const;

    PinfoldingReportQueue reportEventQueue_;
    const std::shared_ptr<Clock> clock_;
    // Read by every flow, replaced whole by setUp. Not an atomic shared
    // pointer: this standard library's releases its lock after a load
    // without ordering, which the thread sanitizer rightly reports.
    mutable StripedRWLock collaboratorsLock_;
    std::shared_ptr<const Collaborators> collaborators_;  // guarded by collaboratorsLock_
};

}  // namespace qm
