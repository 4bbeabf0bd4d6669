/*
 * Sends the agent's check-ins and splits each answer into delegate calls. A timer tick on the main
 * run loop goes through sendCheckin to sendingSyncQueue_, where it is skipped if a check-in is in
 * progress, and then to the global queue, where performCheckin sends the request and handle
 * compares the answer with the cached one. The cached answer is replaced only after the process
 * steps have compared against it. A changed interval goes back to the main queue to re-arm the
 * timer. The initial check-in takes the same handling path on its caller's thread.
 */
#include "agent/sync/CheckinReporter.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "shared/foundation/OSHelper.h"

namespace qm {

namespace {

constexpr double kTimerTolerance = 1.0;

// A number of seconds as the log lines write it: the shortest text that
// reads back as the same value, with ".0" for a whole number ("30.0").
std::string secondsText(double seconds) {
    // The shortest text that reads back as the same double has at most 24 characters, so the
    // conversion cannot run out of room and result.ec is not looked at.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds);
    std::string text(buffer, result.ptr);
    // 45 is converted to "45" and becomes "45.0". A value such as 1e+30 has an e, and inf and nan
    // have an n, so these stay as they are.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

CheckinReporter::CheckinReporter(std::shared_ptr<QMNetworkRequest> network,
                                 std::shared_ptr<SessionStorage> session, std::shared_ptr<Clock> clock,
                                 LogSink log)
    : qmNetworkRequest_(std::move(network)),
      session_(std::move(session)),
      clock_(std::move(clock)),
      log_(std::move(log)) {}

// Does not go through stopCheckinTimer, which aborts off the main thread: a block queued by
// sendCheckin may hold the last reference, and the reporter then ends on a queue's thread.
CheckinReporter::~CheckinReporter() {
    std::lock_guard lock(timerMutex_);
    if (timer_) timer_->invalidate();
    if (rapidTimer_) rapidTimer_->invalidate();
}

void CheckinReporter::setDelegate(std::weak_ptr<CheckinReporterDelegate> delegate) {
    std::lock_guard lock(delegateMutex_);
    delegate_ = std::move(delegate);
}

// Gives a strong reference, so the owner stays alive while the caller uses it. The mutex is
// released on return, which leaves the owner free to call setDelegate from within a callback.
std::shared_ptr<CheckinReporterDelegate> CheckinReporter::delegate() const {
    std::lock_guard lock(delegateMutex_);
    return delegate_.lock();
}

void CheckinReporter::stopCheckinTimer() {
    if (!isMainThread()) {
        std::fprintf(stderr, "Checkin Reporter: stopCheckinTimer must run on the main queue\n");
        std::abort();
    }
    // The flag goes down before the timers, so performCheckin already drops an answer that arrives
    // during the rest of this method. An answer that has passed that check is still handled to the
    // end.
    isReportingStarted_.store(false);
    std::lock_guard lock(timerMutex_);
    for (auto* timer : {&timer_, &rapidTimer_}) {
        if (*timer) (*timer)->invalidate();
        timer->reset();
    }
}

std::optional<double> CheckinReporter::refreshIntervalOf(const QMCheckin& response) {
    const int64_t seconds = response.policyRefreshIntervalSeconds;
    // A timer restart and the handling of the next answer both judge the same cached answer; the
    // exchange makes the second look find its own value, so one bad answer gives one line. For 0,
    // 0, -5, 30, 0 the line is written at the first 0, at -5 and at the last 0.
    const int64_t previous = lastIntervalSeen_.exchange(seconds);
    if (seconds > 0) return static_cast<double>(seconds);
    // An interval of zero or less would check in back to back. A server that
    // keeps sending it would fill the log with one line per answer.
    if (previous == seconds) return std::nullopt;
    log_(OSLogType::error, "Checkin Reporter: Invalid refresh interval of " +
                               std::to_string(response.policyRefreshIntervalSeconds) + " seconds. Keeping " +
                               secondsText(currentRefreshInterval_.wrappedValue()) + " seconds");
    return std::nullopt;
}

void CheckinReporter::restartCheckinTimer() {
    isReportingStarted_.store(true);
    // The cached answer is the latest one handled, so a restart has no delay of one answer: after
    // an answer of 45 the timer starts with 45 at once. An interval that is not positive leaves
    // the current one in use.
    if (const auto cached = cachedCheckinResponse_.wrappedValue()) {
        if (const auto interval = refreshIntervalOf(*cached))
            currentRefreshInterval_.setWrappedValue(*interval);
    } else {
        log_(OSLogType::error, "Checkin Reporter: Could not get checkin response. Use default value of " +
                                   secondsText(currentRefreshInterval_.wrappedValue()) + " seconds");
    }
    scheduleCheckinTimer(false, currentRefreshInterval_.wrappedValue());
}

void CheckinReporter::scheduleCheckinTimer(bool isRapidCheckin, double interval) {
    log_(OSLogType::info, "Checkin Reporter: Scheduling Checkin timer for " + secondsText(interval) +
                              " seconds. Is rapid checkin " + (isRapidCheckin ? "true" : "false"));
    // The log sink is called below with timerMutex_ held, so it must not call a method of the
    // reporter that takes this mutex.
    std::lock_guard lock(timerMutex_);
    auto& slot = isRapidCheckin ? rapidTimer_ : timer_;
    if (slot && slot->isValid())
        log_(OSLogType::error, "Checkin Reporter: Internal error. Timer is still valid before starting.");
    // A reporter that no shared_ptr owns would give an empty weak pointer here, and its ticks
    // would do nothing without a word.
    RunLoopTimer timer(
        interval, true,
        [weakSelf = weak_from_this(), isRapidCheckin](const RunLoopTimer&) {
            if (const auto self = weakSelf.lock()) self->tick(isRapidCheckin);
        },
        clock_);
    timer.setTolerance(kTimerTolerance);
    timer.addToMainRunLoop();
    slot = timer;
}

bool CheckinReporter::isRapidCheckinRunning() const {
    std::lock_guard lock(timerMutex_);
    return rapidTimer_ && rapidTimer_->isValid();
}

void CheckinReporter::startRapidCheckin() {
    {
        std::lock_guard lock(timerMutex_);
        // Before the first check-in was answered, or once the agent stopped,
        // a timer of its own would check in for an agent that does not.
        if (!isReportingStarted_.load() || !timer_ || !timer_->isValid()) {
            log_(OSLogType::info,
                 "Checkin Reporter: Periodic reporting is not running. Rapid checkin skipped");
            return;
        }
        // Asking again must not buy another five minutes each time.
        if (rapidTimer_ && rapidTimer_->isValid()) {
            log_(OSLogType::debug, "Checkin Reporter: Rapid checkin is already running");
            return;
        }
    }
    // The block above has released timerMutex_ because scheduleCheckinTimer locks it again, and
    // one thread must not lock a std::mutex twice. No stop can slip in between the two locks as
    // long as this method is called on the main queue, where the stop runs too.
    scheduleCheckinTimer(true, kRapidCheckinInterval);
}

void CheckinReporter::tick(bool isRapidCheckin) {
    if (isRapidCheckin) {
        // The count goes back to zero only here: a rapid mode ended early
        // leaves it, and the next one goes on from it.
        if (++rapidCheckinTickCount_ >= kRapidCheckinTicks) {
            rapidCheckinTickCount_ = 0;
            // The normal timer ran all along and keeps its time.
            std::lock_guard lock(timerMutex_);
            if (rapidTimer_) rapidTimer_->invalidate();
            rapidTimer_.reset();
            return;
        }
    }
    sendCheckin();
}

void CheckinReporter::sendCheckin() {
    // The test and the setting of the flag are two steps, so two ticks are kept apart only because
    // both steps run in one block of this queue. The blocks hold the reporter strongly, so it
    // lives until a request under way has been dealt with.
    sendingSyncQueue_.async([self = shared_from_this()] {
        if (self->isCheckinInProgress_.load()) {
            self->log_(OSLogType::debug, "Checkin Reporter: Status report is in progress. Skipping...");
            return;
        }
        self->isCheckinInProgress_.store(true);
        // The request blocks its thread until it is answered. On the global queue it leaves
        // sendingSyncQueue_ free to skip the ticks that come meanwhile.
        DispatchQueue::global().async([self] {
            self->performCheckin();
            self->sendingSyncQueue_.async([self] { self->isCheckinInProgress_.store(false); });
        });
    });
}

QMCheckin CheckinReporter::sendRequest() {
    // Read once, so that the computer id and the auth key sent together belong to the same
    // registration.
    const auto registration = session_->computerRegisterInfo();
    return qmNetworkRequest_->sendCheckinRequest(
        session_->customApiServer().value_or(session_->apiServer()), registration.computerId,
        OSHelper::getComputerHostname(), session_->os(), session_->cpu(), session_->qmVersion(),
        registration.authKey, OSHelper::getIPAddresses(), session_->modelIdentifier());
}

void CheckinReporter::performCheckin() {
    QMCheckin response;
    try {
        response = sendRequest();
    } catch (const std::exception& error) {
        log_(OSLogType::error,
             std::string("Checkin Reporter: Error sending checkin request. ") + error.what());
        // The cached answer and the timer stay as they are, so the next tick simply tries again.
        // The owner hears of a failure even after a stop, since the flag below is looked at for
        // answers only.
        if (const auto owner = delegate()) owner->checkinFailed();
        return;
    }
    // Looked at after the request, because the stop may come while sendRequest waits.
    if (!isReportingStarted_.load()) {
        log_(OSLogType::info, "Checkin Reporter: Reporting stopped, ignoring checkin response");
        return;
    }
    handle(response, false);
}

bool CheckinReporter::sendInitialCheckin() {
    log_(OSLogType::debug, "Checkin Reporter: Sending initial checkin...");
    QMCheckin response;
    try {
        response = sendRequest();
    } catch (const std::exception& error) {
        log_(OSLogType::error,
             std::string("Checkin Reporter: Error sending initial checkin. ") + error.what());
        // The caller learns of the failure from the return value alone; checkinFailed is kept for
        // periodic check-ins.
        return false;
    }
    // Stored before handle, so that the owner finds the organization in the session during its
    // callbacks. Periodic answers do not change it.
    session_->setOrganizationId(response.organizationId);
    handle(response, true);
    return true;
}

void CheckinReporter::handle(const QMCheckin& response, bool isInitialCheckin) {
    const auto cached = cachedCheckinResponse_.wrappedValue();
    // The interval comes from the answer before this one, so a new one takes effect one answer late.
    updateRefreshInterval();
    if (const auto owner = delegate())
        owner->updateApiServers(response.apiServers.value_or(std::vector<QMApiServer>{}));
    // A missing list withdraws nothing, here and for the options below. It does replace the cached
    // one, so a list that is sent, left out and sent again is reported twice.
    if (response.products && !(cached && cached->products == response.products)) {
        if (const auto owner = delegate()) owner->updateProducts(*response.products);
    }
    if (response.options && !(cached && cached->options == response.options)) {
        if (const auto owner = delegate()) owner->updateOptions(*response.options);
    }
    processMaintenanceModes(response);
    processExclusions(response.exclusions);
    processPolicyVersions(response.policyVersion, response.storagePolicyVersion, response.nacPolicyVersion,
                          isInitialCheckin);
    processUploadBaseline(response.uploadBaseline);
    processShouldRestart(response.shouldRestart);
    processServiceActions(response.serviceActionObjects);
    // This must follow the process steps: they read the cache themselves, and with the new answer
    // in it they would find nothing changed. It precedes checkinReceived, so an owner that asks
    // for the cached answer there gets this one.
    if (!cached || *cached != response) cachedCheckinResponse_.setWrappedValue(response);
    if (const auto owner = delegate()) owner->checkinReceived(response);
}

void CheckinReporter::updateRefreshInterval() {
    const auto cached = cachedCheckinResponse_.wrappedValue();
    if (!cached) return;
    // Every answer's interval is looked at, the unchanged ones too, so that a
    // return to an invalid one after a valid one is noticed.
    const auto interval = refreshIntervalOf(*cached);
    // Both sides come from whole seconds converted in the same way, so the exact comparison holds:
    // an answer of 30 equals the default of 30.0 and leaves the timer alone.
    if (!interval || *interval == currentRefreshInterval_.wrappedValue()) return;
    currentRefreshInterval_.setWrappedValue(*interval);
    // Periodic answers are handled on the global queue, where stopCheckinTimer would abort the
    // process.
    DispatchQueue::main().async([weakSelf = weak_from_this()] {
        if (const auto self = weakSelf.lock()) {
            self->stopCheckinTimer();
            self->restartCheckinTimer();
        }
    });
}

void CheckinReporter::processMaintenanceModes(const QMCheckin& response) {
    // A missing field leaves cachedMaintenanceModeCollection_ untouched, so a collection equal to
    // it is not reported again when it comes back later.
    if (!response.maintenanceModes) {
        log_(OSLogType::debug, "Checkin Reporter: No maintenance modes available.");
        return;
    }
    std::vector<MaintenanceMode> modes;
    modes.reserve(response.maintenanceModes->size());
    for (const auto& mode : *response.maintenanceModes) modes.emplace_back(mode);
    auto collection = std::make_unique<MaintenanceModeCollection>(std::move(modes), clock_->now());
    if (cachedMaintenanceModeCollection_ && *cachedMaintenanceModeCollection_ == *collection) return;
    // Has to be built before the move below, which leaves collection empty.
    auto handedOver =
        std::make_shared<MaintenanceModeCollection>(collection->maintenanceModes, collection->flags);
    cachedMaintenanceModeCollection_ = std::move(collection);
    if (const auto owner = delegate()) owner->updateMaintenanceModes(std::move(handedOver));
}

void CheckinReporter::processExclusions(const std::optional<std::vector<QMExclusion>>& exclusions) {
    const auto cached = cachedCheckinResponse_.wrappedValue();
    if (!exclusions) {
        // An empty list held nothing: there is nothing to withdraw.
        if (!cached || !cached->exclusions || cached->exclusions->empty()) return;
        if (const auto owner = delegate()) owner->updateExclusions({});
        return;
    }
    if (cached && cached->exclusions && *cached->exclusions == *exclusions) return;
    std::map<std::string, std::vector<QMExclusion>> byPath;
    // Appending keeps the answer's order within a path. An empty list leaves the map empty, so an
    // empty list after a filled one reaches the owner as the same call as a withdrawal.
    for (const auto& exclusion : *exclusions) byPath[exclusion.path()].push_back(exclusion);
    if (const auto owner = delegate()) owner->updateExclusions(byPath);
}

void CheckinReporter::processPolicyVersions(int64_t policyVersion, int64_t storagePolicyVersion,
                                            int64_t nacPolicyVersion, bool isInitialCheckin) {
    const auto owner = delegate();
    if (!owner) return;
    using Kind = SessionStorage::PolicyKind;
    // An update still bringing in the version it was started for is not started again.
    if (policyVersion != session_->announcedPolicyVersion(Kind::application)) {
        owner->applicationPolicyVersionUpdated(policyVersion);
    } else if (isInitialCheckin) {
        owner->updateApplicationFilesAndVersions();
    }
    if (storagePolicyVersion != session_->announcedPolicyVersion(Kind::storage))
        owner->storagePolicyVersionUpdated(storagePolicyVersion);
    if (nacPolicyVersion != session_->announcedPolicyVersion(Kind::network)) {
        owner->networkPolicyVersionUpdated(nacPolicyVersion);
    } else if (isInitialCheckin) {
        owner->updateServiceTags();
    }
}

void CheckinReporter::processUploadBaseline(std::optional<bool> uploadBaseline) {
    const auto cached = cachedCheckinResponse_.wrappedValue();
    const std::optional<bool> previous = cached ? cached->uploadBaseline : std::nullopt;
    // None and false count as different values: going from true to none, or from none to false,
    // stops the scan. With nothing cached the previous value is none, so a first answer without
    // the field does nothing.
    if (previous == uploadBaseline) return;
    const auto owner = delegate();
    if (!owner) return;
    if (uploadBaseline == true) {
        owner->startBaselineScan();
    } else {
        owner->stopBaselineScan();
    }
}

void CheckinReporter::processShouldRestart(bool shouldRestart) {
    const auto cached = cachedCheckinResponse_.wrappedValue();
    // Acts on the change to true only, and no cached answer counts as false. For true, true,
    // false, true the owner is asked at the first and at the last.
    if ((cached && cached->shouldRestart == shouldRestart) || !shouldRestart) return;
    log_(OSLogType::info, "Agent: Restarting Agent by Portal request...");
    if (const auto owner = delegate()) owner->stopAgent(true);
}

void CheckinReporter::processServiceActions(const std::optional<std::vector<QMServiceAction>>& actions) {
    if (!actions || actions->empty()) return;
    const auto cached = cachedCheckinResponse_.wrappedValue();
    // An answer without actions replaces the cached list, so the same actions sent again after it
    // are handed over again.
    if (cached && cached->serviceActionObjects == actions) return;
    if (const auto owner = delegate()) owner->handleServiceActions(*actions);
}

}  // namespace qm
