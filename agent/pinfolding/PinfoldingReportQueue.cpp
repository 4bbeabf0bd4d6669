#include "agent/pinfolding/PinfoldingReportQueue.h"

#include <utility>

namespace qm {

PinfoldingReportQueue::PinfoldingReportQueue(std::string label)
    : queue_(std::move(label), DispatchQueue::Kind::concurrent, QualityOfService::userInitiated) {}

void PinfoldingReportQueue::waitForReports() const {
    queue_.syncBarrier([] {});
}

bool PinfoldingReportQueue::push(std::function<void()> report) {
    std::lock_guard lock(lock_);
    queued_.push_back(std::move(report));
    return !std::exchange(isRunning_, true);
}

void PinfoldingReportQueue::start(std::shared_ptr<const void> owner) {
    queue_.async([this, owner = std::move(owner)] { runQueuedReports(); });
}

void PinfoldingReportQueue::runQueuedReports() {
    std::deque<std::function<void()>> reports;
    for (;;) {
        {
            std::lock_guard lock(lock_);
            if (queued_.empty()) {
                isRunning_ = false;
                return;
            }
            reports.swap(queued_);
        }
        for (auto& report : reports) report();
        reports.clear();
    }
}

}  // namespace qm
