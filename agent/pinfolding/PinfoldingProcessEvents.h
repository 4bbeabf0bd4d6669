#pragma once

#include <sys/types.h>
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "shared/models/QMEventActionType.h"
#include "shared/models/QMHash.h"
#include "shared/models/QMNetworkConnectionEvent.h"
#include "shared/models/QMProcessEvent.h"
#include "shared/policy/PolicyDecision.h"
#include "shared/stores/CachedBaselineFile.h"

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

// The MD5 the hash cache recorded for the file at `path` while `identity`
// (what the caller found there) is still the one it was recorded with (same
// device, inode, size and times): none when the file has changed or was
// never recorded, and the caller must hash it.
std::optional<MD5Hash> pinfoldingRecordedMD5(CertificateAndHashCache& hashes, const std::string& path,
                                             int64_t fileSize, const BaselineFileIdentity& identity);

// Takes every digest out of `event` but the CD hash, which the kernel gave:
// a file judged without its content keeps none that could be of another.
void pinfoldingForgetContent(QMProcessEvent& event);

// One look at a file: its identity (none when it cannot be read), and the MD5
// the hash cache recorded for it while that identity, and the size, still
// match the record. With `descriptor`, the open file the identity is the
// fstat of, the hash cache reads every digest through it, never the path.
struct PinfoldingFileLook {
    std::optional<BaselineFileIdentity> identity;
    std::optional<MD5Hash> unchangedMD5;
    int descriptor = -1;
};
PinfoldingFileLook pinfoldingLookAtFile(CertificateAndHashCache& hashes, const std::string& path,
                                        int64_t fileSize);

// As above, with what the caller's look at the file found: the hash cache
// does not look at it again.
void completePinfoldingProcessEvent(QMProcessEvent& event, CertificateAndHashCache& hashes,
                                    const FileInstallStorage& fileInstalls, const PinfoldingFileLook& look);

// The completed event of a responsible process met in a walk; no username
// lets the process's own user stand. With `cacheHash`, the event is
// completed from one read of its file and `cacheHash` takes the text its
// cache entries may know it by (see pinfoldingCompleteFromOneRead).
QMProcessEvent pinfoldingResponsibleProcessEvent(
    const std::string& path, pid_t pid, const std::string& timeStarted, std::optional<std::string> username,
    bool isProcessMonitoredOnly, QMEventActionType eventType, CertificateAndHashCache& hashes,
    const FileInstallStorage& fileInstalls, std::string* cacheHash = nullptr);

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

// The same report made from `event` itself, the entry's stored event or a
// copy that took every report of the entry since it was copied: `event` takes
// the repeat's time and monitor-only state. True when the state changed;
// `event` is then what the entry must store back.
bool reportPinfoldedRepeatFrom(QMProcessEvent& event, std::string_view timeStarted, bool isMonitorOnly,
                               bool reportUnifiedAudit, EventsMonitorDelegate* delegate,
                               const PolicyDatabase* policyDatabase);

// A launch's start time as a repeat's report keeps it until it runs: the
// times the agent formats fit inside, so queuing the report allocates once,
// not once more for the text; a longer text is kept whole all the same.
class PinfoldedRepeatTime {
  public:
    explicit PinfoldedRepeatTime(std::string_view text) : length_(text.size()) {
        if (length_ <= kInline)
            text.copy(inline_.data(), length_);
        else
            long_ = std::string(text);
    }
    std::string_view view() const {
        return length_ <= kInline ? std::string_view(inline_.data(), length_) : long_;
    }

  private:
    static constexpr std::size_t kInline = 31;
    std::size_t length_;
    std::array<char, kInline> inline_{};
    std::string long_;
};

// The stored events of the confinement entries one pass of reports meets,
// each copied once: the pass's repeats of an entry report from that one copy,
// which holds whatever they stored back, since only reports write a cached
// entry's event. A burst of repeats thus costs one copy, not one each. Used
// on the reports' thread alone; `clear` at the pass's end lets the copies and
// their entries go, so the next pass reads what the entries hold then.
template <class Entry>
class PinfoldedRepeatCopies {
  public:
    // The pass's copy of `entry`'s stored event, taken by `read` (giving an
    // optional event) at its first repeat; none when the entry has none.
    template <class Read>
    QMProcessEvent* copyOf(const std::shared_ptr<Entry>& entry, Read&& read) {
        auto [copy, isFirst] = copies_.try_emplace(entry.get());
        if (isFirst) copy->second = {entry, std::forward<Read>(read)(*entry)};
        auto& event = copy->second.second;
        return event ? &*event : nullptr;
    }
    void clear() { copies_.clear(); }

  private:
    // Each copy keeps its entry, so no other entry takes its address.
    std::unordered_map<const Entry*, std::pair<std::shared_ptr<Entry>, std::optional<QMProcessEvent>>>
        copies_;
};

}  // namespace qm
