#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include "platform/dispatch/Clock.h"

namespace qm {

// The main thread is the process's first thread; the main queue's blocks and
// main-run-loop timers run only there.
bool isMainThread();

// Runs the main queue for good: a program's main calls it last.
[[noreturn]] void runMainLoop();

// Test helpers, for the main thread only. runMainLoopUntil runs main-queue
// blocks until `done` holds or `realTimeBound` passes (a safety bound in real
// time, whatever the clock) and returns whether it holds. drainMainQueue runs
// the blocks queued now and whatever they queue, and returns how many ran.
bool runMainLoopUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds realTimeBound = std::chrono::seconds(10));
size_t drainMainQueue();

// For a program whose main thread runs a window system's event loop rather
// than runMainLoop: `wakeUp` is called, on whatever thread queued it, after
// every block queued on the main queue (main-run-loop timers included), and
// the loop answers by calling drainMainQueue on the main thread. It must be
// quick and must not run the block itself. An empty function removes the
// hook; once this returns, the previous hook is no longer called. Blocks run
// nested when a block runs a loop of its own (a modal window).
void setMainQueueWakeUp(std::function<void()> wakeUp);

// A timer of the main run loop. It fires on the main thread, first one
// interval after it is added, then every interval when it repeats; a one-shot
// timer invalidates itself after firing. While valid and added, the run loop
// keeps it alive. invalidate belongs on the main thread; no firing happens
// after it. Copies share the timer.
class RunLoopTimer {
  public:
    using Action = std::function<void(const RunLoopTimer&)>;

    RunLoopTimer(double intervalSeconds, bool repeats, Action action,
                 std::shared_ptr<Clock> clock = currentClock());

    double timeInterval() const;
    bool repeats() const;
    double tolerance() const;
    void setTolerance(double seconds) const;

    // Schedules the timer on the main run loop (in all modes); once only.
    void addToMainRunLoop() const;
    void invalidate() const;
    bool isValid() const;

    friend bool operator==(const RunLoopTimer& a, const RunLoopTimer& b) { return a.state_ == b.state_; }

  private:
    struct State;
    explicit RunLoopTimer(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace qm
