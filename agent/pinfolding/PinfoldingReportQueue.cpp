#include "agent/pinfolding/PinfoldingReportQueue.h"

#include <utility>

namespace qm {

PinfoldingReportQueue::PinfoldingReportQueue(std::string label)
    : queue_(std::move(label), DispatchQueue::Kind::concurrent, QualityOfService::userInitiated) {}

PinfoldingReportQueue::~PinfoldingReportQueue() {
    // The running block holds the owner, so nothing runs by now; reports
    // still waiting could only be those of an owner that never started.
    Report* left = waiting_.exchange(nullptr, std::memory_order_acquire);
    if (left != &running_) deleteAll(left);
}

void PinfoldingReportQueue::setPassEnd(std::function<void()> atPassEnd) {
    atPassEnd_ = std::move(atPassEnd);
}

void PinfoldingReportQueue::waitForReports() const {
    queue_.syncBarrier([] {});
}

bool PinfoldingReportQueue::push(Report* report) noexcept {
    Report* head = waiting_.load(std::memory_order_relaxed);
    do {
        report->next = head == &running_ ? nullptr : head;
    } while (
        !waiting_.compare_exchange_weak(head, report, std::memory_order_release, std::memory_order_relaxed));
    return head == nullptr;
}

void PinfoldingReportQueue::start(std::shared_ptr<const void> owner) {
    queue_.async([this, owner = std::move(owner)] { runQueuedReports(); });
}

void PinfoldingReportQueue::runQueuedReports() {
    for (;;) {
        Report* taken = waiting_.exchange(&running_, std::memory_order_acquire);
        if (taken == &running_) {
            // Nothing came since the last pass: let the next report queue a
            // block, unless one arrives before that is said.
            Report* expected = &running_;
            if (waiting_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) return;
            continue;
        }
        // Taken last added first: turned around, they run as they came.
        Report* inOrder = nullptr;
        while (taken) {
            Report* next = taken->next;
            taken->next = inOrder;
            inOrder = taken;
            taken = next;
        }
        while (inOrder) {
            Report* report = inOrder;
            inOrder = report->next;
            report->run();
            delete report;
        }
        if (atPassEnd_) atPassEnd_();
    }
}

void PinfoldingReportQueue::deleteAll(Report* reports) noexcept {
    while (reports) delete std::exchange(reports, reports->next);
}

}  // namespace qm
