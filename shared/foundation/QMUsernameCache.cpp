#include "shared/foundation/QMUsernameCache.h"

#include <array>
#include <cstddef>
#include <mutex>
#include <shared_mutex>

#include "platform/dispatch/Clock.h"
#include "shared/foundation/QMPasswordDatabase.h"

namespace qm {
namespace {

constinit ProcessWide<QMUsernameCache> installedCache([]() -> std::shared_ptr<QMUsernameCache> {
    return std::make_shared<QMUsernameCache>();
});

std::atomic<std::uint64_t> usernameCachesMade{0};

// One answer a thread keeps: of which cache, at which of its database reads.
struct ThreadUsernameAnswer {
    std::uint64_t instance = 0;  // none: no cache numbers itself 0
    std::uint64_t databaseReads = 0;
    std::uint32_t uid = 0;
    std::string name;
};

// A thread's last few answers: one thread routes an execution (its launching
// process's user) and decides it (its new image's), asks other monitors'
// users in between, and may ask two caches; the oldest answer makes room.
struct ThreadUsernameAnswers {
    std::array<ThreadUsernameAnswer, 4> kept;
    std::size_t next = 0;
};

}  // namespace

QMUsernameCache::QMUsernameCache(std::shared_ptr<QMPasswordDatabase> database, std::shared_ptr<Clock> clock,
                                 Limits limits)
    : instance_(usernameCachesMade.fetch_add(1, std::memory_order_relaxed) + 1),
      database_(std::move(database)),
      clock_(std::move(clock)),
      limits_(limits) {
    auto names = readDatabase();
    const std::unique_lock exclusive(rwLock_);
    usernameCache_ = std::move(names);
}

QMUsernameCache::QMUsernameCache(std::shared_ptr<QMPasswordDatabase> database, std::shared_ptr<Clock> clock)
    : QMUsernameCache(std::move(database), std::move(clock), Limits{}) {}

QMUsernameCache::QMUsernameCache() : QMUsernameCache(systemPasswordDatabase(), currentClock()) {}

std::shared_ptr<QMUsernameCache> QMUsernameCache::current() {
    return installedCache.get();
}

std::optional<std::string> QMUsernameCache::getUsername(std::uint32_t uid) {
    {
        const std::shared_lock shared(rwLock_);
        if (const auto found = usernameCache_.find(uid); found != usernameCache_.end()) return found->second;
        if (unknownIds_.contains(uid) && !rereadIsDue(clock_->uptimeNanoseconds())) return std::nullopt;
    }
    return lookUpAfterMiss(uid);
}

const std::string& QMUsernameCache::usernameOnThisThread(std::uint32_t uid) {
    thread_local ThreadUsernameAnswers answers;
    // Read before the name: a read of the database in between leaves an
    // answer that the next call no longer takes.
    const std::uint64_t reads = databaseReads_.load(std::memory_order_acquire);
    for (const ThreadUsernameAnswer& kept : answers.kept)
        if (kept.instance == instance_ && kept.databaseReads == reads && kept.uid == uid) return kept.name;
    ThreadUsernameAnswer& made = answers.kept[answers.next];
    answers.next = (answers.next + 1) % answers.kept.size();
    std::optional<std::string> name = getUsername(uid);
    if (!name) {
        made.instance = 0;
        made.name.clear();
        return made.name;
    }
    made.instance = instance_;
    made.databaseReads = reads;
    made.uid = uid;
    made.name = std::move(*name);
    return made.name;
}

std::optional<std::string> QMUsernameCache::lookUpAfterMiss(std::uint32_t uid) {
    const std::unique_lock exclusive(rwLock_);
    // Another reader may have re-read the database while this one waited.
    if (const auto found = usernameCache_.find(uid); found != usernameCache_.end()) return found->second;

    const std::uint64_t now = clock_->uptimeNanoseconds();
    if (rereadIsDue(now)) {
        usernameCache_ = readDatabase();
        databaseReads_.fetch_add(1, std::memory_order_release);
        unknownIds_.clear();
        lastMissReread_ = now;
        if (const auto found = usernameCache_.find(uid); found != usernameCache_.end()) return found->second;
    }
    // The latest read did not know the id: remember that until the next read.
    if (unknownIds_.size() < limits_.maximumUnknownIds) unknownIds_.insert(uid);
    return std::nullopt;
}

bool QMUsernameCache::rereadIsDue(std::uint64_t now) const {
    return !lastMissReread_ ||
           now - *lastMissReread_ >= static_cast<std::uint64_t>(limits_.missRereadInterval.count());
}

std::unordered_map<std::uint32_t, std::string> QMUsernameCache::getUsersList() const {
    return readDatabase();
}

std::unordered_map<std::uint32_t, std::string> QMUsernameCache::readDatabase() const {
    std::unordered_map<std::uint32_t, std::string> names;
    for (auto& entry : database_->allEntries()) {
        if (entry.name.empty()) continue;
        names.insert_or_assign(entry.uid, std::move(entry.name));  // a later entry of the same id wins
    }
    return names;
}

ScopedUsernameCache::ScopedUsernameCache(std::shared_ptr<QMUsernameCache> cache)
    : Scoped(installedCache, std::move(cache)) {}

}  // namespace qm
