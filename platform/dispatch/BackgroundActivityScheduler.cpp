/*
 * Runs an activity on a queue through one timer, which is set again only when the activity reports
 * its result. Scheduling stores the activity and arms the timer; the timer's handler calls run,
 * which hands the activity a completion handler, and that handler arms the next run. The settings,
 * the activity and the timer live in a shared State under one mutex, so a late timer event or
 * completion can find out that the scheduler is gone. Invalidation is final: scheduling afterwards
 * does nothing.
 */
#include "platform/dispatch/BackgroundActivityScheduler.h"

#include <mutex>
#include <optional>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchSourceTimer.h"

namespace qm {

struct BackgroundActivityScheduler::State : std::enable_shared_from_this<State> {
    State(std::string identifier, std::shared_ptr<Clock> clock, DispatchQueue queue)
        : identifier(std::move(identifier)), clock(std::move(clock)), queue(std::move(queue)) {}

    // Arms the next run one interval after `base`: runs keep to the grid of
    // the first schedule, and a run that finished late is followed at once.
    void armLocked(DispatchTime base) {
        next = base + dispatchSeconds(interval);
        if (!source) {
            source.emplace(queue, clock);
            // State owns the timer and the timer owns this handler, so a strong pointer here would
            // form a cycle and neither would be freed.
            source->setEventHandler([weak = weak_from_this()] {
                if (auto state = weak.lock()) state->run();
            });
            source->schedule(next);
            source->resume();
        } else {
            source->schedule(next);
        }
    }

    void run() {
        Activity current;
        uint64_t run;
        {
            std::lock_guard lock(mutex);
            // An event already on its way when the scheduler is invalidated ends here.
            if (!valid || !activity) return;
            // The copy lets the activity run without the lock. It may call its completion handler
            // before returning, and that handler takes the same mutex.
            current = activity;
            run = ++runs;
        }
        current([weak = weak_from_this(), run](Result result) {
            auto state = weak.lock();
            if (!state) return;
            std::lock_guard lock(state->mutex);
            // A completion counts only while its run is the latest one, so a handler kept from run
            // 1 does nothing once run 2 has started.
            if (!state->valid || run != state->runs) return;
            // Counts from the planned time, not from now. With an interval of 60 s and a run
            // planned for 160 s, a completion at 170 s arms 220 s; one at 230 s also arms 220 s,
            // which is already past. A finished run that doesn't repeat arms nothing.
            if (result == Result::deferred || state->repeats) state->armLocked(state->next);
        });
    }

    const std::string identifier;
    const std::shared_ptr<Clock> clock;
    const DispatchQueue queue;
    std::mutex mutex;
    bool repeats = false;
    double interval = 0;
    double tolerance = 0;
    int qualityOfService = -1;
    bool valid = true;
    uint64_t runs = 0;
    // The planned time of the latest armed run, the base for the one after it.
    DispatchTime next;
    Activity activity;
    std::optional<DispatchSourceTimer> source;
};

BackgroundActivityScheduler::BackgroundActivityScheduler(std::string identifier, std::shared_ptr<Clock> clock,
                                                         DispatchQueue queue)
    : state_(std::make_shared<State>(std::move(identifier), std::move(clock), std::move(queue))) {}

BackgroundActivityScheduler::~BackgroundActivityScheduler() {
    invalidate();
}

const std::string& BackgroundActivityScheduler::identifier() const {
    return state_->identifier;
}

void BackgroundActivityScheduler::setRepeats(bool repeats) {
    std::lock_guard lock(state_->mutex);
    state_->repeats = repeats;
}
void BackgroundActivityScheduler::setInterval(double seconds) {
    std::lock_guard lock(state_->mutex);
    state_->interval = seconds;
}
void BackgroundActivityScheduler::setTolerance(double seconds) {
    std::lock_guard lock(state_->mutex);
    state_->tolerance = seconds;
}
void BackgroundActivityScheduler::setQualityOfService(int qos) {
    std::lock_guard lock(state_->mutex);
    state_->qualityOfService = qos;
}
bool BackgroundActivityScheduler::repeats() const {
    std::lock_guard lock(state_->mutex);
    return state_->repeats;
}
double BackgroundActivityScheduler::interval() const {
    std::lock_guard lock(state_->mutex);
    return state_->interval;
}
double BackgroundActivityScheduler::tolerance() const {
    std::lock_guard lock(state_->mutex);
    return state_->tolerance;
}
int BackgroundActivityScheduler::qualityOfService() const {
    std::lock_guard lock(state_->mutex);
    return state_->qualityOfService;
}

void BackgroundActivityScheduler::schedule(Activity activity) {
    std::lock_guard lock(state_->mutex);
    if (!state_->valid) return;
    state_->activity = std::move(activity);
    // The first run comes one interval from now, not at once. Scheduling again replaces the
    // activity and moves the existing timer.
    state_->armLocked(DispatchTime::now(*state_->clock));
}

void BackgroundActivityScheduler::invalidate() {
    // Both are moved out under the lock but cancelled and destroyed after it is released, so that
    // destructors of what the activity captured can call the scheduler without deadlock.
    std::optional<DispatchSourceTimer> source;
    Activity activity;
    {
        std::lock_guard lock(state_->mutex);
        state_->valid = false;
        source.swap(state_->source);
        activity = std::move(state_->activity);
    }
    if (source) source->cancel();
}

}  // namespace qm
