#include "platform/network-extension/NEFacility.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "platform/dispatch/DispatchQueue.h"

namespace qm::ne {

namespace {

constinit ProcessWide<Facility> processFacility([] { return std::make_shared<Facility>(); });

// Flows come from many threads at once; their records are spread over
// independently locked shards so that the journal does not serialise them.
constexpr std::size_t kShards = 64;

struct alignas(64) Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::uint64_t, FlowRecord> records;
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
            std::lock_guard lock(shard.mutex);
            FlowRecord& record = shard.records[flow.identifier()];
            record.flow = flow.identifier();
            if (!record.newFlowVerdict) record.resumedBeforeVerdict = true;
            if (record.resumes.empty()) record.firstResumeAt = at;
            record.resumes.push_back(verdict);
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
    std::optional<std::string> applyFailure;
    std::vector<NEFilterSettings> applied;
    std::vector<std::optional<NSError>> startCompletions;
    std::size_t stopCompletions = 0;

    // Published once the provider is made, for deliveries without a lock.
    std::atomic<NEFilterDataProvider*> running{nullptr};
    std::atomic<std::size_t> resumes{0};
    std::array<Shard, kShards> shards;
};

Facility::Facility(std::shared_ptr<Clock> clock) : impl_(std::make_shared<Impl>(std::move(clock))) {}

Facility::~Facility() {
    // The provider holds the facility's host; letting go of it here breaks
    // that cycle. Closures still holding the provider keep both alive.
    std::lock_guard lock(impl_->mutex);
    impl_->running.store(nullptr);
    impl_->provider.reset();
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
        if (impl_->provider) throw std::logic_error("the content filter was started already");
        provider = impl_->makeProvider();
        if (!provider) throw std::logic_error("the registered factory made no provider");
        provider->host_ = impl_;
        impl_->provider = provider;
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
        provider = impl_->provider;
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

void Facility::failApplySettings(std::string localizedDescription) {
    std::lock_guard lock(impl_->mutex);
    impl_->applyFailure = std::move(localizedDescription);
}

NEFilterNewFlowVerdict Facility::deliver(const std::shared_ptr<NEFilterFlow>& flow) {
    NEFilterDataProvider* const provider = impl_->running.load();
    if (!provider) throw std::logic_error("flows are delivered only to a started filter");
    const std::uint64_t identifier = flow->identifier();
    Shard& shard = impl_->shardOf(identifier);
    {
        std::lock_guard lock(shard.mutex);
        FlowRecord& record = shard.records[identifier];
        record.flow = identifier;
        record.delivered = true;
    }
    const std::uint64_t startedAt = impl_->clock->uptimeNanoseconds();
    const NEFilterNewFlowVerdict verdict = provider->handleNewFlow(flow);
    const std::uint64_t verdictAt = impl_->clock->uptimeNanoseconds();
    {
        std::lock_guard lock(shard.mutex);
        FlowRecord& record = shard.records[identifier];
        record.newFlowVerdict = verdict;
        record.handleStartedAt = startedAt;
        record.verdictAt = verdictAt;
    }
    return verdict;
}

bool Facility::waitForStartCompletion(std::chrono::milliseconds timeout) const {
    return impl_->waitFor(timeout, [&] { return !impl_->startCompletions.empty(); });
}

bool Facility::waitForStopCompletion(std::chrono::milliseconds timeout) const {
    return impl_->waitFor(timeout, [&] { return impl_->stopCompletions > 0; });
}

bool Facility::waitForResumes(std::size_t count, std::chrono::milliseconds timeout) const {
    return impl_->waitFor(timeout, [&] { return impl_->resumes.load() >= count; });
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
        for (const auto& entry : shard.records) result.push_back(entry.second);
    }
    std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return a.flow < b.flow; });
    return result;
}

std::optional<FlowRecord> Facility::flow(std::uint64_t identifier) const {
    const Shard& shard = impl_->shardOf(identifier);
    std::lock_guard lock(shard.mutex);
    const auto found = shard.records.find(identifier);
    if (found == shard.records.end()) return std::nullopt;
    return found->second;
}

ScopedFacility::ScopedFacility(std::shared_ptr<Facility> facility)
    : ProcessWide<Facility>::Scoped(processFacility, std::move(facility)) {}

}  // namespace qm::ne
