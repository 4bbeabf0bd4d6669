#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "baseline-scanner/BaselineRecord.h"
#include "baseline-scanner/BaselineScan.h"
#include "baseline-scanner/PolicyDB.h"
#include "baseline-scanner/SessionStorage.h"
#include "shared/server/QMNetworkRequest.h"

namespace qm::scanner {

class BaselineReporterDelegate {
  public:
    virtual ~BaselineReporterDelegate() = default;
    // A group the server accepted, end marker included when it carried it.
    virtual void filesReported(const std::vector<BaselineRecord>& records) = 0;
    // The group carrying the end marker was accepted.
    virtual void baselineScanCompleted() = 0;
    // An upload failed: the next attempt goes to another server.
    virtual void apiServerFailed() = 0;
};

// Carries the scan's records to the management server: one request for the
// scan's exclusions first, then passes that each take up to 100 waiting
// records and upload them, retrying the same group every 2 seconds on
// another server until it is accepted. One group is in flight at a time, and
// groups go in the order the scan found their records.
//
// A pass that finds nothing while the scan runs waits until the scan hands
// over records or ends, rather than queueing the next pass at once.
class BaselineReporter : public BaselineScanDelegate, public std::enable_shared_from_this<BaselineReporter> {
  public:
    static constexpr std::size_t groupSize = 100;
    static constexpr std::chrono::nanoseconds retryPause = std::chrono::seconds(2);

    struct Collaborators {
        std::shared_ptr<QMNetworkRequest> networkRequest;
        std::shared_ptr<SessionStorage> session;
        // The pause after a failed upload.
        std::function<void(std::chrono::nanoseconds)> sleep;
        BaselineScan::Collaborators scan;

        // A request of its own, the process's session and sleeps, the scan's
        // system collaborators.
        static Collaborators system();
    };

    static std::shared_ptr<BaselineReporter> create(std::shared_ptr<PolicyDB> dbStorage,
                                                    std::shared_ptr<PolicyManager> policyManager,
                                                    Collaborators collaborators = Collaborators::system());
    ~BaselineReporter() override;

    void setDelegate(std::weak_ptr<BaselineReporterDelegate> delegate);

    // The one request for the scan's exclusions; a failure is logged and the
    // scan runs without them.
    void fetchExcludedPaths();
    // Starts the scan and the passes.
    void start();
    // Waits until the passes have ended (after the end marker was accepted).
    void waitUntilFinished();

    // One upload attempt of a group; whether the server accepted it.
    bool uploadBatch(const std::vector<BaselineRecord>& group);

    void baselineFilesFound(std::vector<BaselineRecord> records) override;
    void baselineScanFinished() override;

    BaselineScan& baselineScan() { return *baselineScan_; }
    // How many passes have taken records or found the end (for the tests).
    std::uint64_t passes() const { return passes_.load(); }

  private:
    BaselineReporter(std::shared_ptr<PolicyDB> dbStorage, std::shared_ptr<PolicyManager> policyManager,
                     Collaborators collaborators);
    void sendPasses();
    // Up to 100 records from the front; waits while none are there and the
    // scan runs. Empty once the scan is complete and everything was taken.
    std::vector<BaselineRecord> nextGroup();
    void uploadUntilAccepted(const std::vector<BaselineRecord>& group);
    std::shared_ptr<BaselineReporterDelegate> delegate() const;

    const Collaborators collaborators_;
    const std::shared_ptr<PolicyDB> dbStorage_;
    const std::unique_ptr<BaselineScan> baselineScan_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<BaselineRecord> baselineFilesToReport_;
    bool isScanCompleted_ = false;
    bool ending_ = false;
    std::weak_ptr<BaselineReporterDelegate> delegate_;

    std::atomic<std::uint64_t> passes_{0};
    std::mutex threadMutex_;
    std::thread sender_;
};

}  // namespace qm::scanner
