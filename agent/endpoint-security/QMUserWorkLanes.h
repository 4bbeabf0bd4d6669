#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchSemaphore.h"
#include "platform/dispatch/DispatchSourceTimer.h"

namespace qm {

// The heavy per-file work of decisions (reading a large file whole for its
// digests), one lane per user: each user's heavy work runs at most
// kSlotsPerUser at a time and waits in his own line, so one user's flood
// of large files takes his decisions' time and no one else's. Small files
// and answers from the caches never come here.
//
// Work that could not finish well within the time its decision has left
// (half of it, by the rate the lanes have measured), or that would queue
// beyond kMostWaitingPerUser in his line, is not started: the caller judges
// its file as one whose digest cannot be had. Those refusals are logged for
// each user once per kLogWindow, with their count.
class QMUserWorkLanes : public std::enable_shared_from_this<QMUserWorkLanes> {
  public:
    static constexpr std::size_t kSlotsPerUser = 2;
    static constexpr std::size_t kMostWaitingPerUser = 8;
    // Files up to this size are hashed at once, off every lane.
    static constexpr uint64_t kHeavyBytes = uint64_t{16} << 20;
    static constexpr std::chrono::seconds kLogWindow{60};
    // What one slot is taken to read and digest a second until the lanes
    // have measured it: what a core does from the page cache, so that a
    // lone large program is read as before. The first measurement of a
    // slower machine replaces it at once.
    static constexpr double kAssumedBytesPerSecond = 512.0 * (1 << 20);

    static std::shared_ptr<QMUserWorkLanes> create(std::shared_ptr<Clock> clock = currentClock());
    ~QMUserWorkLanes();
    QMUserWorkLanes(const QMUserWorkLanes&) = delete;
    QMUserWorkLanes& operator=(const QMUserWorkLanes&) = delete;

    // A slot on a user's lane, held while the work runs.
    class Slot {
      public:
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&&) = delete;
        ~Slot();

      private:
        friend class QMUserWorkLanes;
        Slot(QMUserWorkLanes* lanes, uid_t uid, uint64_t bytes, uint64_t startedAt)
            : lanes_(lanes), uid_(uid), bytes_(bytes), startedAt_(startedAt) {}
        QMUserWorkLanes* lanes_;
        uid_t uid_;
        uint64_t bytes_;
        uint64_t startedAt_;
    };

    // Waits for a slot on `uid`'s lane for work of `bytes` that must be done
    // by `answerBy` (uptime nanoseconds); none when it could not be, and the
    // refusal is counted for the log. Waits no longer than the latest time
    // the work could still start. Work of kHeavyBytes or less needs no place
    // on a lane and always gets a slot at once.
    std::optional<Slot> enter(uid_t uid, uint64_t bytes, uint64_t answerBy);

    // The decision the calling thread makes: whose it is and by when it must
    // be answered, so that heavy work deep inside it goes on that user's lane.
    // Nests; the innermost is current.
    class Decision {
      public:
        Decision(QMUserWorkLanes& lanes, uid_t uid, uint64_t answerBy);
        ~Decision();
        Decision(const Decision&) = delete;
        Decision& operator=(const Decision&) = delete;

        static Decision* current();
        // A slot for heavy work of this decision; see enter.
        std::optional<Slot> enterHeavyWork(uint64_t bytes);
        // Whether a digest of this decision was given up for want of time.
        bool judgedWithoutHash() const { return judgedWithoutHash_; }
        // Notes that a list this decision read found no room to be read in.
        void noteListRefusedForRoom() { listRefusedForRoom_ = true; }
        // Whether the verdict rests on a shortage that passes (no time for a
        // digest, no room for a list): it holds for this request alone, and
        // no cache may keep it for the next.
        bool isJudgedOnAShortage() const { return judgedWithoutHash_ || listRefusedForRoom_; }

      private:
        QMUserWorkLanes& lanes_;
        const uid_t uid_;
        const uint64_t answerBy_;
        bool judgedWithoutHash_ = false;
        bool listRefusedForRoom_ = false;
        Decision* const outer_;
    };

    // Per slot, bytes a second, as measured so far.
    double bytesPerSecond() const;
    // How much of a user's work waits in his line.
    std::size_t waitingCount(uid_t uid) const;

  private:
    struct Waiter {
        uint64_t bytes = 0;
        DispatchSemaphore granted;
        bool isGranted = false;
    };
    struct Lane {
        std::size_t running = 0;
        uint64_t runningBytes = 0;
        uint64_t waitingBytes = 0;
        std::list<Waiter*> waiting;
        // Refusals not yet logged, and when the next line may be written.
        uint64_t unlogged = 0;
        uint64_t quietUntil = 0;
    };

    explicit QMUserWorkLanes(std::shared_ptr<Clock> clock);
    void leave(uid_t uid, uint64_t bytes, uint64_t startedAt);
    void refusedLocked(uid_t uid, Lane& lane, uint64_t now);
    void flushLogs();
    void scheduleFlushLocked(uint64_t at);
    void forgetIfIdleLocked(uid_t uid, uint64_t now);

    const std::shared_ptr<Clock> clock_;
    mutable std::mutex mutex_;
    std::map<uid_t, Lane> lanes_;
    double bytesPerSecond_ = kAssumedBytesPerSecond;
    DispatchQueue logQueue_;
    DispatchSourceTimer flushTimer_;
    uint64_t flushAt_ = UINT64_MAX;
};

}  // namespace qm
