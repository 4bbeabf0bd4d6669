#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "shared/foundation/QMCacheMemoryValue.h"

namespace qm {

// An entry of an events cache: hashable (equality and hash must not depend
// on the date), sized, and stamped with the time of its last use.
template <class E>
concept QMCachedEventInfo = CacheMemoryValue<E> && std::equality_comparable<E> &&
    requires(E event, const E& constEvent, std::chrono::system_clock::time_point date) {
    { std::hash<E>{}(constEvent) } -> std::convertible_to<size_t>;
    { constEvent.date() } -> std::convertible_to<std::chrono::system_clock::time_point>;
    event.setDate(date);
};

// Recent events grouped by a text key. Reads run side by side on the
// cache's concurrent queue and return at once; writes are barriers queued
// without waiting, and a read issued after a write on the same thread sees
// it. Reading an entry through getEvent refreshes its date.
template <QMCachedEventInfo E>
class QMEventsCache {
  public:
    using EventSet = std::unordered_set<E>;
    using EventMap = std::unordered_map<std::string, EventSet>;

    explicit QMEventsCache(const std::string& queueLabel, std::shared_ptr<Clock> clock = currentClock())
        : cacheQueue_(queueLabel, DispatchQueue::Kind::concurrent),
          clock_(std::move(clock)),
          state_(std::make_shared<EventMap>()) {}

    // Adds the entry, replacing an equal one (so its date and fields are the new ones).
    void insertOrUpdate(const std::string& key, E eventInfo) {
        cacheQueue_.asyncBarrier([events = state_, key, eventInfo = std::move(eventInfo)] {
            EventSet& set = (*events)[key];
            set.erase(eventInfo);
            set.insert(eventInfo);
        });
    }
    void setEvents(EventMap events) {
        cacheQueue_.asyncBarrier(
            [state = state_, events = std::move(events)]() mutable { *state = std::move(events); });
    }
    // The stored entry equal to `eventInfo`, dated now; the refreshed entry
    // is stored back by a later write.
    std::optional<E> getEvent(const std::string& key, const E& eventInfo) {
        std::optional<E> found = cacheQueue_.sync([&]() -> std::optional<E> {
            const auto entry = state_->find(key);
            if (entry == state_->end()) return std::nullopt;
            const auto member = entry->second.find(eventInfo);
            if (member == entry->second.end()) return std::nullopt;
            return *member;
        });
        if (!found) return std::nullopt;
        found->setDate(clock_->now());
        insertOrUpdate(key, *found);
        return found;
    }
    EventMap getEvents() const {
        return cacheQueue_.sync([&] { return *state_; });
    }
    void remove(const std::string& forKey) {
        cacheQueue_.asyncBarrier([events = state_, forKey] { events->erase(forKey); });
    }
    void removeAll() {
        cacheQueue_.asyncBarrier([events = state_] { events->clear(); });
    }
    // Drops the entries at least secondsFromDate whole seconds old (now is
    // taken on the calling thread), and the keys left empty.
    void removeOutdated(int64_t secondsFromDate) {
        const auto reference = clock_->now();
        cacheQueue_.asyncBarrier([events = state_, reference, secondsFromDate] {
            for (auto entry = events->begin(); entry != events->end();) {
                std::erase_if(entry->second, [&](const E& event) {
                    const auto age =
                        std::chrono::duration_cast<std::chrono::seconds>(reference - event.date());
                    return age.count() >= secondsFromDate;
                });
                entry = entry->second.empty() ? events->erase(entry) : std::next(entry);
            }
        });
    }
    // Does not refresh the date.
    bool contains(const std::string& key, const E& eventInfo) const {
        return cacheQueue_.sync([&] {
            const auto entry = state_->find(key);
            return entry != state_->end() && entry->second.contains(eventInfo);
        });
    }

  private:
    DispatchQueue cacheQueue_;
    const std::shared_ptr<Clock> clock_;
    // Shared with the queued writes, which may run after the cache is gone.
    const std::shared_ptr<EventMap> state_;
};

}  // namespace qm
