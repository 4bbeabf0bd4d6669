#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/application-control/CertificateAndHashCache.h"
#include "agent/application-control/EventsMonitorDelegate.h"
#include "agent/endpoint-security/EventDeciders.h"
#include "agent/pinfolding/FcntlEventsStorage.h"
#include "agent/pinfolding/PinfoldingFileRead.h"
#include "agent/pinfolding/PinfoldingProcessEvents.h"
#include "agent/pinfolding/PinfoldingReportQueue.h"
#include "agent/reporting/EventsCacheManager.h"
#include "agent/reporting/SharedCacheValue.h"
#include "agent/stores/PolicyDatabase.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "shared/base/SIPUtils.h"
#include "shared/foundation/RWLockValue.h"
#include "shared/models/QMHash.h"
#include "shared/models/QMHashBox.h"
#include "shared/policy/ApplicationPolicyInternalStorage.h"
#include "shared/policy/PolicyDecision.h"
#include "shared/stores/FileInstallStorage.h"

namespace qm {

// Decides whether a program a confined (pinfolded) application starts may
// run: executions, executable mappings and browser-extension opens. Only a
// confinement is answered with block (or allow, while it only watches); any
// other launch gets no answer, so application control decides it.
//
// The launcher that counts is the launching process, the process an XPC
// service's file was last handed to (for launches through the system's XPC
// launcher), or the first responsible process of a login or of a bare tool
// that is not confined itself. Outcomes are cached under the launcher's path
// in the execution-pinfolding caches, but none once a responsible process
// was asked: the entry would carry one application's answer to launches
// under another. Reports leave the authorization path for the monitor's own
// queue.
class PinfoldingExecuteEventMonitor final
    : public PinfoldingExecuteDecider,
      public std::enable_shared_from_this<PinfoldingExecuteEventMonitor> {
  public:
    // A file's MD5 as upper-case hex, read through the descriptor the
    // monitor opened it with; none when it cannot be read.
    using FileMD5 = PinfoldingDescriptorMD5;

    // Without `md5`, HashUtils takes it.
    PinfoldingExecuteEventMonitor(
        std::shared_ptr<CertificateAndHashCache> certificateAndHashCache,
        std::shared_ptr<PolicyDatabase> policyDatabase,
        std::shared_ptr<ApplicationPolicyInternalStorage> policyStorage,
        std::shared_ptr<EventsCacheManager> eventsCacheManager,
        std::shared_ptr<FcntlEventsStorage> fcntlEventsStorage,
        std::shared_ptr<FileInstallStorage> fileInstalls = FileInstallStorage::shared(),
        std::shared_ptr<Clock> clock = currentClock(), bool isSIPEnabled = sipEnabled(), FileMD5 md5 = {});
    // Made shared: queued reports keep the monitor alive until they have run.
    PinfoldingExecuteEventMonitor(const PinfoldingExecuteEventMonitor&) = delete;
    PinfoldingExecuteEventMonitor& operator=(const PinfoldingExecuteEventMonitor&) = delete;

    // The authorization kinds decided here: mmap, exec and open.
    static const std::vector<QMESAuthEventType>& authEvents();
    // Launchers whose responsible process is asked before themselves.
    static const std::vector<std::string>& responsibleProcessLaunchers();
    static constexpr std::string_view xpcLauncherPath = "/usr/libexec/xpcproxy";

    void setEventsMonitorDelegate(std::weak_ptr<EventsMonitorDelegate> delegate);
    std::shared_ptr<EventsMonitorDelegate> eventsMonitorDelegate() const;
    // Where the launchers of XPC services are taken from.
    const std::shared_ptr<FcntlEventsStorage>& fcntlEventsStorage() const { return fcntlEventsStorage_; }

    // With `answer`, each of the three gives a block there before it is
    // recorded: a block the deadline guard overtook is recorded as the allow
    // it became.
    std::optional<QMESAuthResult> handleMmapEvent(
        const QMESExecuteProcessEventMessage<QMESAuthEventType>& message,
        const QMProcessEvent& launchingProcessEvent, const std::string& timeStarted,
        ESDecisionAnswer* answer) override;
    // `launchingProcessEvent` is the event of the message's launching
    // process: its user name stands for the new image's when their real
    // user ids match.
    std::optional<QMESAuthResult> handleExecuteEvent(
        const QMESExecuteProcessEventMessage<QMESAuthEventType>& message,
        const QMProcessEvent& launchingProcessEvent, const std::string& timeStarted,
        ESDecisionAnswer* answer) override;
    std::optional<QMESAuthResult> handleExecuteOpenEvent(
        const QMESExecuteOpenEventMessage<QMESAuthEventType>& message,
        const QMProcessEvent& launchingProcessEvent, const std::string& timeStarted,
        ESDecisionAnswer* answer) override;

    // The decision common to the three kinds; none means no answer. A block
    // is given as `giving` says; without an answer there, the caller answers.
    std::optional<QMESAccessType> handle(const QMProcessEvent& launchingProcessEvent,
                                         const QMProcessEvent& processEvent,
                                         const ESVerdictGiving& giving = {});

    // Returns once every report queued before it has run.
    void waitForReports() const;

  private:
    struct NewEvent {
        QMProcessEvent processEvent;  // the launched file, completed
        QMProcessEvent processEventThatMatchedPolicy;
        PolicyDecision policyDecision;
        bool isMonitorOnly = false;
    };
    // A hit's handle to the stored entry, moved on to the report that holds
    // it: the entry's count, shared with every caller that hits it, is
    // written once per hit, not at every hand-over.
    using PinfoldedEntry = SharedCacheValue<CacheApplicationPinfoldedEvent>;
    using Event = std::variant<std::monostate, NewEvent, CachePermitEvent, PinfoldedEntry>;

    // What the cache probes need of the launched program. An answer from an
    // entry needs no more, so the whole event is built on a miss alone.
    struct Launched {
        const std::string& path;
        const std::string& username;
        int64_t fileSize = 0;
        const std::optional<CDHash>& cdhash;
        const std::string& timeStarted;
        // The message's record of the launched file, when it names it. The
        // launcher is held to its size alone: it has run since its file was
        // recorded, and an update of that file since is no swap of it.
        const es_stat_t* named = nullptr;
    };
    // A file's cache hash: the CD hash its event carries when it names the
    // program's code (the event's own, not a copy), else the MD5 taken for
    // it, which names the file only with the status of the descriptor it was
    // read through: the entries keep both.
    struct LaunchHash {
        const CDHash* codeHash = nullptr;
        std::optional<MD5Hash> md5;
        std::string boundMD5;
        // What the open found, when it found a regular file.
        std::optional<BaselineFileIdentity> opened;
        // The decision's open of the file while it is read as named.
        int descriptor = -1;
        // Not read as its message named it (unreadable, another file, no
        // room on its user's lane): judged without its content, and neither
        // answered from an entry nor kept in one.
        bool withoutContent = false;

        std::string_view permitText() const {
            return codeHash ? codeHash->container() : std::string_view(boundMD5);
        }
        // The identity entries know the file by: what permitText says, as a
        // hash of its kind.
        QMHashBox box() const {
            return codeHash ? QMHashBox(*codeHash) : QMHashBox(MD5Hash::fromHexStrWithoutSizeCheck(boundMD5));
        }
        QMExecutableHashInfo keyInfo() const;
    };
    struct Decision {
        PolicyDecision policyDecision;
        QMProcessEvent matchedEvent;
        bool askedResponsibleProcess = false;
    };

    LaunchHash launchHash(QMESOpenedFile& file, const std::string& path, const es_stat_t* named,
                          int64_t fileSize, const std::optional<CDHash>& cdhash) const;
    void complete(QMProcessEvent& event, LaunchHash& hash, QMESOpenedFile& file,
                  const es_stat_t* named) const;
    template <class BuildEvent>
    std::optional<QMESAccessType> answerLaunch(const QMProcessEvent& launchingProcessEvent,
                                               const Launched& launched, const BuildEvent& buildProcessEvent,
                                               const ESVerdictGiving& giving);
    template <class BuildEvent>
    Event getEvent(const QMProcessEvent& launchingProcessEvent, const Launched& launched,
                   const BuildEvent& buildProcessEvent);
    using UnreadContent = ApplicationPolicyInternalStorage::UnreadContent;
    // What of a file the decision could not read: all of it when it was not
    // read as named, else what its user's lane had no time or room for.
    static UnreadContent unreadOf(const QMProcessEvent& event, const LaunchHash& hash);
    Decision getPolicyDecision(const QMProcessEvent& launchingProcessEvent,
                               const QMProcessEvent& processEvent, UnreadContent launchingUnread,
                               UnreadContent processUnread);
    PolicyDecision decide(const QMProcessEvent& parent, const QMProcessEvent& child,
                          UnreadContent parentUnread, UnreadContent childUnread) const;
    std::optional<std::pair<PolicyDecision, QMProcessEvent>> evaluateResponsibleProcess(
        const std::string& path, pid_t pid, const QMProcessEvent& launchingProcessEvent,
        const QMProcessEvent& processEvent, UnreadContent processUnread) const;
    void cacheEvent(const Decision& decision, const QMProcessEvent& launchingProcessEvent,
                    const QMProcessEvent& processEvent, const LaunchHash& launchingHash,
                    const LaunchHash& processHash, bool isMonitorOnly);
    QMESAccessType handleNewEvent(NewEvent event, const ESVerdictGiving& giving);
    std::optional<QMESAccessType> handleCachedEvent(PinfoldedEntry entry, const std::string& timeStarted,
                                                    const ESVerdictGiving& giving);
    // `overtaken`: the deadline guard's allow overtook the block.
    void reportNewEvent(const NewEvent& event, bool isMonitorOnly, bool overtaken) const;
    void reportCachedEvent(const std::shared_ptr<CacheApplicationPinfoldedEvent>& cachedEvent,
                           std::string_view timeStarted, bool isMonitorOnly, bool overtaken);

    PinfoldingReportQueue cacheAndReportsQueue_;
    PinfoldedRepeatCopies<CacheApplicationPinfoldedEvent> repeatCopies_;  // the reports' thread only
    const std::shared_ptr<CertificateAndHashCache> certificateAndHashCache_;
    const std::shared_ptr<PolicyDatabase> policyDatabase_;
    const std::shared_ptr<ApplicationPolicyInternalStorage> policyStorage_;
    const std::shared_ptr<EventsCacheManager> eventsCacheManager_;
    const std::shared_ptr<FcntlEventsStorage> fcntlEventsStorage_;
    const std::shared_ptr<FileInstallStorage> fileInstalls_;
    const std::shared_ptr<Clock> clock_;
    const bool isSIPEnabled_;
    const FileMD5 md5_;
    RWLockValue<std::weak_ptr<EventsMonitorDelegate>> eventsMonitorDelegate_;
};

}  // namespace qm
