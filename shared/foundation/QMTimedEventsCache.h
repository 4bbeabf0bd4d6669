#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/RunLoop.h"
#include "shared/foundation/QMEventsCache.h"

namespace qm {

// An events cache that drops outdated entries every 300 seconds from a timer
// on the main run loop, between startCacheTimer and stopCacheTimer. The
// timer holds the cache weakly: once the cache is gone its firings do
// nothing. Starting again replaces the held timer without invalidating the
// earlier one, so only the latest can be stopped.
template <QMCachedEventInfo E>
class QMTimedEventsCache {
  public:
    QMTimedEventsCache(const std::string& queueLabel, int64_t invalidationTimeSeconds,
                       std::shared_ptr<Clock> clock = currentClock())
        : cacheValuesInvalidationSeconds_(invalidationTimeSeconds),
          clock_(std::move(clock)),
          cacheTimer_(cacheTimerFireInterval, false, nullptr, clock_),
          eventsCache_(std::make_shared<QMEventsCache<E>>(queueLabel, clock_)) {}

    static constexpr double cacheTimerFireInterval = 300.0;

    void startCacheTimer() {
        cacheTimer_ = RunLoopTimer(
            cacheTimerFireInterval, true,
            [cache = std::weak_ptr<QMEventsCache<E>>(eventsCache_),
             limit = cacheValuesInvalidationSeconds_](const RunLoopTimer&) {
                if (auto strong = cache.lock()) strong->removeOutdated(limit);
            },
            clock_);
        cacheTimer_.addToMainRunLoop();
    }
    void stopCacheTimer() { cacheTimer_.invalidate(); }

    void insertOrUpdate(const std::string& key, E eventInfo) {
        eventsCache_->insertOrUpdate(key, std::move(eventInfo));
    }
    std::optional<E> getEvent(const std::string& key, const E& eventInfo) {
        return eventsCache_->getEvent(key, eventInfo);
    }
    void remove(const std::string& forKey) { eventsCache_->remove(forKey); }
    void removeAll() { eventsCache_->removeAll(); }
    void removeOutdated(int64_t secondsFromDate) { eventsCache_->removeOutdated(secondsFromDate); }
    bool contains(const std::string& key, const E& eventInfo) const {
        return eventsCache_->contains(key, eventInfo);
    }

    int64_t cacheValuesInvalidationSeconds() const { return cacheValuesInvalidationSeconds_; }

  private:
    const int64_t cacheValuesInvalidationSeconds_;
    const std::shared_ptr<Clock> clock_;
    RunLoopTimer cacheTimer_;  // not scheduled until startCacheTimer
    const std::shared_ptr<QMEventsCache<E>> eventsCache_;
};

}  // namespace qm
