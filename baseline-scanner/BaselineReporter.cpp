/*
 * Queues the records the scan finds and uploads them in groups from a thread of its own, repeating
 * a group until it is accepted. The scan's callbacks fill the queue under mutex_ and wake the
 * sender, which takes a group, sends it and then tells the delegate. Excluded paths and the
 * delegate are best set before start. The end marker travels through the same queue, and its
 * upload is what reports the scan as completed.
 */
#include "baseline-scanner/BaselineReporter.h"

#include <sstream>

#include "platform/dispatch/DispatchSemaphore.h"
#include "shared/base/Logger.h"
#include "shared/models/QMEvent.h"

namespace qm::scanner {

namespace {

// {"a", "b"} becomes ["a", "b"] and an empty list becomes []. Quotes inside a text are not
// escaped, so this is for log lines only.
std::string describeList(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? ", \"" : "\"") + texts[i] + "\"";
    return out + "]";
}

}  // namespace

BaselineReporter::Collaborators BaselineReporter::Collaborators::system() {
    Collaborators collaborators;
    collaborators.networkRequest = std::make_shared<QMNetworkRequest>();
    collaborators.session = SessionStorage::shared();
    collaborators.sleep = [](std::chrono::nanoseconds duration) {
        // Nobody can signal this temporary semaphore, so the wait lasts until its timeout.
        DispatchSemaphore().wait(DispatchTime::now() + duration);
    };
    collaborators.scan = BaselineScan::Collaborators::system();
    return collaborators;
}

std::shared_ptr<BaselineReporter> BaselineReporter::create(std::shared_ptr<PolicyDB> dbStorage,
                                                           std::shared_ptr<PolicyManager> policyManager,
                                                           Collaborators collaborators) {
    std::shared_ptr<BaselineReporter> reporter(
        new BaselineReporter(std::move(dbStorage), std::move(policyManager), std::move(collaborators)));
    // Done here and not in the constructor, because the reporter needs an owning shared_ptr before
    // it can be handed out as a delegate.
    reporter->baselineScan_->setDelegate(reporter);
    return reporter;
}

BaselineReporter::BaselineReporter(std::shared_ptr<PolicyDB> dbStorage,
                                   std::shared_ptr<PolicyManager> policyManager, Collaborators collaborators)
    : collaborators_(std::move(collaborators)),
      dbStorage_(std::move(dbStorage)),
      baselineScan_(std::make_unique<BaselineScan>(std::move(policyManager), collaborators_.scan)) {}

BaselineReporter::~BaselineReporter() {
    {
        // Set under the lock, so a sender about to wait in nextGroup cannot miss it.
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    baselineScan_->waitUntilFinished();
    std::lock_guard lock(threadMutex_);
    if (sender_.joinable()) {
        if (sender_.get_id() == std::this_thread::get_id())
            sender_.detach();
        else
            sender_.join();
    }
}

void BaselineReporter::setDelegate(std::weak_ptr<BaselineReporterDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

// The returned pointer keeps the delegate alive during the caller's use of it; it is null once the
// delegate is gone, so callers test it.
std::shared_ptr<BaselineReporterDelegate> BaselineReporter::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

// A failed request is only logged: the scan keeps the exclusions it had and can still be started.
void BaselineReporter::fetchExcludedPaths() {
    const auto& session = *collaborators_.session;
    const auto registration = session.computerRegisterInfo.wrappedValue();
    try {
        const auto paths = collaborators_.networkRequest->sendGetBaselineScanExcludedPaths(
            session.apiServer.wrappedValue(), registration.computerId, registration.authKey);
        baselineScan_->setExcludedPaths(paths);
        Logger::shared()->info("Baseline Reporter: Excluded paths for baseline scanner: " +
                               describeList(paths));
    } catch (const std::exception& error) {
        Logger::shared()->error(
            std::string("Baseline Reporter: Failed to get excluded paths for baseline scanner: ") +
            error.what());
    }
}

void BaselineReporter::start() {
    Logger::shared()->info("Baseline Reporter: Starting Baseline Scan...");
    {
        std::lock_guard lock(mutex_);
        // Cleared before startScan, since records may arrive as soon as the scan runs and would
        // otherwise be wiped.
        isScanCompleted_ = false;
        baselineFilesToReport_.clear();
    }
    baselineScan_->startScan();
    std::lock_guard lock(threadMutex_);
    if (sender_.joinable()) return;
    // The destructor joins the thread, so the reporter outlives it.
    sender_ = std::thread([this] { sendPasses(); });
}

void BaselineReporter::waitUntilFinished() {
    std::lock_guard lock(threadMutex_);
    // A call from the sender itself returns at once, as a thread cannot join itself.
    if (sender_.joinable() && sender_.get_id() != std::this_thread::get_id()) sender_.join();
}

void BaselineReporter::baselineFilesFound(std::vector<BaselineRecord> records) {
    {
        std::lock_guard lock(mutex_);
        for (auto& record : records) baselineFilesToReport_.push_back(std::move(record));
    }
    changed_.notify_all();
}

void BaselineReporter::baselineScanFinished() {
    {
        // The marker goes in before the flag, under one lock: a pass that
        // sees the flag has the marker in front of it or already sent.
        std::lock_guard lock(mutex_);
        baselineFilesToReport_.push_back(BaselineRecord::endMarker());
        isScanCompleted_ = true;
    }
    changed_.notify_all();
}

// Waits for records, the end of the scan or the destructor, and does not wait for a group to fill:
// a single queued record goes out alone. Taking from the front keeps the order, so the marker
// follows what was queued before it. An empty group means the reporter is ending or everything has
// been sent.
std::vector<BaselineRecord> BaselineReporter::nextGroup() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return ending_ || isScanCompleted_ || !baselineFilesToReport_.empty(); });
    std::vector<BaselineRecord> group;
    if (ending_) return group;
    const std::size_t count = std::min(groupSize, baselineFilesToReport_.size());
    group.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        group.push_back(std::move(baselineFilesToReport_.front()));
        baselineFilesToReport_.pop_front();
    }
    return group;
}

void BaselineReporter::sendPasses() {
    for (;;) {
        std::vector<BaselineRecord> group = nextGroup();
        passes_.fetch_add(1);
        if (group.empty()) return;
        uploadUntilAccepted(group);
        {
            std::lock_guard lock(mutex_);
            if (ending_) return;
        }
    }
}

// There is no limit on attempts; only success or the destructor ends the loop, and in the second
// case the delegate hears nothing about the group.
void BaselineReporter::uploadUntilAccepted(const std::vector<BaselineRecord>& group) {
    while (!uploadBatch(group)) {
        // Told before the pause, so the delegate can choose another server; uploadBatch reads the
        // address anew on each attempt.
        if (const auto reporterDelegate = delegate()) reporterDelegate->apiServerFailed();
        collaborators_.sleep(retryPause);
        std::lock_guard lock(mutex_);
        if (ending_) return;
    }
    const auto reporterDelegate = delegate();
    // Comes before baselineScanCompleted, so the delegate has the last records when it learns that
    // the scan is over.
    if (reporterDelegate) reporterDelegate->filesReported(group);
    if (!group.empty() && group.back().isEndMarker()) {
        Logger::shared()->debug(
            "Baseline Reporter: Baseline Complete API message has been sent succesfully.");
        if (reporterDelegate) reporterDelegate->baselineScanCompleted();
    }
}

// Turns any exception from the request into false, which is what makes the caller try again.
// Without a policy database the maintenance id is empty.
bool BaselineReporter::uploadBatch(const std::vector<BaselineRecord>& group) {
    const std::string maintenanceId = dbStorage_ ? dbStorage_->applicationMaintenanceId() : std::string();
    const auto& session = *collaborators_.session;
    std::vector<QMEvent> events;
    events.reserve(group.size());
    for (const auto& record : group) events.emplace_back(record.event, maintenanceId, session.hostname);
    const auto registration = session.computerRegisterInfo.wrappedValue();
    try {
        collaborators_.networkRequest->sendQMEventInfoRequest(session.apiServer.wrappedValue(),
                                                              registration.computerId, session.hostname,
                                                              registration.authKey, events);
        return true;
    } catch (const std::exception& error) {
        Logger::shared()->error(std::string("Baseline Reporter: Error sending Quillmark Baseline Events. ") +
                                error.what());
        return false;
    }
}

}  // namespace qm::scanner
