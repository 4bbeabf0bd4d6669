#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "shared/foundation/StripedRWLock.h"
#include "shared/models/QMApplicationFile.h"
#include "shared/models/QMApplicationPolicy.h"
#include "shared/models/QMApplicationVersion.h"
#include "shared/policy/PolicyApplicationInfo.h"
#include "shared/policy/PolicyDecision.h"
#include "shared/stores/ApplicationFilesPersistentStorage.h"

namespace qm {

// One file the server withdrew: the file of that application, source and id.
struct ApplicationFileRemoval {
    std::string applicationId;
    std::string apiSource;
    int64_t applicationFileId = 0;
};

// The agent's in-memory application policies, their files and versions, and
// the index every decision reads.
//
// Readers (the decisions and the read operations) are called inside a
// synchronous call on policiesQueue() and run side by side. A write prepares
// its whole new state (lists, index, version maps and an empty decision
// cache) on the writer's thread and installs it in one barrier, so a reader
// sees either the old state or the new one, never a mix. Callers never run two
// writes at the same time. The decision paths, asked on every launch by many
// threads at once, read through readPolicies instead: the barrier also holds
// the state's read-write lock alone, so those readers see exactly what a
// reader on the queue would, without the queue's hop.
class ApplicationPolicyInternalStorage {
  public:
    using VersionMap = std::unordered_map<std::string, int64_t>;

    // The write code of a file access.
    static constexpr int32_t writeAccess = 2;
    static constexpr int64_t decisionCacheCostLimit = 50'000'000;

    explicit ApplicationPolicyInternalStorage(std::shared_ptr<Clock> clock = currentClock());
    ~ApplicationPolicyInternalStorage();
    ApplicationPolicyInternalStorage(const ApplicationPolicyInternalStorage&) = delete;
    ApplicationPolicyInternalStorage& operator=(const ApplicationPolicyInternalStorage&) = delete;

    const DispatchQueue& policiesQueue() const { return policiesQueue_; }

    // Runs read() on the calling thread with the current state held for
    // reading, side by side with every other reader, and returns its result.
    // read() may call the readers below; it must not write or call
    // readPolicies again.
    template <class F>
    std::invoke_result_t<F&> readPolicies(F&& read) const {
        std::shared_lock guard(stateLock_);
        return read();
    }

    // Writers; they take the queue themselves.
    void setPolicies(std::vector<QMApplicationPolicy> policies, std::vector<QMApplicationFile> files,
                     const std::vector<QMApplicationVersion>& versions,
                     const std::vector<QMApplicationVersion>& builtInVersions);
    // The files after the update, and those of addedFiles that were added.
    std::pair<std::vector<QMApplicationFile>, std::vector<QMApplicationFile>> updatePolicies(
        std::vector<QMApplicationPolicy> policies, const std::vector<QMApplicationFile>& addedFiles,
        const std::vector<ApplicationFileRemoval>& removedFiles,
        const std::vector<QMApplicationVersion>& versions,
        const std::vector<QMApplicationVersion>& builtInVersions);

    // Readers: call inside policiesQueue().sync.
    bool hasPolicies() const;
    ApplicationPolicies getPolicies() const;
    ApplicationPolicies getPoliciesAndVersions() const;
    ApplicationPolicies getVersions() const;
    VersionMap getMaxBuiltInFileVersions() const;

    PolicyDecision getPolicyDecision(const PolicyApplicationInfo& applicationInfo, bool isElevation) const;
    // getPolicyDecision's answer for an execution (not an elevation) when the
    // decision cache holds the key the probe stands for, where the store
    // keeps it: read it before readPolicies returns. Nothing otherwise, and
    // then getPolicyDecision decides. A hit builds no key and copies nothing.
    const PolicyDecision* getCachedPolicyDecision(const PolicyApplicationInfo::Probe& probe) const;
    // The keys the decision cache holds now.
    std::size_t decisionCacheEntryCount() const;
    // For an execution whose content is not read yet (its identity empty):
    // the decision of the policy that applies by what is known without the
    // content (paths, opener, volume, size), when it comes before every
    // policy a file of which needs the content (a hash, a certificate, an
    // installer, found by the SHA-256). Then no digest can change the
    // decision. None otherwise, and for what only the default policy or the
    // built-in permit would answer.
    const PolicyDecision* getDecisionBeforeContent(const PolicyApplicationInfo& applicationInfo) const;

    // What an execution's decision could not read of its file in time.
    struct UnreadContent {
        bool digests = false;    // its SHA-256 (and so what was installed by it)
        bool signature = false;  // its signature and certificates
    };
    // getPolicyDecision's answer for an execution judged without the content
    // in `unread`, which no cache keeps: a blocking policy whose file only
    // that content could have told apart is taken as matching when it comes
    // first, so that a read cut short never permits what reading it whole
    // could refuse. A permit that rests on such content is not taken.
    PolicyDecision getPolicyDecisionWithUnreadContent(const PolicyApplicationInfo& applicationInfo,
                                                      UnreadContent unread) const;

    // What a confined application may start, open and reach: its execution
    // decision narrowed by its confinement.
    // With content of the parent or the child unread, a confinement that
    // content could bring in, or a rule of it that content could make hold,
    // confines the start when it would deny it: a read cut short never lets
    // a launcher start what reading could have refused.
    PolicyDecision getPinfoldingExecuteDecision(const PolicyApplicationInfo& parentInfo,
                                                const PolicyApplicationInfo& childInfo) const;
    PolicyDecision getPinfoldingExecuteDecision(const PolicyApplicationInfo& parentInfo,
                                                const PolicyApplicationInfo& childInfo,
                                                UnreadContent parentUnread, UnreadContent childUnread) const;
    std::optional<PolicyDecision> getPinfoldingFileDecision(const PolicyApplicationInfo& applicationInfo,
                                                            int32_t accessType, std::string_view filePath,
                                                            bool isDirectory) const;
    std::optional<PolicyDecision> getPinfoldingNetworkDecision(
        const PolicyApplicationInfo& applicationInfo) const;

    // Whether every rule the file carries holds for the executable.
    static bool fileMatches(const QMApplicationFile& file, const PolicyApplicationInfo& applicationInfo);
    // Whether the file's rules hold for the executable where every rule on
    // `unread` content is taken as holding; `leansOnUnread` tells whether one
    // had to be.
    static bool fileMayMatch(const QMApplicationFile& file, const PolicyApplicationInfo& applicationInfo,
                             UnreadContent unread, bool& leansOnUnread);
    // Whether `confinement` keeps its application from starting the child,
    // taking every rule on the child's `unread` content as the one that
    // would deny it.
    bool confinementDenies(const QMPinfoldingPolicy& confinement, const PolicyApplicationInfo& childInfo,
                           UnreadContent childUnread) const;
    static PolicyDecision makePolicyDecision(const QMApplicationPolicy& policy,
                                             QMElevationStatus elevationStatus, bool pinfold,
                                             const std::optional<QMPinfoldingPolicy>& pinfoldingPolicy);

  private:
    class PolicyIndexing;
    struct State;

    // The decision of the policy at `index`, or of the default or built-in
    // policy without one.
    static PolicyDecision decisionOf(const State& state, std::optional<int64_t> index, bool isElevation);
    std::optional<int64_t> findPolicyIndex(const State& state, const PolicyApplicationInfo& applicationInfo,
                                           bool isElevation) const;
    bool isApplying(const QMApplicationPolicy& policy, const PolicyApplicationInfo& applicationInfo) const;
    // How a file's hash rule matched an executable.
    enum class DigestMatch : uint8_t { none, sampledMD5, wholeContent };
    static DigestMatch digestMatchOf(const QMApplicationFile& file, const PolicyApplicationInfo& info);
    // `first`, the first applying policy, unless it is a permit that only a
    // head-and-tail MD5 brought in and an applying policy brought in by a
    // whole-content digest denies: then the first applying policy, up to the
    // first such deny, that is no permit only such an MD5 brought in.
    int64_t outrankingDenial(const State& state, const PolicyApplicationInfo& applicationInfo, uint32_t first,
                             const std::vector<std::pair<uint32_t, DigestMatch>>& byDigest) const;

    const std::shared_ptr<Clock> clock_;
    DispatchQueue policiesQueue_;
    // Striped, since every decision on every thread reads it.
    mutable StripedRWLock stateLock_;
    // Replaced only inside a barrier on policiesQueue_ that also holds
    // stateLock_ alone.
    std::unique_ptr<State> state_;
};

}  // namespace qm
