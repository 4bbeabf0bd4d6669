#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/dispatch/DispatchQueue.h"

namespace qm {

// A pinfolding monitor's reports, off the authorization path. Reports wait
// in a lock-free list: an authorization thread pays one allocation and one
// compare-and-swap per report, never a lock another caller (or the reports'
// thread) may hold while it is descheduled. The first report to find nothing
// waiting and no pass running queues the one block that runs every report,
// pass after pass, in the order they were added, until none is left; so a
// burst of accesses costs one dispatch.
class PinfoldingReportQueue {
  public:
    explicit PinfoldingReportQueue(std::string label);
    PinfoldingReportQueue(const PinfoldingReportQueue&) = delete;
    PinfoldingReportQueue& operator=(const PinfoldingReportQueue&) = delete;
    ~PinfoldingReportQueue();

    // The block that runs the reports holds `owner` (the monitor this queue
    // belongs to): its last other owner may let go while reports wait, and
    // the monitor then ends on the reports' thread once they ran.
    template <class Owner>
    void add(Owner& owner, std::function<void()> report) {
        addReport(owner, std::move(report));
    }
    // Any other callable is kept as it is: one allocation per report.
    template <class Owner, class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, std::function<void()>> &&
             std::is_invocable_v<std::decay_t<F>&>) void add(Owner& owner, F&& report) {
        addReport(owner, std::forward<F>(report));
    }

    // Runs `atPassEnd` on the reports' thread after each pass over the
    // reports taken together, before the next pass: what the reports of one
    // pass share is let go there. Set before the first report is added.
    void setPassEnd(std::function<void()> atPassEnd);

    // Returns once every report queued before it has run.
    void waitForReports() const;

  private:
    struct Report {
        Report* next = nullptr;
        virtual ~Report() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct ReportOf final : Report {
        explicit ReportOf(F work) : work(std::move(work)) {}
        void run() override { work(); }
        F work;
    };

    template <class Owner, class F>
    void addReport(Owner& owner, F&& report) {
        auto* waiting = new ReportOf<std::decay_t<F>>(std::forward<F>(report));
        if (push(waiting)) start(owner.shared_from_this());
    }
    // Whether no pass is running or queued yet: the caller queues one.
    bool push(Report* report) noexcept;
    void start(std::shared_ptr<const void> owner);
    void runQueuedReports();
    static void deleteAll(Report* reports) noexcept;

    const DispatchQueue queue_;
    std::function<void()> atPassEnd_;
    // The reports waiting, last added first; nullptr while no pass runs or
    // is queued, the address of running_ while one is and none waits.
    std::atomic<Report*> waiting_{nullptr};
    struct Running final : Report {
        void run() override {}
    } running_;
};

}  // namespace qm
