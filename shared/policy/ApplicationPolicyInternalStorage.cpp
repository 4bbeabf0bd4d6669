#include "shared/policy/ApplicationPolicyInternalStorage.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <mutex>
#include <span>
#include <unordered_set>

#include "shared/files/HashUtils.h"
#include "shared/foundation/QMSearchPathCandidates.h"
#include "shared/foundation/QMValueCache.h"
#include "shared/models/QMModelHashing.h"
#include "shared/policy/PolicyUtils.h"

namespace qm {

namespace {

constexpr std::string_view policiesQueueLabel =
    "com.quillmark.agent.application-handler.application-policies-queue";
constexpr std::string_view decisionCacheLabel =
    "com.quillmark.agent.application-handler.application-policy-decision-queue";
constexpr std::string_view builtInApiSource = "apps";
constexpr int64_t noPolicy = -1;

// A decimal file version: an optional sign, then digits only; anything else,
// and an overflow, reads as 0.
int64_t fileVersion(std::string_view text) {
    std::string_view digits = text;
    size_t first = 0;
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
    } else if (digits.starts_with('-')) {
        first = 1;
    }
    if (digits.size() <= first || digits[first] < '0' || digits[first] > '9') return 0;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return 0;
    return value;
}

void mergeVersions(ApplicationPolicyInternalStorage::VersionMap& map,
                   const std::vector<QMApplicationVersion>& versions) {
    for (const auto& version : versions)
        map[version.applicationId()] = fileVersion(version.applicationFileId());
}

std::vector<QMApplicationVersion> versionList(const ApplicationPolicyInternalStorage::VersionMap& map) {
    std::vector<QMApplicationVersion> list;
    list.reserve(map.size());
    for (const auto& [applicationId, version] : map)
        list.emplace_back(applicationId, std::to_string(version));
    return list;
}

// Sorts every policy's confinement file rules by action code (stable), and
// takes the default policy out of the list: the last one wins.
std::optional<QMApplicationPolicy> separateDefaultPolicy(std::vector<QMApplicationPolicy>& policies) {
    std::optional<QMApplicationPolicy> defaultPolicy;
    std::vector<QMApplicationPolicy> others;
    others.reserve(policies.size());
    for (auto& policy : policies) {
        if (policy.pinfoldingPolicy()) {
            QMPinfoldingPolicy confinement = *policy.pinfoldingPolicy();
            std::vector<QMPinfoldingFilePolicy> rules = confinement.pfFilePolicy();
            std::stable_sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) {
                return rawValue(a.action()) < rawValue(b.action());
            });
            confinement.setPfFilePolicy(std::move(rules));
            policy.setPinfoldingPolicy(std::move(confinement));
        }
        if (policy.isDefaultPolicy()) {
            defaultPolicy = std::move(policy);
        } else {
            others.push_back(std::move(policy));
        }
    }
    policies = std::move(others);
    return defaultPolicy;
}

// A full path the index can look up by its text: no wildcard, no expression.
bool isLiteralPath(const QMSearchPath& pattern) {
    return !pattern.isEmpty() && !pattern.isPattern();
}

// The last component of a path; the empty text for a path without one.
std::string_view lastPathComponent(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

constexpr std::size_t kMD5TextLength = 32;

bool hasRule(const QMSearchPath* pattern) {
    return pattern != nullptr && !pattern->isEmpty();
}

bool hashEquals(const auto& hash, std::string_view text) {
    return hash && hash->container() == text;
}

// Lists of file or policy indexes by a text key, for tens of thousands of
// keys: an open-addressing table whose slots hold a fragment of the key's
// hash and the number of its list, each list a range of one shared array in
// ascending order. The key text itself is not kept: it is read back from the
// first file or policy of the list, which the state keeps in place for as
// long as the index lives.
template <class KeyOf>
class Postings {
  public:
    static constexpr uint32_t none = UINT32_MAX;

    struct Range {
        uint32_t begin = 0;
        uint32_t count = 0;
    };

    // The sources in ascending order; each is filed under its key.
    Postings(KeyOf keyOf, std::span<const uint32_t> sources) : keyOf_(keyOf) {
        std::vector<uint32_t> listOf(sources.size());
        std::vector<uint32_t> firstSource;
        for (size_t i = 0; i < sources.size(); ++i) {
            const auto spelled = keyOf_(sources[i]);  // a view, or a value holding its text
            const std::string_view key = spelled;
            const size_t hash = hashOf(key);
            uint32_t list = lookup(key, hash, firstSource);
            if (list == none) {
                list = static_cast<uint32_t>(ranges_.size());
                ranges_.push_back({});
                firstSource.push_back(sources[i]);
                insert(hash, list);
            }
            ++ranges_[list].count;
            listOf[i] = list;
        }
        uint32_t next = 0;
        for (Range& range : ranges_) {
            range.begin = next;
            next += range.count;
            range.count = 0;
        }
        entries_.resize(sources.size());
        for (size_t i = 0; i < sources.size(); ++i) {
            Range& range = ranges_[listOf[i]];
            entries_[range.begin + range.count++] = sources[i];
        }
        ranges_.shrink_to_fit();
    }

    // The number of the key's list, none when the key has none.
    uint32_t list(std::string_view key) const {
        if (ranges_.empty()) return none;
        return lookup(key, hashOf(key), {});
    }
    std::span<const uint32_t> find(std::string_view key) const { return at(list(key)); }
    std::span<const uint32_t> at(uint32_t list) const {
        if (list == none) return {};
        const Range range = ranges_[list];
        return std::span(entries_).subspan(range.begin, range.count);
    }

  private:
    struct Slot {
        uint32_t hash = 0;
        uint32_t list = none;
    };

    static size_t hashOf(std::string_view key) { return std::hash<std::string_view>{}(key); }

    // While building, a list's key is read from its first source, kept aside
    // until the list is filled.
    uint32_t lookup(std::string_view key, size_t hash, std::span<const uint32_t> firstSource) const {
        if (slots_.empty()) return none;
        const size_t mask = slots_.size() - 1;
        for (size_t at = hash & mask;; at = (at + 1) & mask) {
            const Slot& slot = slots_[at];
            if (slot.list == none) return none;
            if (slot.hash != static_cast<uint32_t>(hash)) continue;
            const uint32_t source =
                firstSource.empty() ? entries_[ranges_[slot.list].begin] : firstSource[slot.list];
            if (std::string_view(keyOf_(source)) == key) return slot.list;
        }
    }

    // At most half the slots are used, so probes stay short.
    void insert(size_t hash, uint32_t list) {
        if ((static_cast<size_t>(list) + 1) * 2 > slots_.size()) {
            std::vector<Slot> old =
                std::exchange(slots_, std::vector<Slot>(std::max<size_t>(16, slots_.size() * 2)));
            for (const Slot& slot : old) {
                if (slot.list != none) place(slot);
            }
        }
        place(Slot{static_cast<uint32_t>(hash), list});
    }

    // A slot moved on a rehash keeps only its hash fragment: the table's
    // size never reaches 2^32, so the fragment still gives the position.
    void place(Slot slot) {
        const size_t mask = slots_.size() - 1;
        size_t at = slot.hash & mask;
        while (slots_[at].list != none) at = (at + 1) & mask;
        slots_[at] = slot;
    }

    KeyOf keyOf_;
    std::vector<Slot> slots_;
    std::vector<Range> ranges_;
    std::vector<uint32_t> entries_;
};

struct FileHash {
    std::span<const QMApplicationFile> files;
    QMApplicationFile::HashText operator()(uint32_t file) const { return files[file].hashText(); }
};
struct FileLiteralPath {
    std::span<const QMApplicationFile> files;
    std::string_view operator()(uint32_t file) const { return files[file].fullPath()->path(); }
};
struct FileApplication {
    std::span<const QMApplicationFile> files;
    std::string_view operator()(uint32_t file) const { return files[file].applicationId(); }
};
struct PolicyApplication {
    std::span<const QMApplicationPolicy> policies;
    std::string_view operator()(uint32_t policy) const { return policies[policy].applicationId(); }
};

std::vector<uint32_t> allPositions(size_t count) {
    std::vector<uint32_t> positions(count);
    for (uint32_t position = 0; position < count; ++position) positions[position] = position;
    return positions;
}

}  // namespace

// The index of one state: candidates of a lookup by hash, by literal path and
// the rest; files and policies by application; the newest built-in file
// versions; and the decision cache, which lives and dies with the index.
class ApplicationPolicyInternalStorage::PolicyIndexing {
  public:
    PolicyIndexing(std::span<const QMApplicationPolicy> policies, std::span<const QMApplicationFile> files)
        : cache_(std::string(decisionCacheLabel), decisionCacheCostLimit),
          byHash_(FileHash{files}, route(files, Route::hash)),
          byPath_(FileLiteralPath{files}, route(files, Route::literalPath)),
          others_(route(files, Route::other)),
          otherPaths_(fullPathRules(files, others_)),
          filesByApplicationId_(FileApplication{files}, allPositions(files.size())),
          policiesByApplicationId_(PolicyApplication{policies}, allPositions(policies.size())) {
        filePolicies_.reserve(files.size());
        for (uint32_t position = 0; position < files.size(); ++position) {
            const QMApplicationFile& file = files[position];
            filePolicies_.push_back(policiesByApplicationId_.list(file.applicationId()));
            if (needsContent(file)) {
                for (uint32_t policy : policiesOfFile(position))
                    firstContentPolicy_ = std::min(firstContentPolicy_, policy);
            }
            // The newest built-in file version of each application, for the
            // downloader: the first built-in file makes the entry.
            if (file.apiSource() == builtInApiSource) {
                auto [entry, made] =
                    maxBuiltInFileVersions_.try_emplace(file.applicationId(), file.applicationFileId());
                if (!made && entry->second < file.applicationFileId())
                    entry->second = file.applicationFileId();
            }
        }
    }

    QMValueCache<PolicyApplicationInfo, int64_t>& cache() const { return cache_; }

    // Candidates in lookup order: by SHA-256, MD5 and product hash, then by
    // path and bundle path, then every other file. A file may come twice.
    template <class Visit>
    void forEachCandidate(const PolicyApplicationInfo& info, Visit&& visit) const {
        auto visitAll = [&](std::span<const uint32_t> indexes) {
            for (uint32_t index : indexes) visit(index);
        };
        if (const auto& hashes = info.executableHashInfo) {
            if (hashes->sha256Hash && !hashes->sha256Hash->isEmpty())
                visitAll(byHash_.find(hashes->sha256Hash->container()));
            if (hashes->md5Hash && !hashes->md5Hash->isEmpty())
                visitAll(byHash_.find(hashes->md5Hash->container()));
            if (hashes->qmHash && !hashes->qmHash->isEmpty())
                visitAll(byHash_.find(hashes->qmHash->container()));
        }
        visitAll(byPath_.find(info.path));
        visitAll(byPath_.find(info.bundlePath));
        // Of the rest only those whose path pattern may match, in their order.
        thread_local std::vector<uint32_t> candidates;
        otherPaths_.candidates({info.path, info.bundlePath}, candidates);
        for (uint32_t other : candidates) visit(others_[other]);
    }

    std::span<const uint32_t> policiesOfFile(uint32_t file) const {
        return policiesByApplicationId_.at(filePolicies_[file]);
    }
    std::span<const uint32_t> filesOfApplication(std::string_view applicationId) const {
        return filesByApplicationId_.find(applicationId);
    }
    const VersionMap& maxBuiltInFileVersions() const { return maxBuiltInFileVersions_; }
    // The first policy, in the server's order, with a file that only the
    // executable's content can match; UINT32_MAX without one.
    uint32_t firstContentPolicy() const { return firstContentPolicy_; }

  private:
    static bool needsContent(const QMApplicationFile& file) {
        return !file.hashText().view().empty() || !file.cert().subject.empty() || hasRule(file.installedBy());
    }

    // Which list of candidates a file joins: a file with a hash only by its
    // hash; without one, a literal full path by its exact text; every other
    // file is tested by every lookup.
    enum class Route { hash, literalPath, other };
    static std::vector<uint32_t> route(std::span<const QMApplicationFile> files, Route wanted) {
        std::vector<uint32_t> positions;
        for (uint32_t position = 0; position < files.size(); ++position) {
            const QMApplicationFile& file = files[position];
            const Route route = !file.hashText().view().empty()                      ? Route::hash
                                : file.fullPath() && isLiteralPath(*file.fullPath()) ? Route::literalPath
                                                                                     : Route::other;
            if (route == wanted) positions.push_back(position);
        }
        return positions;
    }

    // A file's full-path rule, which an executable must match for the file
    // to hold; none for a file without one.
    static std::vector<const QMSearchPath*> fullPathRules(std::span<const QMApplicationFile> files,
                                                          std::span<const uint32_t> positions) {
        std::vector<const QMSearchPath*> rules;
        rules.reserve(positions.size());
        for (uint32_t position : positions) {
            const QMSearchPath* fullPath = files[position].fullPath();
            rules.push_back(hasRule(fullPath) ? fullPath : nullptr);
        }
        return rules;
    }

    mutable QMValueCache<PolicyApplicationInfo, int64_t> cache_;
    Postings<FileHash> byHash_;
    Postings<FileLiteralPath> byPath_;
    const std::vector<uint32_t> others_;
    const QMSearchPathCandidates otherPaths_;  // by position in others_
    Postings<FileApplication> filesByApplicationId_;
    Postings<PolicyApplication> policiesByApplicationId_;
    std::vector<uint32_t> filePolicies_;  // by file index: its application's list of policies
    VersionMap maxBuiltInFileVersions_;
    uint32_t firstContentPolicy_ = UINT32_MAX;
};

struct ApplicationPolicyInternalStorage::State {
    State(std::optional<QMApplicationPolicy> defaultPolicy, std::vector<QMApplicationPolicy> policies,
          std::vector<QMApplicationFile> files, VersionMap versions, VersionMap builtInVersions)
        : defaultPolicy(std::move(defaultPolicy)),
          policies(std::move(policies)),
          files(std::move(files)),
          versions(std::move(versions)),
          builtInVersions(std::move(builtInVersions)),
          decisions(decisionsOf(this->policies)),
          defaultDecision(defaultDecisionOf(this->defaultPolicy)),
          index(this->policies, this->files) {}

    const std::optional<QMApplicationPolicy> defaultPolicy;
    const std::vector<QMApplicationPolicy> policies;
    const std::vector<QMApplicationFile> files;
    const VersionMap versions;
    const VersionMap builtInVersions;
    // Each policy's decision and the default policy's, made once with the
    // state: a decision copies its policy's instead of putting it together
    // from the policy's fields on every launch.
    const std::vector<PolicyDecision> decisions;
    const std::optional<PolicyDecision> defaultDecision;
    const PolicyIndexing index;  // over the lists above, so declared after them

  private:
    static std::vector<PolicyDecision> decisionsOf(const std::vector<QMApplicationPolicy>& policies) {
        std::vector<PolicyDecision> made;
        made.reserve(policies.size());
        for (const QMApplicationPolicy& policy : policies)
            made.push_back(
                makePolicyDecision(policy, policy.elevationStatus().value_or(QMElevationStatus::doNotElevate),
                                   policy.pinfold().value_or(false), policy.pinfoldingPolicy()));
        return made;
    }
    static std::optional<PolicyDecision> defaultDecisionOf(const std::optional<QMApplicationPolicy>& policy) {
        if (!policy) return std::nullopt;
        // The default policy never confines.
        return makePolicyDecision(*policy,
                                  policy->elevationStatus().value_or(QMElevationStatus::doNotElevate), false,
                                  std::nullopt);
    }
};

ApplicationPolicyInternalStorage::ApplicationPolicyInternalStorage(std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)),
      policiesQueue_(std::string(policiesQueueLabel), DispatchQueue::Kind::concurrent,
                     QualityOfService::userInitiated),
      state_(std::make_unique<State>(std::nullopt, std::vector<QMApplicationPolicy>{},
                                     std::vector<QMApplicationFile>{}, VersionMap{}, VersionMap{})) {}

ApplicationPolicyInternalStorage::~ApplicationPolicyInternalStorage() = default;

void ApplicationPolicyInternalStorage::setPolicies(std::vector<QMApplicationPolicy> policies,
                                                   std::vector<QMApplicationFile> files,
                                                   const std::vector<QMApplicationVersion>& versions,
                                                   const std::vector<QMApplicationVersion>& builtInVersions) {
    auto defaultPolicy = separateDefaultPolicy(policies);
    VersionMap versionMap;
    mergeVersions(versionMap, versions);
    VersionMap builtInMap;
    mergeVersions(builtInMap, builtInVersions);
    auto fresh = std::make_unique<State>(std::move(defaultPolicy), std::move(policies), std::move(files),
                                         std::move(versionMap), std::move(builtInMap));
    policiesQueue_.syncBarrier([&] {
        std::unique_lock guard(stateLock_);
        state_.swap(fresh);
    });
    // The old state, its index and its cache go here, outside the barrier.
}

std::pair<std::vector<QMApplicationFile>, std::vector<QMApplicationFile>>
ApplicationPolicyInternalStorage::updatePolicies(std::vector<QMApplicationPolicy> policies,
                                                 const std::vector<QMApplicationFile>& addedFiles,
                                                 const std::vector<ApplicationFileRemoval>& removedFiles,
                                                 const std::vector<QMApplicationVersion>& versions,
                                                 const std::vector<QMApplicationVersion>& builtInVersions) {
    auto defaultPolicy = separateDefaultPolicy(policies);
    auto [files, versionMap, builtInMap] = policiesQueue_.sync([&] {
        return std::tuple{state_->files, state_->versions, state_->builtInVersions};
    });

    // Files are withdrawn by application, id and source together: every
    // current file that carries a withdrawn triple goes.
    struct Key {
        std::string_view applicationId;
        int64_t fileId;
        std::string_view apiSource;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& key) const noexcept {
            return QMHasher().add(key.applicationId).add(key.fileId).add(key.apiSource).value();
        }
    };
    std::unordered_set<Key, KeyHash> removals;
    for (const auto& removal : removedFiles)
        removals.insert({removal.applicationId, removal.applicationFileId, removal.apiSource});

    std::vector<QMApplicationFile> result;
    result.reserve(files.size() + addedFiles.size());
    struct ByValue {
        size_t operator()(const QMApplicationFile* file) const noexcept { return file->hashValue(); }
        bool operator()(const QMApplicationFile* a, const QMApplicationFile* b) const noexcept {
            return *a == *b;
        }
    };
    std::unordered_set<const QMApplicationFile*, ByValue, ByValue> present;
    present.reserve(files.size() + addedFiles.size());
    for (const auto& file : files) {
        if (!removals.empty() &&
            removals.contains({file.applicationId(), file.applicationFileId(), file.apiSource()}))
            continue;
        if (present.insert(&file).second) result.push_back(file);
    }
    std::vector<QMApplicationFile> added;
    for (const auto& file : addedFiles) {
        if (!present.insert(&file).second) continue;
        result.push_back(file);
        added.push_back(file);
    }
    present.clear();

    mergeVersions(versionMap, versions);
    mergeVersions(builtInMap, builtInVersions);
    auto fresh = std::make_unique<State>(std::move(defaultPolicy), std::move(policies), result,
                                         std::move(versionMap), std::move(builtInMap));
    policiesQueue_.syncBarrier([&] {
        std::unique_lock guard(stateLock_);
        state_.swap(fresh);
    });
    return {std::move(result), std::move(added)};
}

bool ApplicationPolicyInternalStorage::hasPolicies() const {
    return !state_->files.empty() && (!state_->policies.empty() || state_->defaultPolicy);
}

ApplicationPolicies ApplicationPolicyInternalStorage::getPolicies() const {
    ApplicationPolicies result;
    result.policies = state_->policies;
    if (state_->defaultPolicy) result.policies.push_back(*state_->defaultPolicy);
    return result;
}

ApplicationPolicies ApplicationPolicyInternalStorage::getPoliciesAndVersions() const {
    ApplicationPolicies result = getPolicies();
    result.versions = versionList(state_->versions);
    result.builtInVersions = versionList(state_->builtInVersions);
    return result;
}

ApplicationPolicies ApplicationPolicyInternalStorage::getVersions() const {
    ApplicationPolicies result;
    result.versions = versionList(state_->versions);
    result.builtInVersions = versionList(state_->builtInVersions);
    return result;
}

ApplicationPolicyInternalStorage::VersionMap ApplicationPolicyInternalStorage::getMaxBuiltInFileVersions()
    const {
    return state_->index.maxBuiltInFileVersions();
}

namespace {

// The decision cache finds a key by what the lookup reads of it
// (PolicyApplicationInfo::readsAlike) and stores a key whose identity has an
// empty certificate list without the list: one entry for a program whichever
// way its identity was obtained, and writers of either form meet at it.
struct DecisionCacheKey {
    const PolicyApplicationInfo& key;
};
bool operator==(const PolicyApplicationInfo& stored, const DecisionCacheKey& wanted) {
    return stored.readsAlike(wanted.key);
}
struct DecisionCacheProbe {
    const PolicyApplicationInfo::Probe& probe;
};
bool operator==(const PolicyApplicationInfo& stored, const DecisionCacheProbe& wanted) {
    return stored.readsAlike(wanted.probe);
}

bool hasEmptyCertificateList(const PolicyApplicationInfo& key) {
    const auto& identity = key.executableHashInfo;
    return identity && identity->certificatesData && identity->certificatesData->empty();
}

}  // namespace

PolicyDecision ApplicationPolicyInternalStorage::getPolicyDecision(
    const PolicyApplicationInfo& applicationInfo, bool isElevation) const {
    const State& state = *state_;
    std::optional<int64_t> index;
    if (isElevation) {
        index = findPolicyIndex(state, applicationInfo, true);
    } else if (const auto cached = state.index.cache().probe(DecisionCacheKey{applicationInfo},
                                                             applicationInfo.hashValue())) {
        if (*cached != noPolicy) index = *cached;
    } else {
        index = findPolicyIndex(state, applicationInfo, false);
        // A miss is remembered as "no policy" only when a default policy
        // answers it; the built-in permit is evaluated afresh each time.
        if (index || state.defaultPolicy) {
            if (hasEmptyCertificateList(applicationInfo)) {
                PolicyApplicationInfo stored = applicationInfo;
                stored.executableHashInfo->certificatesData.reset();
                state.index.cache().insert(stored, index.value_or(noPolicy));
            } else {
                state.index.cache().insert(applicationInfo, index.value_or(noPolicy));
            }
        }
    }
    return decisionOf(state, index, isElevation);
}

const PolicyDecision* ApplicationPolicyInternalStorage::getCachedPolicyDecision(
    const PolicyApplicationInfo::Probe& probe) const {
    const State& state = *state_;
    const auto cached = state.index.cache().probe(DecisionCacheProbe{probe}, probe.hashValue());
    if (!cached) return nullptr;
    // "No policy" is remembered only where the default policy answers.
    return *cached != noPolicy ? &state.decisions[*cached] : &*state.defaultDecision;
}

std::size_t ApplicationPolicyInternalStorage::decisionCacheEntryCount() const {
    return state_->index.cache().count();
}

const PolicyDecision* ApplicationPolicyInternalStorage::getDecisionBeforeContent(
    const PolicyApplicationInfo& applicationInfo) const {
    const State& state = *state_;
    const std::optional<int64_t> index = findPolicyIndex(state, applicationInfo, false);
    if (!index || *index >= int64_t{state.index.firstContentPolicy()}) return nullptr;
    return &state.decisions[static_cast<std::size_t>(*index)];
}

PolicyDecision ApplicationPolicyInternalStorage::getPolicyDecisionWithUnreadContent(
    const PolicyApplicationInfo& applicationInfo, UnreadContent unread) const {
    const State& state = *state_;
    std::optional<int64_t> index = findPolicyIndex(state, applicationInfo, false);
    if (!unread.digests && !unread.signature) return decisionOf(state, index, false);
    // How each policy matched, as findPolicyIndex sees it, with every deny by
    // a hash that the missing digest could match counted as one by the
    // whole content: it would outrank a permit by a head-and-tail MD5 if
    // read, so it does unread.
    std::vector<std::pair<uint32_t, DigestMatch>> byDigest;
    // Every file is asked: the candidates by hash are found by the very
    // digest that is missing.
    for (uint32_t position = 0; position < state.files.size(); ++position) {
        bool leansOnUnread = false;
        if (!fileMayMatch(state.files[position], applicationInfo, unread, leansOnUnread)) continue;
        if (!leansOnUnread) {
            const DigestMatch match = digestMatchOf(state.files[position], applicationInfo);
            for (const uint32_t policy : state.index.policiesOfFile(position))
                byDigest.emplace_back(policy, match);
            continue;
        }
        const bool byHash = !state.files[position].hashText().view().empty();
        for (const uint32_t policy : state.index.policiesOfFile(position)) {
            const QMPolicyActionId denies = state.decisions[policy].policyActionId;
            if (byHash && (denies == QMPolicyActionId::deny || denies == QMPolicyActionId::denyWithRequest))
                byDigest.emplace_back(policy, DigestMatch::wholeContent);
            if (index && int64_t{policy} >= *index) continue;
            const QMPolicyActionId action = state.decisions[policy].policyActionId;
            if (action != QMPolicyActionId::deny && action != QMPolicyActionId::denyWithRequest) continue;
            if (isApplying(state.policies[policy], applicationInfo)) index = policy;
        }
    }
    if (index) index = outrankingDenial(state, applicationInfo, static_cast<uint32_t>(*index), byDigest);
    return decisionOf(state, index, false);
}

PolicyDecision ApplicationPolicyInternalStorage::decisionOf(const State& state, std::optional<int64_t> index,
                                                            bool isElevation) {
    if (index) return state.decisions[static_cast<size_t>(*index)];
    if (state.defaultDecision) return *state.defaultDecision;
    PolicyDecision builtIn;
    builtIn.policyActionId = isElevation ? QMPolicyActionId::denyWithRequest : QMPolicyActionId::permit;
    builtIn.policyEventType = isElevation ? QMEventActionType::elevate : QMEventActionType::execute;
    builtIn.monitorOnly = QMMonitorOnly::inherit;
    builtIn.reportPolicyAudit = true;
    builtIn.elevationStatus = QMElevationStatus::doNotElevate;
    return builtIn;
}

std::optional<int64_t> ApplicationPolicyInternalStorage::findPolicyIndex(
    const State& state, const PolicyApplicationInfo& applicationInfo, bool isElevation) const {
    if (state.files.empty()) return std::nullopt;
    std::vector<uint32_t> policyIndexes;
    // The policies some file brought in by its hash, and how that hash
    // matched; kept only when a file matched by the head-and-tail MD5.
    std::vector<std::pair<uint32_t, DigestMatch>> byDigest;
    bool anySampled = false;
    state.index.forEachCandidate(applicationInfo, [&](uint32_t file) {
        const auto policies = state.index.policiesOfFile(file);
        if (policies.empty() || !fileMatches(state.files[file], applicationInfo)) return;
        policyIndexes.insert(policyIndexes.end(), policies.begin(), policies.end());
        const DigestMatch match = digestMatchOf(state.files[file], applicationInfo);
        anySampled = anySampled || match == DigestMatch::sampledMD5;
        for (const uint32_t policy : policies) byDigest.emplace_back(policy, match);
    });
    // The server's order decides, whatever route brought a policy in.
    std::sort(policyIndexes.begin(), policyIndexes.end());
    std::optional<int64_t> firstApplying;
    for (uint32_t index : policyIndexes) {
        const QMApplicationPolicy& policy = state.policies[index];
        if (!isApplying(policy, applicationInfo)) continue;
        if (!isElevation && anySampled) return outrankingDenial(state, applicationInfo, index, byDigest);
        if (!isElevation) return index;
        const auto status = policy.elevationStatus();
        if (status == QMElevationStatus::allowElevation || status == QMElevationStatus::elevateSilently)
            return index;
        if (!firstApplying) firstApplying = index;
    }
    return firstApplying;
}

// The MD5 of a large file covers its head and tail alone: a permit found by
// it stands for every file of that size with those blocks, while a deny
// found by a digest of the whole content names this very file. Such a deny
// wins over a permit that only that MD5 brought in.
int64_t ApplicationPolicyInternalStorage::outrankingDenial(
    const State& state, const PolicyApplicationInfo& applicationInfo, uint32_t first,
    const std::vector<std::pair<uint32_t, DigestMatch>>& byDigest) const {
    const auto onlyBySampledMD5 = [&](uint32_t policy) {
        return state.policies[policy].actionId() == QMPolicyActionIdStr::permit &&
               std::ranges::all_of(byDigest, [&](const auto& entry) {
                   return entry.first != policy || entry.second == DigestMatch::sampledMD5;
               });
    };
    if (!onlyBySampledMD5(first)) return first;
    std::optional<uint32_t> denial;
    for (const auto& [policy, match] : byDigest) {
        if (match != DigestMatch::wholeContent || (denial && *denial <= policy)) continue;
        const QMPolicyActionIdStr action = state.policies[policy].actionId();
        if ((action == QMPolicyActionIdStr::deny || action == QMPolicyActionIdStr::denyWithRequest) &&
            isApplying(state.policies[policy], applicationInfo))
            denial = policy;
    }
    if (!denial) return first;
    // Only the permits that MD5 alone brought in give way: among the rest,
    // one before the deny (a permit by the whole content) still decides.
    uint32_t decided = *denial;
    for (const auto& [policy, match] : byDigest) {
        if (policy >= decided || onlyBySampledMD5(policy)) continue;
        if (isApplying(state.policies[policy], applicationInfo)) decided = policy;
    }
    return decided;
}

ApplicationPolicyInternalStorage::DigestMatch ApplicationPolicyInternalStorage::digestMatchOf(
    const QMApplicationFile& file, const PolicyApplicationInfo& info) {
    const QMApplicationFile::HashText spelled = file.hashText();
    const std::string_view hash = spelled.view();
    const auto& hashes = info.executableHashInfo;
    if (hash.empty() || !hashes) return DigestMatch::none;
    if (hashEquals(hashes->sha256Hash, hash)) return DigestMatch::wholeContent;
    if (hashEquals(hashes->md5Hash, hash))
        return info.fileSize > HashUtils::largeFileLimit ? DigestMatch::sampledMD5
                                                         : DigestMatch::wholeContent;
    return DigestMatch::none;
}

bool ApplicationPolicyInternalStorage::isApplying(const QMApplicationPolicy& policy,
                                                  const PolicyApplicationInfo& applicationInfo) const {
    // A policy still applies at the very instant it ends.
    if (policy.endDate() && *policy.endDate() < clock_->now()) return false;
    if (!policy.schedule().empty() && !PolicyUtils::isInSchedule(policy.schedule(), *clock_)) return false;
    if (!policy.deviceTypes().empty() &&
        !PolicyUtils::matchesDeviceType(policy.deviceTypes(),
                                        applicationInfo.driveType.value_or(std::string()),
                                        applicationInfo.isNetwork))
        return false;
    return true;
}

bool ApplicationPolicyInternalStorage::fileMatches(const QMApplicationFile& file,
                                                   const PolicyApplicationInfo& info) {
    bool leansOnUnread = false;
    return fileMayMatch(file, info, UnreadContent{}, leansOnUnread);
}

bool ApplicationPolicyInternalStorage::fileMayMatch(const QMApplicationFile& file,
                                                    const PolicyApplicationInfo& info, UnreadContent unread,
                                                    bool& leansOnUnread) {
    leansOnUnread = false;
    if (const QMSearchPath* fullPath = file.fullPath(); hasRule(fullPath)) {
        if (!fullPath->isMatching(info.path) && !fullPath->isMatching(info.bundlePath)) return false;
    }
    if (const QMSearchPath* processPath = file.processPath(); hasRule(processPath)) {
        if (!processPath->isMatching(info.launchingProcessPath) &&
            !processPath->isMatching(lastPathComponent(info.launchingProcessBundlePath)) &&
            !processPath->isMatching(lastPathComponent(info.launchingProcessPath)))
            return false;
    }
    if (const QMApplicationFile::HashText spelled = file.hashText(); !spelled.view().empty()) {
        const std::string_view hash = spelled.view();
        const auto& hashes = info.executableHashInfo;
        if (!hashes || (!hashEquals(hashes->md5Hash, hash) && !hashEquals(hashes->sha256Hash, hash) &&
                        !hashEquals(hashes->qmHash, hash))) {
            // A rule spelled as an MD5 is told by the MD5, which a decision
            // takes however short its time.
            const bool toldByMD5 =
                hash.size() == kMD5TextLength && hashes && hashes->md5Hash && !hashes->md5Hash->isEmpty();
            if (!unread.digests || toldByMD5) return false;
            leansOnUnread = true;
        }
    }
    if (const QMCertificateData& cert = file.cert(); !cert.subject.empty()) {
        // A subject is only a name anyone can put in a certificate of his own
        // making: it counts only from a signature that holds for the file and
        // a chain that reaches a trusted anchor. The anchor check leaves out
        // expiry, so a program signed while its certificate was valid keeps
        // matching.
        const auto& hashes = info.executableHashInfo;
        const bool signedBy =
            hashes && hashes->certificatesData && hashes->signatureIsValid == true &&
            hashes->chainReachesAnchor == true &&
            std::any_of(hashes->certificatesData->begin(), hashes->certificatesData->end(),
                        [&](const QMCertificateData& signer) { return signer.contains(cert); });
        if (!signedBy) {
            if (!unread.signature) return false;
            leansOnUnread = true;
        }
    }
    if (file.minSize() > 0 && file.maxSize() > 0) {
        if (info.fileSize < file.minSize() || info.fileSize > file.maxSize()) return false;
    }
    if (const QMSearchPath* installedBy = file.installedBy(); hasRule(installedBy)) {
        if (std::none_of(info.installedBy.begin(), info.installedBy.end(),
                         [&](const std::string& installer) { return installedBy->isMatching(installer); })) {
            if (!unread.digests) return false;
            leansOnUnread = true;
        }
    }
    return true;
}

PolicyDecision ApplicationPolicyInternalStorage::makePolicyDecision(
    const QMApplicationPolicy& policy, QMElevationStatus elevationStatus, bool pinfold,
    const std::optional<QMPinfoldingPolicy>& pinfoldingPolicy) {
    PolicyDecision decision;
    // The text and number forms list the same actions in the same order.
    decision.policyActionId = static_cast<QMPolicyActionId>(static_cast<int>(policy.actionId()));
    decision.name = policy.policyName();
    decision.applicationId = policy.applicationId();
    decision.policyId = policy.policyId();
    decision.applicationName = policy.applicationName();
    decision.policyEventType = QMEventActionType::execute;
    decision.monitorOnly = policy.monitorOnly();
    decision.reportPolicyAudit = policy.logAction();
    decision.showNotification = policy.actionId() == QMPolicyActionIdStr::denyWithRequest;
    decision.elevationStatus = elevationStatus;
    decision.pinfold = pinfold;
    decision.pinfoldingPolicy = pinfoldingPolicy;
    decision.killRunningProcess = policy.killRunningProcess().value_or(false);
    decision.isSelfApprovalAllowed = policy.canSelfApprove().value_or(false);
    return decision;
}

bool ApplicationPolicyInternalStorage::confinementDenies(const QMPinfoldingPolicy& confinement,
                                                         const PolicyApplicationInfo& childInfo,
                                                         UnreadContent childUnread) const {
    const State& state = *state_;
    bool matches = false;
    bool mayMatch = false;
    for (const auto& application : confinement.pfAssociatedApplicationPolicy()) {
        for (uint32_t file : state.index.filesOfApplication(application.applicationId())) {
            bool leansOnUnread = false;
            if (!fileMayMatch(state.files[file], childInfo, childUnread, leansOnUnread)) continue;
            (leansOnUnread ? mayMatch : matches) = true;
            if (matches) break;
        }
        if (matches) break;
    }
    // Restricted spawning lets the parent start only its associated
    // applications, and only one that is known to be one; otherwise they
    // are the ones it may not start, and one that may be one is refused.
    if (confinement.restrictApplicationSpawning()) return !matches;
    return matches || mayMatch;
}

PolicyDecision ApplicationPolicyInternalStorage::getPinfoldingExecuteDecision(
    const PolicyApplicationInfo& parentInfo, const PolicyApplicationInfo& childInfo) const {
    return getPinfoldingExecuteDecision(parentInfo, childInfo, UnreadContent{}, UnreadContent{});
}

PolicyDecision ApplicationPolicyInternalStorage::getPinfoldingExecuteDecision(
    const PolicyApplicationInfo& parentInfo, const PolicyApplicationInfo& childInfo,
    UnreadContent parentUnread, UnreadContent childUnread) const {
    PolicyDecision decision = getPolicyDecision(parentInfo, false);
    if (decision.pinfold && decision.pinfoldingPolicy &&
        confinementDenies(*decision.pinfoldingPolicy, childInfo, childUnread)) {
        decision.policyActionId = QMPolicyActionId::pinFolded;
        return decision;
    }
    if (!parentUnread.digests && !parentUnread.signature) return decision;
    // The parent's unread content could have brought in a confinement that
    // comes before the policy found without it: the first that would deny
    // the start confines it. Every file is asked, as the candidates by hash
    // are found by the very digest that is missing.
    const State& state = *state_;
    const std::optional<int64_t> found = findPolicyIndex(state, parentInfo, false);
    std::optional<uint32_t> confining;
    for (uint32_t position = 0; position < state.files.size(); ++position) {
        bool leansOnUnread = false;
        if (!fileMayMatch(state.files[position], parentInfo, parentUnread, leansOnUnread) || !leansOnUnread)
            continue;
        for (const uint32_t policy : state.index.policiesOfFile(position)) {
            if ((found && int64_t{policy} >= *found) || (confining && *confining <= policy)) continue;
            const PolicyDecision& candidate = state.decisions[policy];
            if (candidate.pinfold && candidate.pinfoldingPolicy &&
                isApplying(state.policies[policy], parentInfo) &&
                confinementDenies(*candidate.pinfoldingPolicy, childInfo, childUnread))
                confining = policy;
        }
    }
    if (!confining) return decision;
    decision = state.decisions[*confining];
    decision.policyActionId = QMPolicyActionId::pinFolded;
    return decision;
}

std::optional<PolicyDecision> ApplicationPolicyInternalStorage::getPinfoldingFileDecision(
    const PolicyApplicationInfo& applicationInfo, int32_t accessType, std::string_view filePath,
    bool isDirectory) const {
    PolicyDecision decision = getPolicyDecision(applicationInfo, false);
    if (!decision.pinfold || !decision.pinfoldingPolicy || !decision.pinfoldingPolicy->restrictFileAccess())
        return std::nullopt;
    const bool isWrite = accessType == writeAccess;
    const auto restricted = PolicyUtils::isFileAccessRestricted(
        filePath, isDirectory, decision.pinfoldingPolicy->pfFilePolicy(), isWrite);
    decision.policyActionId = !restricted
                                  ? QMPolicyActionId::none
                                  : (*restricted ? QMPolicyActionId::pinFolded : QMPolicyActionId::permit);
    decision.policyEventType = isWrite ? QMEventActionType::write : QMEventActionType::read;
    decision.pinfold = true;
    return decision;
}

std::optional<PolicyDecision> ApplicationPolicyInternalStorage::getPinfoldingNetworkDecision(
    const PolicyApplicationInfo& applicationInfo) const {
    PolicyDecision decision = getPolicyDecision(applicationInfo, false);
    if (!decision.pinfold || !decision.pinfoldingPolicy ||
        !decision.pinfoldingPolicy->restrictNetworkAccess())
        return std::nullopt;
    decision.policyActionId = QMPolicyActionId::pinFolded;
    decision.pinfold = true;
    return decision;
}

}  // namespace qm
