/*
 * Keeps one window per uid in a map, opened by that uid's first line, and counts for each kind the
 * lines written and those left out. Logging and flushing take the mutex; the helpers they call
 * expect it held. No timer closes a window: its summary waits for a later log or flush call.
 */
#include "platform/root/PeerLogLimiter.h"

#include <time.h>

namespace qm {

std::chrono::nanoseconds PeerLogLimiter::monotonicNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

PeerLogLimiter::PeerLogLimiter(std::string summaryPrefix, Write write, Now now, Bounds bounds)
    : summaryPrefix_(std::move(summaryPrefix)),
      write_(std::move(write)),
      now_(std::move(now)),
      bounds_(bounds) {}

void PeerLogLimiter::log(uid_t peer, const std::string& line, Kind kind) {
    log(peer, kind, [&] { write_(line); });
}

void PeerLogLimiter::log(uid_t peer, Kind kind, const std::function<void()>& write) {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    // Ended windows must go before the lookup, or try_emplace would find the peer's old, full
    // window and go on counting into it.
    flushEndedLocked(now);
    Window& window = windows_.try_emplace(peer, Window{now}).first->second;
    const auto index = static_cast<std::size_t>(kind);
    if (window.written[index] < bounds_.linesPerWindow) {
        ++window.written[index];
        write();
    } else {
        ++window.leftOut[index];
    }
}

std::optional<std::chrono::nanoseconds> PeerLogLimiter::flushEnded() {
    std::lock_guard lock(mutex_);
    return flushEndedLocked(now_());
}

std::optional<std::chrono::nanoseconds> PeerLogLimiter::flushEndedLocked(std::chrono::nanoseconds now) {
    std::optional<std::chrono::nanoseconds> next;
    for (auto entry = windows_.begin(); entry != windows_.end();) {
        const auto& [peer, window] = *entry;
        const auto end = window.start + bounds_.window;
        if (now < end) {
            // A window that left nothing out has no summary to wait for, so it sets no due time.
            if (window.leftSomethingOut() && (!next || end < *next)) next = end;
            ++entry;
            continue;
        }
        // The end itself counts as ended: a 10 s window begun at 1000 s is summed up at 1010 s.
        // The summary comes before the erase, which leaves peer and window dangling.
        writeSummary(peer, window);
        entry = windows_.erase(entry);
    }
    return next;
}

void PeerLogLimiter::flushAll() {
    std::lock_guard lock(mutex_);
    for (const auto& [peer, window] : windows_) writeSummary(peer, window);
    windows_.clear();
}

void PeerLogLimiter::writeSummary(uid_t peer, const Window& window) {
    const auto summary = [&](Kind kind, const char* what) {
        const std::size_t leftOut = window.leftOut[static_cast<std::size_t>(kind)];
        if (leftOut == 0) return;
        write_(summaryPrefix_ + std::to_string(leftOut) + " more " + what + " from uid " +
               std::to_string(peer) + " in the last " + std::to_string(bounds_.window.count()) + " s");
    };
    summary(Kind::refusal, "refusals");
    summary(Kind::line, "lines");
    summary(Kind::output, "job lines");
}

}  // namespace qm
