#include "platform/network-extension/NEFacility.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <memory_resource>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchSourceTimer.h"
#include "platform/network-extension/NEFilterManager.h"
#include "platform/root/BriefSpin.h"

namespace qm::ne {

namespace {

constinit ProcessWide<Facility> processFacility([] { return std::make_shared<Facility>(); });

// Flows come from many threads at once; their records are spread over
// independently locked shards so that the journal does not serialise them.
constexpr std::size_t kShards = 64;

// The first block of a shard's memory; later ones grow from it. Records come
// from these blocks rather than one by one from the allocator, whose
// per-thread arenas would grow a page at a time, each time with a system call
// that stalls every thread of the process while the flows are being timed.
constexpr std::size_t kShardBlockBytes = 64 * 1024;

// One flow's record as the journal keeps it: the first resume in place and
// any further one (a misbehaving filter) aside, so that journaling a flow
// resumed once takes nothing but its place in the shard's memory.
struct Entry {
    bool delivered = false;
    std::optional<NEFilterNewFlowVerdict> newFlowVerdict;
    std::optional<NEFilterNewFlowVerdict> firstResume;
    std::vector<NEFilterNewFlowVerdict> laterResumes;
    bool resumedBeforeVerdict = false;
    std::uint64_t handleStartedAt = 0;
    std::uint64_t verdictAt = 0;
    std::uint64_t firstResumeAt = 0;

    FlowRecord record(std::uint64_t flow) const {
        FlowRecord record;
        record.flow = flow;
        record.delivered = delivered;
        record.newFlowVerdict = newFlowVerdict;
        if (firstResume) record.resumes.push_back(*firstResume);
        record.resumes.insert(record.resumes.end(), laterResumes.begin(), laterResumes.end());
        record.resumedBeforeVerdict = resumedBeforeVerdict;
        record.handleStartedAt = handleStartedAt;
        record.verdictAt = verdictAt;
        record.firstResumeAt = firstResumeAt;
        return record;
    }
};

// A shard is held for a lookup and a few stores. A thread that finds it
// taken (a delivery and the resume of a flow of the same shard meeting)
// looks again for a little while before it sleeps: a sleep and the wake-up
// that ends it cost the thread far longer than the holder keeps the lock.
constexpr int kShardLooks = 128;

struct alignas(64) Shard {
    mutable std::mutex mutex;
    // Records are never removed, so their memory is only ever added to.
    std::pmr::monotonic_buffer_resource memory{kShardBlockBytes};
    std::pmr::unordered_map<std::uint64_t, Entry> entries{&memory};
};

}  // namespace

struct Facility::Impl final : FilterHost {
    explicit Impl(std::shared_ptr<Clock> clock) : clock(std::move(clock)) {}

    void applySettings(std::optional<NEFilterSettings> settings,
                       std::function<void(const std::optional<NSError>&)> completionHandler) override {
        std::optional<NSError> answer;
        {
            std::lock_guard lock(mutex);
            if (settings) applied.push_back(*settings);
            if (applyFailure) answer = NSError{*applyFailure};
        }
        // The system answers on a thread of its own, never inside the call.
        DispatchQueue::global().async(
            [completionHandler = std::move(completionHandler), answer = std::move(answer)] {
                if (completionHandler) completionHandler(answer);
            });
    }

    void resumeFlow(const NEFilterFlow& flow, NEFilterNewFlowVerdict verdict) override {
        const std::uint64_t at = clock->uptimeNanoseconds();
        {
            Shard& shard = shardOf(flow.identifier());
            const auto lock = lockBriefly(shard.mutex, kShardLooks);
            Entry& entry = shard.entries[flow.identifier()];
            if (!entry.newFlowVerdict) entry.resumedBeforeVerdict = true;
            if (!entry.firstResume) {
                entry.firstResume = verdict;
                entry.firstResumeAt = at;
            } else {
                entry.laterResumes.push_back(verdict);
            }
        }
        resumes.fetch_add(1);
        notifyWaiters();
    }

    Shard& shardOf(std::uint64_t identifier) { return shards[identifier % kShards]; }
    const Shard& shardOf(std::uint64_t identifier) const { return shards[identifier % kShards]; }

    void notifyWaiters() {
        if (waiters.load() == 0) return;
        std::lock_guard lock(mutex);
        changed.notify_all();
    }

    template <class Predicate>
    bool waitFor(std::chrono::milliseconds timeout, Predicate done) const {
        waiters.fetch_add(1);
        std::unique_lock lock(mutex);
        const bool result = changed.wait_for(lock, timeout, done);
        waiters.fetch_sub(1);
        return result;
    }

    const std::shared_ptr<Clock> clock;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    mutable std::atomic<int> waiters{0};
    NEProvider::FilterDataProviderFactory makeProvider;
    std::shared_ptr<NEFilterDataProvider> provider;
    // The provider was stopped; the next start makes a new one.
    bool stopped = false;
    std::vector<std::shared_ptr<NEFilterDataProvider>> stoppedProviders;
    std::optional<std::string> applyFailure;
    std::vector<NEFilterSettings> applied;
    std::vector<std::optional<NSError>> startCompletions;
    std::size_t stopCompletions = 0;
    std::optional<DispatchSourceTimer> configurationFollower;
    std::size_t configurationLooks = 0;

    // Published once the provider is made, for deliveries without a lock.
    std::atomic<NEFilterDataProvider*> running{nullptr};
    // Counted by every resume: kept off the line that every delivery reads.
    alignas(64) std::atomic<std::size_t> resumes{0};
    std::array<Shard, kShards> shards;
};

Facility::Facility(std::shared_ptr<Clock> clock) : impl_(std::make_shared<Impl>(std::move(clock))) {}

Facility::~Facility() {
    // The provider holds the facility's host; letting go of it here breaks
    // that cycle. Closures still holding the provider keep both alive.
    std::optional<DispatchSourceTimer> follower;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->running.store(nullptr);
        impl_->provider.reset();
        impl_->stoppedProviders.clear();
        follower = std::move(impl_->configurationFollower);
    }
    if (follower) follower->cancel();
}

std::shared_ptr<Facility> Facility::current() {
    return processFacility.get();
}

void Facility::registerFilterDataProvider(NEProvider::FilterDataProviderFactory makeProvider) {
    std::lock_guard lock(impl_->mutex);
    impl_->makeProvider = std::move(makeProvider);
}

bool Facility::hasRegisteredProvider() const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<bool>(impl_->makeProvider);
}

std::shared_ptr<NEFilterDataProvider> Facility::startFilter() {
    std::shared_ptr<NEFilterDataProvider> provider;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->makeProvider) throw std::logic_error("no content filter provider is registered");
        if (impl_->provider && !impl_->stopped)
            throw std::logic_error("the content filter was started already");
        provider = impl_->makeProvider();
        if (!provider) throw std::logic_error("the registered factory made no provider");
        provider->host_ = impl_;
        // A delivery may still hold the stopped provider by its raw pointer:
        // it stays until the facility goes.
        if (impl_->provider) impl_->stoppedProviders.push_back(std::move(impl_->provider));
        impl_->provider = provider;
        impl_->stopped = false;
        impl_->running.store(provider.get());
    }
    provider->startFilterWithCompletionHandler([impl = impl_](const std::optional<NSError>& error) {
        {
            std::lock_guard lock(impl->mutex);
            impl->startCompletions.push_back(error);
        }
        impl->notifyWaiters();
    });
    return provider;
}

void Facility::stopFilter(NEProviderStopReason reason) {
    std::shared_ptr<NEFilterDataProvider> provider;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->provider && !impl_->stopped) {
            provider = impl_->provider;
            impl_->stopped = true;
        }
    }
    if (!provider) throw std::logic_error("the content filter is not running");
    provider->stopFilterWithReason(reason, [impl = impl_] {
        {
            std::lock_guard lock(impl->mutex);
            ++impl->stopCompletions;
        }
        impl->notifyWaiters();
    });
}

void Facility::followFilterConfiguration(std::chrono::nanoseconds interval) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->configurationFollower) return;
    // Nothing enabled is taken as the state before the first look, so that a
    // configuration enabled before this process started starts its filter
    // too, as at every start of the machine after the one that enabled it.
    DispatchSourceTimer follower(DispatchQueue("com.quillmark.platform.network-extension.follower"),
                                 impl_->clock);
    std::weak_ptr<Impl> weakImpl = impl_;
    follower.setEventHandler([this, weakImpl, followedEnabled = std::make_shared<bool>(false)] {
        const auto impl = weakImpl.lock();
        if (!impl) return;
        const auto stored = NEFilterManager::readStoredRecord();
        // A record that cannot be read says nothing: the filter stays as it was.
        const bool enabled = stored.unreadable ? *followedEnabled : stored.record && stored.record->isEnabled;
        if (enabled != *followedEnabled) {
            *followedEnabled = enabled;
            try {
                // Each time it is enabled again the system starts a new provider.
                if (enabled)
                    startFilter();
                else
                    stopFilter(NEProviderStopReason::providerDisabled);
            } catch (const std::logic_error&) {
                // Started or stopped by hand meanwhile: the system would not act twice either.
            }
        }
        {
            std::lock_guard lock(impl->mutex);
            ++impl->configurationLooks;
        }
        impl->notifyWaiters();
    });
    follower.schedule(DispatchTime::now(*impl_->clock) + interval, interval);
    impl_->configurationFollower = follower;
    follower.resume();
}

void Facility::failApplySettings(std::string localizedDescription) {
    std::lock_guard lock(impl_->mutex);
    impl_->applyFailure = std::move(localizedDescription);
}

NEFilterNewFlowVerdict Facility::deliver(const std::shared_ptr<NEFilterFlow>& flow) {
    NEFilterDataProvider* const provider = impl_->running.load();
    if (!provider) throw std::logic_error("flows are delivered only to a started filter");
    const std::uint64_t identifier = flow->identifier();
    Shard& shard = impl_->shardOf(identifier);
    Entry* entry = nullptr;  // stays where it is as the shard grows
    {
        const auto lock = lockBriefly(shard.mutex, kShardLooks);
        entry = &shard.entries[identifier];
        entry->delivered = true;
    }
    const std::uint64_t startedAt = impl_->clock->uptimeNanoseconds();
    const NEFilterNewFlowVerdict verdict = provider->handleNewFlow(flow);
    const std::uint64_t verdictAt = impl_->clock->uptimeNanoseconds();
    {
        const auto lock = lockBriefly(shard.mutex, kShardLooks);
        entry->newFlowVerdict = verdict;
        entry->handleStartedAt = startedAt;
        entry->verdictAt = verdictAt;
    }
    return verdict;
}

bool Facility::waitForStartCompletion(std::chrono::milliseconds timeout) const {
    return impl_->waitFor(timeout, [&] { return !impl_->startCompletions.empty(); });
}

bool Facility::waitForConfigurationLooks(std::size_t count, std::chrono::milliseconds timeout) const {
    return impl_->waitFor(timeout, [&] { return impl_->configurationLooks >= count; });
}

bool Facility::waitForStopCompletion(std::chrono::milliseconds timeout) const {
    return impl_->waitFor(timeout, [&] { return impl_->stopCompletions > 0; });
}

bool Facility::waitForResumes(std::size_t count, std::chrono::milliseconds timeout) const {
    return impl_->waitFor(timeout, [&] { return impl_->resumes.load() >= count; });
}

bool Facility::waitForResumeOf(std::uint64_t flow, std::chrono::milliseconds timeout) const {
    return impl_->waitFor(timeout, [&] {
        const Shard& shard = impl_->shardOf(flow);
        std::lock_guard lock(shard.mutex);
        const auto found = shard.entries.find(flow);
        return found != shard.entries.end() && found->second.firstResume.has_value();
    });
}

std::vector<NEFilterSettings> Facility::appliedSettings() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->applied;
}

std::vector<std::optional<NSError>> Facility::startCompletions() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->startCompletions;
}

std::size_t Facility::stopCompletions() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->stopCompletions;
}

std::size_t Facility::resumeCount() const {
    return impl_->resumes.load();
}

std::vector<FlowRecord> Facility::flows() const {
    std::vector<FlowRecord> result;
    for (const Shard& shard : impl_->shards) {
        std::lock_guard lock(shard.mutex);
        for (const auto& [identifier, entry] : shard.entries) result.push_back(entry.record(identifier));
    }
    std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return a.flow < b.flow; });
    return result;
}

std::optional<FlowRecord> Facility::flow(std::uint64_t identifier) const {
    const Shard& shard = impl_->shardOf(identifier);
    std::lock_guard lock(shard.mutex);
    const auto found = shard.entries.find(identifier);
    if (found == shard.entries.end()) return std::nullopt;
    return found->second.record(identifier);
}

ScopedFacility::ScopedFacility(std::shared_ptr<Facility> facility)
    : ProcessWide<Facility>::Scoped(processFacility, std::move(facility)) {}

}  // namespace qm::ne
