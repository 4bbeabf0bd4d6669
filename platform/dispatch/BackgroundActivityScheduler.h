#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"

namespace qm {

// Runs an activity in the background, at an interval, on the global queue
// (or the queue given, so that a test can wait for its runs to be over).
// Each run is handed a completion handler that it must call: finished lets
// the next run come one interval later (when repeating), deferred asks for
// the same run again one interval later.
class BackgroundActivityScheduler {
  public:
    enum class Result { finished = 1, deferred = 2 };
    using CompletionHandler = std::function<void(Result)>;
    using Activity = std::function<void(CompletionHandler)>;

    explicit BackgroundActivityScheduler(std::string identifier,
                                         std::shared_ptr<Clock> clock = currentClock(),
                                         DispatchQueue queue = DispatchQueue::global());
    ~BackgroundActivityScheduler();  // invalidates
    BackgroundActivityScheduler(const BackgroundActivityScheduler&) = delete;
    BackgroundActivityScheduler& operator=(const BackgroundActivityScheduler&) = delete;

    const std::string& identifier() const;
    // Settings are read by schedule.
    void setRepeats(bool repeats);
    void setInterval(double seconds);
    void setTolerance(double seconds);
    void setQualityOfService(int qos);
    bool repeats() const;
    double interval() const;
    double tolerance() const;
    int qualityOfService() const;

    void schedule(Activity activity);
    // No run starts after it; a run in progress finishes.
    void invalidate();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace qm
