#pragma once

#include <sys/types.h>

#include <array>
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
#include "platform/security/codesign/QMSignedCodeReadGate.h"

namespace qm {

// The per-file reads of decisions (a file read whole for its digests, a
// signature's pages), one lane per user: each user's heavy work runs at most
// kSlotsPerUser at a time and waits in his own line, so one user's flood
// of large files takes his decisions' time and no one else's. Small files
// start at once, but their bytes count among his work in flight.
//
// Work that could not finish well within the time its decision has left
// (half of it, by the rate measured for that user), or that would queue
// beyond kMostWaitingPerUser in his line, is not started: the caller judges
// its file without what that read would have told. Those refusals, and the
// denials they led to, are logged for each user once per kLogWindow, with
// their count.
class QMUserWorkLanes : public std::enable_shared_from_this<QMUserWorkLanes> {
  public:
    static constexpr std::size_t kSlotsPerUser = 2;
    static constexpr std::size_t kMostWaitingPerUser = 8;
    // Files up to this size are hashed at once, off every lane.
    static constexpr uint64_t kHeavyBytes = uint64_t{16} << 20;
    static constexpr std::chrono::seconds kLogWindow{60};
    // What one slot is taken to read and digest a second until the user's
    // reads have been measured: what a core does from the page cache, so that
    // a lone large program is read as before. A slower measurement of his
    // replaces it at once, and it comes back once he has read nothing for
    // kRateRecovery.
    static constexpr double kAssumedBytesPerSecond = 512.0 * (1 << 20);
    static constexpr std::chrono::seconds kRateRecovery{10};
    // What a signature check holds, of the memory every read of users'
    // files shares, for each page of its code, and at least: the code
    // directories' hashes, held twice while they are parsed, and the reading
    // buffers.
    static constexpr uint64_t kSignatureBytesPerPage = 64;
    static constexpr uint64_t kSignaturePageBytes = 4096;
    static constexpr uint64_t kSignatureFloorBytes = uint64_t{2} << 20;

    static std::shared_ptr<QMUserWorkLanes> create(std::shared_ptr<Clock> clock = currentClock());
    ~QMUserWorkLanes();
    QMUserWorkLanes(const QMUserWorkLanes&) = delete;
    QMUserWorkLanes& operator=(const QMUserWorkLanes&) = delete;

    // A slot on a user's lane, held while the work runs. Its end measures
    // the user's rate by the bytes it read, when it was heavy work.
    class Slot {
      public:
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&&) = delete;
        ~Slot();
        // The bytes the work turned out to read, when not those it asked
        // for: the rate is measured by these.
        void setBytesRead(uint64_t bytes) { bytesRead_ = bytes; }
        // Ends the slot at once, as its end would.
        void leave();

      private:
        friend class QMUserWorkLanes;
        Slot(QMUserWorkLanes* lanes, uid_t uid, uint64_t bytes, uint64_t startedAt, bool onALane)
            : lanes_(lanes),
              uid_(uid),
              bytes_(bytes),
              bytesRead_(bytes),
              startedAt_(startedAt),
              onALane_(onALane) {}
        QMUserWorkLanes* lanes_;
        uid_t uid_;
        uint64_t bytes_;
        uint64_t bytesRead_;
        uint64_t startedAt_;
        bool onALane_;
    };

    // Waits for a slot on `uid`'s lane for work of `bytes` that must be done
    // by `answerBy` (uptime nanoseconds); none when it could not be, and the
    // refusal is counted for the log. Waits no longer than the latest time
    // the work could still start. Work of kHeavyBytes or less needs no place
    // on a lane and always gets a slot at once; its bytes count among his
    // work in flight while it holds it.
    std::optional<Slot> enter(uid_t uid, uint64_t bytes, uint64_t answerBy);

    // The decision the calling thread makes: whose it is and by when it must
    // be answered, so that heavy work deep inside it goes on that user's lane.
    // Nests; the innermost is current.
    //
    // It is the thread's signature gate too: a signature check inside it
    // reads its pages on the user's lane and holds what it takes of the
    // memory every read of users' files shares.
    class Decision : public QMSignedCodeReadGate {
      public:
        Decision(QMUserWorkLanes& lanes, uid_t uid, uint64_t answerBy);
        ~Decision() override;
        Decision(const Decision&) = delete;
        Decision& operator=(const Decision&) = delete;

        static Decision* current();
        // A slot for heavy work of this decision; see enter.
        std::optional<Slot> enterHeavyWork(uint64_t bytes);
        std::unique_ptr<Pass> admit(uint64_t fileSize) override;
        // Whether a digest of this decision was given up for want of time.
        bool judgedWithoutHash() const { return judgedWithoutHash_; }
        // Whether a signature check of this decision was given up for want
        // of time or room.
        bool judgedWithoutSignature() const { return judgedWithoutSignature_; }
        // Notes that a list this decision read found no room to be read in.
        void noteListRefusedForRoom() { listRefusedForRoom_ = true; }
        bool listRefusedForRoom() const { return listRefusedForRoom_; }
        // Whether the verdict rests on a shortage that passes (no time for a
        // digest, no room for a list): it holds for this request alone, and
        // no cache may keep it for the next.
        bool isJudgedOnAShortage() const {
            return judgedWithoutHash_ || judgedWithoutSignature_ || listRefusedForRoom_;
        }
        // Counts a denial that rests on this shortage, for the user's log.
        void noteDeniedOnAShortage();

      private:
        QMUserWorkLanes& lanes_;
        const uid_t uid_;
        const uint64_t answerBy_;
        bool judgedWithoutHash_ = false;
        bool judgedWithoutSignature_ = false;
        bool listRefusedForRoom_ = false;
        Decision* const outer_;
        const QMSignedCodeReadGate::Scoped gate_;
    };

    // Per slot, bytes a second, as measured for the user so far.
    double bytesPerSecond(uid_t uid) const;
    // What the user's work in flight reads, small work included.
    uint64_t bytesInFlight(uid_t uid) const;
    // What a signature check of a file of `fileSize` bytes holds of the
    // memory every read of users' files shares.
    static uint64_t signatureCheckBytes(uint64_t fileSize);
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
        uint64_t runningBytes = 0;  // small work's too
        uint64_t waitingBytes = 0;
        std::list<Waiter*> waiting;
        // Refusals, then the denials they led to: each not yet logged, and
        // when its next line may be written.
        struct Count {
            uint64_t unlogged = 0;
            uint64_t quietUntil = 0;
        };
        std::array<Count, 2> counts;
    };
    // A user's measured rate, and when it was last measured.
    struct Rate {
        double bytesPerSecond = kAssumedBytesPerSecond;
        uint64_t measuredAt = 0;
    };
    struct Unlogged {
        uid_t uid;
        bool denials;
        uint64_t count;
    };

    explicit QMUserWorkLanes(std::shared_ptr<Clock> clock);
    void leave(const Slot& slot);
    double bytesPerSecondLocked(uid_t uid, uint64_t now) const;
    // Counts a refusal (or a denial) of `uid`, logging it now when his
    // window allows.
    void countLocked(uid_t uid, Lane& lane, uint64_t now, bool denial);
    void noteDenied(uid_t uid);
    void flushLogs();
    void scheduleFlushLocked(uint64_t at);
    void forgetIfIdleLocked(uid_t uid, uint64_t now);

    const std::shared_ptr<Clock> clock_;
    mutable std::mutex mutex_;
    std::map<uid_t, Lane> lanes_;
    std::map<uid_t, Rate> rates_;
    DispatchQueue logQueue_;
    DispatchSourceTimer flushTimer_;
    uint64_t flushAt_ = UINT64_MAX;
};

}  // namespace qm
