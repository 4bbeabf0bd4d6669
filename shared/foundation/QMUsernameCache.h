#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/root/ProcessWide.h"
#include "shared/foundation/StripedRWLock.h"

namespace qm {

class Clock;
class QMPasswordDatabase;

// User names of numeric user ids for every event on the authorization path.
// Known ids are answered under a shared lock without a system call. An id
// missing from the map makes the cache read the password database again, so
// an account added later is found on its first lookup; to keep a stream of
// unknown ids (files extracted from another machine's archive, containers)
// from reading the whole database once per event, such reads are spaced at
// least `missRereadInterval` apart, and the ids that the latest read did not
// know are answered "unknown" from a bounded set until the next read.
class QMUsernameCache {
  public:
    struct Limits {
        std::chrono::nanoseconds missRereadInterval = std::chrono::seconds(1);
        std::size_t maximumUnknownIds = 4096;
    };

    // Fills the map from the password database.
    explicit QMUsernameCache(std::shared_ptr<QMPasswordDatabase> database, std::shared_ptr<Clock> clock,
                             Limits limits);
    explicit QMUsernameCache(std::shared_ptr<QMPasswordDatabase> database, std::shared_ptr<Clock> clock);
    QMUsernameCache();
    QMUsernameCache(const QMUsernameCache&) = delete;
    QMUsernameCache& operator=(const QMUsernameCache&) = delete;

    // The process-wide instance, created on first use unless a test installed
    // another.
    static std::shared_ptr<QMUsernameCache> current();

    std::optional<std::string> getUsername(std::uint32_t uid);

    // getUsername's answer, the empty text for none, kept by the calling
    // thread: the text stays as it is until the thread's next call of this,
    // on any cache. A thread asks for the same few users over and over; its
    // last few answers hold, without a lock or a copy, until their cache
    // reads the database again. An unknown id is not kept, so a later account
    // is found as getUsername finds it.
    const std::string& usernameOnThisThread(std::uint32_t uid);

    // A fresh read of every id and name of the password database; the cache
    // is neither used nor changed.
    std::unordered_map<std::uint32_t, std::string> getUsersList() const;

  private:
    std::optional<std::string> lookUpAfterMiss(std::uint32_t uid);
    // Whether a miss may read the database again (call with the lock held).
    bool rereadIsDue(std::uint64_t now) const;
    std::unordered_map<std::uint32_t, std::string> readDatabase() const;

    // Tells this cache from every other a thread asked before, and counts
    // its reads of the database: a thread's kept answer names both.
    const std::uint64_t instance_;
    std::atomic<std::uint64_t> databaseReads_{0};
    const std::shared_ptr<QMPasswordDatabase> database_;
    const std::shared_ptr<Clock> clock_;
    const Limits limits_;

    // Readers share it; a re-read of the database holds it exclusively.
    // Striped: every launch asks for a name, on every monitor thread at once,
    // and readers of one plain shared mutex would all write its one line.
    mutable StripedRWLock rwLock_;
    std::unordered_map<std::uint32_t, std::string> usernameCache_;
    std::unordered_set<std::uint32_t> unknownIds_;
    std::optional<std::uint64_t> lastMissReread_;
};

// Test seam: installs a cache for the lifetime of the object, then restores
// the previous one.
class ScopedUsernameCache : public ProcessWide<QMUsernameCache>::Scoped {
  public:
    explicit ScopedUsernameCache(std::shared_ptr<QMUsernameCache> cache);
};

}  // namespace qm
