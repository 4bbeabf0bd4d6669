/*
 * Drives the events cache, and its variant with a timer, on a manually advanced clock, so ages are
 * exact and nothing sleeps. Entries are PathEvent values, whose identity is the path while
 * decision and stamp vary, which lets a test tell a replaced entry from an added one. Writes are
 * queued without waiting, yet the checks need no pause, because a read issued later on the same
 * thread sees them. The timer tests also have to drain the main queue after moving the clock.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "shared/foundation/QMEventsCache.h"
#include "shared/foundation/QMTimedEventsCache.h"

using namespace std::chrono_literals;

namespace qm {

// An event equal by path alone, so a refresh replaces rather than adds.
struct PathEvent {
    std::string path;
    int decision = 0;
    std::chrono::system_clock::time_point stamp{};

    bool operator==(const PathEvent& other) const { return path == other.path; }
    int64_t valueInMemorySize() const { return static_cast<int64_t>(path.size()); }
    std::chrono::system_clock::time_point date() const { return stamp; }
    void setDate(std::chrono::system_clock::time_point date) { stamp = date; }
};

}  // namespace qm

template <>
struct std::hash<qm::PathEvent> {
    // Hashes the path alone to agree with operator==; with decision or stamp mixed in, a lookup by
    // PathEvent{path} would miss the stored entry.
    size_t operator()(const qm::PathEvent& event) const { return std::hash<std::string>{}(event.path); }
};

namespace qm {
namespace {

class QMEventsCacheTest : public ::testing::Test {
  protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Declared after clock, since members are initialised in declaration order and the cache takes
    // the clock on construction.
    QMEventsCache<PathEvent> cache{"com.quillmark.test.events-cache", clock};

    PathEvent event(const std::string& path, std::chrono::milliseconds age = 0s, int decision = 0) const {
        return PathEvent{path, decision, clock->now() - age};
    }
    // The returned pointer leads into the map passed in, so that map must be kept in a variable
    // for as long as the pointer is used.
    const PathEvent* stored(const QMEventsCache<PathEvent>::EventMap& events, const std::string& key,
                            const std::string& path) {
        const auto entry = events.find(key);
        if (entry == events.end()) return nullptr;
        const auto member = entry->second.find(PathEvent{path});
        return member == entry->second.end() ? nullptr : &*member;
    }
};

TEST_F(QMEventsCacheTest, GetEventRefreshesTheStoredDate) {
    // Stored 30 s old, so 35 s old after the advance; the lookup must bring both the returned copy
    // and the stored entry to now.
    cache.insertOrUpdate("user", event("/bin/a", 30s));
    clock->advance(5s);
    const auto found = cache.getEvent("user", PathEvent{"/bin/a"});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->date(), clock->now());
    const auto events = cache.getEvents();
    ASSERT_TRUE(stored(events, "user", "/bin/a"));
    EXPECT_EQ(stored(events, "user", "/bin/a")->date(), clock->now());
    EXPECT_FALSE(cache.getEvent("user", PathEvent{"/bin/b"}));
    EXPECT_FALSE(cache.getEvent("nobody", PathEvent{"/bin/a"}));
}

TEST_F(QMEventsCacheTest, ContainsDoesNotRefreshSoTheEntryAgesOut) {
    cache.insertOrUpdate("user", event("/bin/a"));
    clock->advance(60s);
    EXPECT_TRUE(cache.contains("user", PathEvent{"/bin/a"}));
    // The entry is exactly 60 s old here; had contains refreshed it, its age would be 0 and it
    // would stay.
    cache.removeOutdated(60);
    EXPECT_FALSE(cache.contains("user", PathEvent{"/bin/a"}));
}

TEST_F(QMEventsCacheTest, InsertOrUpdateReplacesAnEqualEntry) {
    cache.insertOrUpdate("user", event("/bin/a", 0s, 1));
    cache.insertOrUpdate("user", event("/bin/a", 0s, 2));
    const auto events = cache.getEvents();
    ASSERT_EQ(events.at("user").size(), 1u);
    EXPECT_EQ(stored(events, "user", "/bin/a")->decision, 2);
}

TEST_F(QMEventsCacheTest, RemoveOutdatedDropsWholeSecondsAtTheLimit) {
    cache.insertOrUpdate("young", event("/59", 59s));
    cache.insertOrUpdate("young", event("/59.9", 59'900ms));
    cache.insertOrUpdate("old", event("/60", 60s));
    cache.insertOrUpdate("old", event("/61", 61s));
    cache.removeOutdated(60);
    const auto events = cache.getEvents();
    EXPECT_TRUE(stored(events, "young", "/59"));
    EXPECT_TRUE(stored(events, "young", "/59.9"));  // fractions are dropped: 59 s old
    EXPECT_FALSE(events.contains("old"));
}

TEST_F(QMEventsCacheTest, RemoveOutdatedWithZeroDropsEverythingUpToNow) {
    cache.insertOrUpdate("k", event("/now"));
    cache.insertOrUpdate("k", event("/past", 1s));
    // Its age is -5 s, which is below the limit of 0, so it is kept.
    cache.insertOrUpdate("k", PathEvent{"/future", 0, clock->now() + 5s});
    cache.removeOutdated(0);
    const auto events = cache.getEvents();
    EXPECT_FALSE(stored(events, "k", "/now"));
    EXPECT_FALSE(stored(events, "k", "/past"));
    EXPECT_TRUE(stored(events, "k", "/future"));
}

TEST_F(QMEventsCacheTest, RemovalsAndReplacingTheMap) {
    cache.remove("missing");
    cache.removeAll();
    EXPECT_TRUE(cache.getEvents().empty());
    cache.setEvents({{"a", {event("/x")}}, {"b", {event("/y")}}});
    cache.remove("a");
    const auto events = cache.getEvents();
    EXPECT_FALSE(events.contains("a"));
    EXPECT_TRUE(stored(events, "b", "/y"));
    cache.removeAll();
    EXPECT_TRUE(cache.getEvents().empty());
}

TEST(QMTimedEventsCacheTest, PurgesEveryFiveMinutesWhileTheTimerRuns) {
    auto clock = std::make_shared<ManualClock>();
    // Moves the clock, then runs what the timer has put on the main queue; without the drain the
    // purge would not have happened by the next check.
    auto advance = [&](std::chrono::seconds by) {
        clock->advance(by);
        drainMainQueue();
    };
    QMTimedEventsCache<PathEvent> cache("com.quillmark.test.timed", 100, clock);
    cache.insertOrUpdate("k", PathEvent{"/a", 0, clock->now()});
    cache.startCacheTimer();
    advance(299s);
    EXPECT_TRUE(cache.contains("k", PathEvent{"/a"}));
    advance(1s);  // the purge runs: the entry is 300 s old
    EXPECT_FALSE(cache.contains("k", PathEvent{"/a"}));

    cache.insertOrUpdate("k", PathEvent{"/b", 0, clock->now()});
    cache.stopCacheTimer();
    // Twice the 300 s period, so a timer still running would have purged the entry.
    advance(600s);
    EXPECT_TRUE(cache.contains("k", PathEvent{"/b"}));
}

TEST(QMTimedEventsCacheTest, ATimerOutlivingItsCacheDoesNothing) {
    auto clock = std::make_shared<ManualClock>();
    {
        QMTimedEventsCache<PathEvent> cache("com.quillmark.test.released", 1, clock);
        cache.startCacheTimer();
    }
    clock->advance(300s);
    // One queued item still runs although the cache is gone, so the timer did fire and its work
    // has to cope without the cache.
    EXPECT_EQ(drainMainQueue(), 1u);
}

}  // namespace
}  // namespace qm
