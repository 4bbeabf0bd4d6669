#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/DispatchQueue.h"

namespace qm {

// A pinfolding monitor's reports, off the authorization path. One queued
// block runs every report waiting, so a burst of accesses costs the
// authorization threads a push each, not a dispatch each.
class PinfoldingReportQueue {
  public:
    explicit PinfoldingReportQueue(std::string label);
    PinfoldingReportQueue(const PinfoldingReportQueue&) = delete;
    PinfoldingReportQueue& operator=(const PinfoldingReportQueue&) = delete;

    // The block that runs the reports holds `owner` (the monitor this queue
    // belongs to): its last other owner may let go while reports wait, and
    // the monitor then ends on the reports' thread once they ran.
    template <class Owner>
    void add(Owner& owner, std::function<void()> report) {
        if (push(std::move(report))) start(owner.shared_from_this());
    }

    // Returns once every report queued before it has run.
    void waitForReports() const;

  private:
    // Whether no block is running the reports yet.
    bool push(std::function<void()> report);
    void start(std::shared_ptr<const void> owner);
    void runQueuedReports();

    const DispatchQueue queue_;
    std::mutex lock_;
    std::deque<std::function<void()>> queued_;  // guarded by lock_
    bool isRunning_ = false;                    // guarded by lock_
};

}  // namespace qm
