#pragma once

#include <sys/types.h>
#include <optional>
#include <string>

#include "agent/application-control/PolicyDecision.h"
#include "shared/models/QMEventActionType.h"
#include "shared/models/QMHash.h"
#include "shared/models/QMNetworkConnectionEvent.h"
#include "shared/models/QMProcessEvent.h"

namespace qm {

class CertificateAndHashCache;
class EventsMonitorDelegate;
class FileInstallStorage;
class PolicyDatabase;

// The process events the pinfolding monitors decide and report with.

// Gives `event` its hash information from the hash cache (with the CD hash
// it carries and `md5` when the caller already took it) and the install
// origin of its SHA-256.
void completePinfoldingProcessEvent(QMProcessEvent& event, CertificateAndHashCache& hashes,
                                    const FileInstallStorage& fileInstalls,
                                    const std::optional<MD5Hash>& md5 = std::nullopt);

// The MD5 the hash cache recorded for the file while the file is still the
// one it was recorded for (same device, inode, size and times): none when it
// has changed or was never recorded, and the caller must hash it.
std::optional<MD5Hash> pinfoldingUnchangedFileMD5(CertificateAndHashCache& hashes, const std::string& path,
                                                  int64_t fileSize);

// The completed event of a responsible process met in a walk; no username
// lets the process's own user stand.
QMProcessEvent pinfoldingResponsibleProcessEvent(const std::string& path, pid_t pid,
                                                 const std::string& timeStarted,
                                                 std::optional<std::string> username,
                                                 bool isProcessMonitoredOnly, QMEventActionType eventType,
                                                 CertificateAndHashCache& hashes,
                                                 const FileInstallStorage& fileInstalls);

// The deciding process's event as a confinement of `filePath` is reported:
// the file as path, the decider as launching process, the policy and the
// monitor-only state; everything else stays the decider's.
QMProcessEvent pinfoldingReportEvent(const QMProcessEvent& decidingEvent, const std::string& filePath,
                                     const PolicyDecision& policyDecision, bool isMonitorOnly,
                                     const PolicyDatabase* policyDatabase);

// A new confinement's report: audited, listed unless monitor-only, sent to
// the server when its policy asks for it.
void deliverPinfoldingReport(const QMProcessEvent& report, bool isMonitorOnly, bool reportPolicyAudit,
                             EventsMonitorDelegate* delegate);
// The same for a confined connection.
void deliverPinfoldingReport(const QMNetworkConnectionEvent& report, bool isMonitorOnly,
                             bool reportPolicyAudit, EventsMonitorDelegate* delegate);

// A cached confinement met again: `stored` is the event its entry keeps. The
// repeat is audited each time and listed unless monitor-only; only a change
// of monitor-only state reaches the server (when the entry says so), and
// then the event to store back in the entry is returned.
std::optional<QMProcessEvent> reportPinfoldedRepeat(QMProcessEvent stored, const std::string& timeStarted,
                                                    bool isMonitorOnly, bool reportUnifiedAudit,
                                                    EventsMonitorDelegate* delegate,
                                                    const PolicyDatabase* policyDatabase);

}  // namespace qm
