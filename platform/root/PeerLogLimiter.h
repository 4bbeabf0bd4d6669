#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace qm {

// Holds the lines one peer can make a root service write to a bounded rate,
// so that no user can fill root's logs by asking again and again. Peers are
// told apart by the kernel's uid alone: every process a user starts is his,
// so a user's processes share one allowance. A peer's refusals (and failed
// handshakes), the ordinary lines his requests cause (what was done for
// him) and what his own processes write into the log (a job's output) have
// an allowance each, so that a flood of one kind never withholds the others.
// The first lines of each kind in a peer's window are written as they come;
// the rest are counted, and once the window has ended one line per kind says
// how many were left out:
// "<prefix><N> more refusals from uid <U> in the last <S> s",
// "<prefix><N> more lines from uid <U> in the last <S> s" and
// "<prefix><N> more job lines from uid <U> in the last <S> s".
//
// Safe to call from any thread; the lines are written under the limiter's
// lock, so a summary never overtakes the lines it sums up.
class PeerLogLimiter {
  public:
    // Monotonic time.
    using Now = std::function<std::chrono::nanoseconds()>;
    using Write = std::function<void(const std::string& line)>;

    enum class Kind { refusal, line, output };

    struct Bounds {
        // Lines written as they come in one window of a peer.
        std::size_t linesPerWindow;
        std::chrono::seconds window;
    };
    // Twenty lines in ten seconds show every refusal of a program's burst of
    // requests; a peer that goes on asking then costs two lines a second and
    // a summary every ten, a few hundred bytes where it wrote megabytes.
    static constexpr Bounds kDefaultBounds{20, std::chrono::seconds(10)};

    // CLOCK_MONOTONIC.
    static std::chrono::nanoseconds monotonicNow();

    PeerLogLimiter(std::string summaryPrefix, Write write, Now now = monotonicNow,
                   Bounds bounds = kDefaultBounds);

    // Writes the line, or counts it when the peer's window has no room left
    // for its kind; windows that have ended have their summaries written
    // first.
    void log(uid_t peer, const std::string& line, Kind kind = Kind::refusal);
    // The same, with `write` writing the line (under the limiter's lock) in
    // place of the limiter's writer: for a line the caller writes at a level
    // of its own. `write` must not log through this limiter.
    void log(uid_t peer, Kind kind, const std::function<void()>& write);

    // Writes the summary of every window that has ended and forgets those
    // windows. Returns when the next window that holds left-out lines ends,
    // the moment its summary is due; none when no line waits to be summed up.
    std::optional<std::chrono::nanoseconds> flushEnded();

    // Writes the summary of every window that left lines out, ended or not,
    // as a service about to stop does so that no count is lost.
    void flushAll();

  private:
    struct Window {
        std::chrono::nanoseconds start;
        // By Kind.
        std::size_t written[3] = {0, 0, 0};
        std::size_t leftOut[3] = {0, 0, 0};
        bool leftSomethingOut() const { return leftOut[0] > 0 || leftOut[1] > 0 || leftOut[2] > 0; }
    };

    // Called with mutex_ held.
    std::optional<std::chrono::nanoseconds> flushEndedLocked(std::chrono::nanoseconds now);
    void writeSummary(uid_t peer, const Window& window);

    const std::string summaryPrefix_;
    const Write write_;
    const Now now_;
    const Bounds bounds_;
    std::mutex mutex_;
    std::map<uid_t, Window> windows_;
};

}  // namespace qm
