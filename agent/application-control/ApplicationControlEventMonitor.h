#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/application-control/CertificateAndHashCache.h"
#include "agent/application-control/EventsMonitorDelegate.h"
#include "agent/application-control/EventsMonitorDelegateSlot.h"
#include "agent/endpoint-security/EventDeciders.h"
#include "agent/endpoint-security/QMESOpenedFile.h"
#include "agent/endpoint-security/QMUserWorkLanes.h"
#include "agent/reporting/EventsCacheManager.h"
#include "agent/stores/PolicyDatabase.h"
#include "platform/dispatch/Clock.h"
#include "shared/base/SIPUtils.h"
#include "shared/foundation/QMBrowserUtils.h"
#include "shared/foundation/QMTimeFormatter.h"
#include "shared/foundation/QMUsernameCache.h"
#include "shared/models/QMApplicationPolicyCodes.h"
#include "shared/policy/ApplicationPolicyInternalStorage.h"
#include "shared/policy/PolicyDecision.h"
#include "shared/stores/FileInstallStorage.h"

namespace qm {

// Decides whether an executable may run: executions, executable mappings and
// the opens of installer packages and browser extensions. Repeated runs are
// answered from the event caches; everything else is hashed, looked up in the
// application policy store and cached. The verdict must come well before the
// message's deadline, so the monitor holds no lock of its own: a decision
// only passes synchronously through the event caches, the store's read lock,
// the maintenance-mode store and the install store. The file is read once,
// through one descriptor that must be the file the message names: another at
// the path is denied, and one that cannot be opened or read is judged without
// its content, never allowed for that reason; neither is cached.
class ApplicationControlEventMonitor final : public ApplicationControlDecider {
  public:
    // `policyStorage` is the store the policy manager's application policy
    // handler holds.
    ApplicationControlEventMonitor(
        std::shared_ptr<CertificateAndHashCache> certificateAndHashCache,
        std::shared_ptr<PolicyDatabase> policyDatabase,
        std::shared_ptr<ApplicationPolicyInternalStorage> policyStorage,
        std::shared_ptr<EventsCacheManager> eventsCacheManager,
        std::shared_ptr<FileInstallStorage> fileInstalls = FileInstallStorage::shared(),
        std::shared_ptr<Clock> clock = currentClock(), bool isSIPEnabled = sipEnabled(),
        std::shared_ptr<QMUsernameCache> usernames = QMUsernameCache::current());
    ApplicationControlEventMonitor(const ApplicationControlEventMonitor&) = delete;
    ApplicationControlEventMonitor& operator=(const ApplicationControlEventMonitor&) = delete;

    // The authorization kinds decided here: open, mmap and exec.
    static const std::vector<QMESAuthEventType>& authEventTypes();

    // What the calling thread's decision could not read of its files in time
    // or room; none when it read all it needed.
    static std::optional<ApplicationPolicyInternalStorage::UnreadContent> unreadContent();
    // The same of `decision`, read once by a caller that holds it.
    static std::optional<ApplicationPolicyInternalStorage::UnreadContent> unreadContent(
        const QMUserWorkLanes::Decision* decision);

    // The decision's sinks; without one the monitor still decides. Returns
    // once the calls under way to the one it replaces have returned.
    void setEventsMonitorDelegate(std::weak_ptr<EventsMonitorDelegate> delegate);
    std::shared_ptr<EventsMonitorDelegate> eventsMonitorDelegate() const;

    bool isAuditOnlyModeEnabled() const { return isAuditOnlyModeEnabled_.load(); }
    void setAuditOnlyMode(bool enabled) override;

    // With `answer`, each of the three gives its verdict there before
    // anything of it is recorded: a block the deadline guard overtook is
    // recorded as the allow it became.
    std::optional<QMESAuthResult> handleExecuteOpenEvent(
        const QMESExecuteOpenEventMessage<QMESAuthEventType>& message, ESDecisionAnswer* answer) override;
    std::optional<QMESAuthResult> handleMmapEvent(
        const QMESExecuteProcessEventMessage<QMESAuthEventType>& message, ESDecisionAnswer* answer) override;
    QMESAccessType handleExecuteEvent(const std::string& timeStarted, QMProcessEvent processEvent,
                                      bool isScript) override;
    // The record is built only when the event caches do not answer.
    std::optional<QMESAuthResult> handleExecuteMessage(
        const QMESExecuteProcessEventMessage<QMESAuthEventType>& message, const std::string& timeStarted,
        ESDecisionAnswer* answer) override;

    // Whether a decision with this monitor-only setting only watches, as the
    // maintenance modes and the audit-only mode stand now.
    bool isMonitorOnly(QMMonitorOnly monitorOnly) const;

  private:
    // The hash a decision is cached under: the CD hash unless the file is
    // judged as a script, else its MD5, taken at most once in a decision.
    struct IdentityHash {
        std::optional<CDHash> cdHash;
        std::optional<MD5Hash> md5;
        std::string_view text() const { return cdHash ? cdHash->hexStr() : md5->hexStr(); }
        QMHashBox box() const { return cdHash ? QMHashBox(*cdHash) : QMHashBox(*md5); }
    };
    // What ties an event cache entry to the very file it judged when its
    // hash covers only part of that file: the MD5 of a large file without a
    // CD hash covers its head and tail alone, so a look-alike with another
    // middle has it too. Such an entry also carries the file's identity
    // (device, inode, size, modification and change times), the fstat of
    // the descriptor the MD5 is read from: a file written over, renamed or
    // linked in has another, and is judged anew. A file that could not be
    // opened is neither answered from the caches nor entered in them. A hash
    // of the whole file (a CD hash, the MD5 of a small file) needs none.
    struct FileBinding {
        bool sampled = false;
        bool unread = false;
        std::optional<BaselineFileIdentity> identity;

        // `byMD5`: the file is judged by its MD5, which is of its head and
        // tail alone when it is large.
        void take(const QMESOpenedFile& file, int64_t fileSize, bool byMD5);
        bool cacheable() const { return !unread && (!sampled || identity.has_value()); }
        // The identity's text, empty when none is needed.
        std::string_view text() const { return {text_.data(), textSize_}; }
        // The identity to hand the certificate-and-hash cache, or none for
        // it to take its own.
        const std::optional<BaselineFileIdentity>* known() const { return sampled ? &identity : nullptr; }

      private:
        // Five hexadecimal numbers of up to 16 digits, each after a mark.
        std::array<char, 5 * 17> text_;
        std::size_t textSize_ = 0;
    };
    std::optional<QMESAuthResult> handleBrowserExtensionOpenEvent(
        const QMESExecuteOpenEventMessage<QMESAuthEventType>& message, QMBrowserType browserType,
        ESDecisionAnswer* answer);
    std::optional<QMESAuthResult> handlePackageOpenEvent(
        const QMESExecuteOpenEventMessage<QMESAuthEventType>& message, ESDecisionAnswer* answer);
    // handleExecuteEvent, with the verdict given as `giving` says.
    // `named`: the message's record of the file, which the file opened must
    // be; none for a record without a message. `kept`, when given, is set to
    // whether the facility may keep the verdict.
    QMESAccessType decideEvent(const std::string& timeStarted, QMProcessEvent& processEvent, bool isScript,
                               const ESVerdictGiving& giving, const es_stat_t* named = nullptr,
                               bool* kept = nullptr);
    // The verdict on a file at the path that is not the one the message
    // names: a block kept by no cache, logged once a window.
    QMESAccessType answerSwapped(const std::string& path, const ESVerdictGiving& giving);

    // The executions allowed before any hash is taken: empty files, the SIP
    // staging folder, and repeats the permit cache holds by the kernel's CD
    // hash (without SIP). `notPermitted`: the
    // permit cache was asked for this CD hash and holds no entry. The path's
    // hash is the event caches' `hashOf`, taken once for every cache asked.
    enum class Unseen : uint8_t { allowed, toDecide, notPermitted };
    Unseen checkUnseen(const std::string& path, std::size_t pathHash, int64_t fileSize,
                       const std::string& username, std::optional<std::string_view> cdHashText) const;
    bool isPermitted(const std::string& path, std::size_t pathHash, const std::string& username,
                     std::string_view hashText, std::string_view fileIdentity = {}) const;
    static std::optional<MD5Hash> contentMD5(const QMESOpenedFile& file, int64_t fileSize);
    // The answer of a permit entry (allow) or of a block entry, which is
    // answered where it lies in the cache: the cache's readers then write
    // nothing the entry's other readers share.
    std::optional<QMESAccessType> answerFromEventCaches(const std::string& path, std::size_t pathHash,
                                                        const std::string& username,
                                                        std::string_view hashText, const FileBinding& binding,
                                                        bool permitAsked, const ESVerdictGiving& giving);
    // What the rest of a new decision reads of the store's answer. Its texts
    // go into the record, when there is one, straight from where the store
    // keeps them, while its read lock does.
    struct Verdict {
        QMPolicyActionId policyActionId = QMPolicyActionId::none;
        QMMonitorOnly monitorOnly = QMMonitorOnly::inherit;
        bool reportPolicyAudit = false;
        bool isImplicitPermit = false;
    };
    static Verdict verdictOf(const PolicyDecision& decision);
    static void recordDecision(QMProcessEvent& processEvent, const PolicyDecision& decision);
    // Which of the sinks that take a new decision's record take one now.
    struct Sinks {
        bool audit = false;
        bool report = false;
    };
    Sinks sinksTakingRecords() const;
    // An execution as a new decision reads it: the fields the caches key by,
    // viewed where their source keeps them, and its record, made only when
    // the block cache or a sink takes it (defined with the decision).
    struct NewExecution;
    QMESAccessType decideNewExecuteEvent(NewExecution& execution, IdentityHash&& hash,
                                         const ESVerdictGiving& giving);
    QMESAccessType answerRepeatedBlock(CacheApplicationControlBlockEvent& entry,
                                       const ESVerdictGiving& giving);
    void reportNewDecision(const QMProcessEvent& processEvent, const Verdict& policyDecision, Sinks sinks);
    void reportRepeatedBlock(CacheApplicationControlBlockEvent& entry, QMPolicyActionId storedActionId,
                             bool monitorOnly, bool overtaken);
    void updateEventCaches(const Verdict& policyDecision, const NewExecution& execution,
                           const QMExecutableHashInfo& identity, QMESAccessType accessType,
                           const std::optional<CDHash>& cdHash);
    // The log line of a new decision that is no permit; `overtaken`: the
    // deadline guard's allow overtook its block.
    static void logNewBlock(const NewExecution& execution, bool overtaken);
    static void logAllowedAtTheDeadline(const std::string& path, const std::string& policyName);
    std::string applicationMaintenanceId() const;

    QMTimeFormatter timeFormatter_;
    const std::shared_ptr<PolicyDatabase> policyDatabase_;
    const std::shared_ptr<CertificateAndHashCache> certificateAndHashCache_;
    const std::shared_ptr<ApplicationPolicyInternalStorage> policyStorage_;
    const std::shared_ptr<EventsCacheManager> eventsCacheManager_;
    const std::shared_ptr<FileInstallStorage> fileInstalls_;
    const std::shared_ptr<Clock> clock_;
    const bool isSIPEnabled_;
    const std::shared_ptr<QMUsernameCache> usernames_;
    std::atomic<bool> isAuditOnlyModeEnabled_{false};
    // Set once by the composition root and read by every reported decision.
    EventsMonitorDelegateSlot eventsMonitorDelegate_;
    // A line a user can cause at will, for every file swapped at a path or
    // unreadable: written once a window, with how many came since the last.
    class WindowedLine {
      public:
        void note(const Clock& clock, const std::string& line, bool isError = false);

      private:
        std::mutex mutex_;
        std::chrono::system_clock::time_point quietUntil_{};
        uint64_t unwritten_ = 0;
    };
    WindowedLine swappedLine_;
    WindowedLine unreadLine_;
};

}  // namespace qm
