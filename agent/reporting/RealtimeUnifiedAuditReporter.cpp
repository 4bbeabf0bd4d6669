/*
 * Collects monitor events as display records and sends them to the link in one batch per timer
 * tick. add copies the event on the caller's thread and leaves the building of the record to the
 * queue; the timer calls sendEvents, which queues the draining, filtering and encoding there too.
 * The running flag gates add, while start and stop change it together with the timer under one
 * mutex.
 */
#include "agent/reporting/RealtimeUnifiedAuditReporter.h"

#include <cstdlib>
#include <typeinfo>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/reporting/QualifiedTypeName.h"

namespace qm {

namespace {

constexpr double kAuditTimerInterval = 1.0;
constexpr double kAuditTimerTolerance = 0.5;

}  // namespace

RealtimeUnifiedAuditReporter::RealtimeUnifiedAuditReporter(
    std::weak_ptr<RealtimeUnifiedAuditLink> communication, std::shared_ptr<Clock> clock, LogSink log)
    : communication_(std::move(communication)), clock_(std::move(clock)), log_(std::move(log)) {}

// The timer's closure holds only a weak pointer, so the reporter can go while the timer is still
// scheduled; it has to be invalidated here or it would go on firing for nobody.
RealtimeUnifiedAuditReporter::~RealtimeUnifiedAuditReporter() {
    std::lock_guard lock(stateMutex_);
    if (timer_) timer_->invalidate();
}

void RealtimeUnifiedAuditReporter::start() {
    // The flag and the timer change together: a stop on the main thread that overtook this start
    // between the two would leave a timer running behind a stopped audit.
    std::lock_guard lock(stateMutex_);
    // The exchange sets the flag and tells whether it was already set, so a second start makes no
    // second timer.
    if (isRunning_.exchange(true)) return;
    if (timer_ && timer_->isValid())
        log_(OSLogType::error,
             "Realtime Unified Audit Reporter: Internal error. Timer is still valid before starting.");
    RunLoopTimer timer(
        kAuditTimerInterval, true,
        [weakSelf = weak_from_this()](const RunLoopTimer&) {
            if (const auto self = weakSelf.lock()) self->sendEvents();
        },
        clock_);
    timer.setTolerance(kAuditTimerTolerance);
    timer.addToMainRunLoop();
    timer_ = timer;
    log_(OSLogType::info, "Realtime Unified Audit Reporter: Started.");
}

void RealtimeUnifiedAuditReporter::stop() {
    std::lock_guard lock(stateMutex_);
    if (!isRunning_.load()) return;
    // A call from another thread is logged as an error but still carried out.
    if (!isMainThread())
        log_(OSLogType::error,
             "Realtime Unified Audit Reporter: Internal error. Stop should be called only from main thread.");
    isRunning_.store(false);
    if (timer_) timer_->invalidate();
    eventsToReport_.removeAll();
    log_(OSLogType::info, "Realtime Unified Audit Reporter: Stopped.");
}

void RealtimeUnifiedAuditReporter::add(const QMEventInfo& event) {
    if (!isRunning_.load()) return;
    // A copy of the event, or the name of a type no record is built from:
    // the monitor's thread does no more than queue it.
    using Copy = std::variant<std::string, QMProcessEvent, QMFileEvent, QMNetworkConnectionEvent>;
    Copy copy;
    // The casts copy the whole derived event: the reference is not kept beyond this call, and the
    // queued work runs later.
    if (const auto* process = dynamic_cast<const QMProcessEvent*>(&event)) {
        copy = *process;
    } else if (const auto* file = dynamic_cast<const QMFileEvent*>(&event)) {
        copy = *file;
    } else if (const auto* connection = dynamic_cast<const QMNetworkConnectionEvent*>(&event)) {
        copy = *connection;
    } else {
        copy = qualifiedTypeName(typeid(event));
    }
    // The strong pointer keeps the reporter alive until the queued work has run.
    sendingSyncQueue_.async([self = shared_from_this(), copy = std::move(copy)] {
        std::visit(
            [&](const auto& collected) {
                if constexpr (std::is_same_v<std::decay_t<decltype(collected)>, std::string>) {
                    self->log_(OSLogType::debug,
                               "Realtime Unified Audit Reporter: Unknown event added of type: " + collected);
                } else {
                    self->eventsToReport_.append(RealtimeUnifiedAuditEventInfo(collected));
                }
            },
            copy);
    });
}

void RealtimeUnifiedAuditReporter::sendEvents() {
    sendingSyncQueue_.async([self = shared_from_this()] {
        // Taking the records empties the set before anything is sent, so a batch that cannot be
        // encoded, or has no link to go to, is lost and not retried.
        const auto records = self->eventsToReport_.getAllAndRemove();
        const auto communication = self->communication_.lock();
        // Without a link the default audience lets every record through, which does not matter
        // because the text is then dropped below.
        const auto audience = communication ? communication->audience() : RealtimeAuditAudience{};
        std::string data;
        try {
            auto array = nlohmann::ordered_json::array();
            for (const auto& record : records) {
                // A standard user's application sees his own executions only.
                if (!audience.everyUser && (!audience.user || record.username != *audience.user)) continue;
                array.push_back(record.toJSON());
            }
            // Text that is not UTF-8 goes as U+FFFD rather than failing the second's batch.
            data = array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        } catch (const nlohmann::json::exception&) {
            self->log_(OSLogType::error,
                       "Realtime Unified Audit Reporter: Internal error. Unable to encode request.");
            return;
        }
        if (communication) communication->realtimeUnifiedAuditReceived(data);
    });
}

}  // namespace qm
