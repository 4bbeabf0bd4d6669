#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <stop_token>
#include <thread>
#include <utility>

#include "platform/root/Error.h"
#include "shared/server/QMCancellationToken.h"

namespace qm {

// Thrown by a task where it notices that it has been cancelled.
class TaskCancellationError : public Error {
  public:
    TaskCancellationError();
};

// The platform's error code of a request that ended because it was cancelled.
inline constexpr int kCancelledRequestErrorCode = -999;

// The error code of a failure: kCancelledRequestErrorCode for a transfer the
// request layer ended on cancellation, 0 for any other failure.
int errorCode(const std::exception& error);
// A task's own cancellation error, or a request ended by cancellation.
bool isCancellation(const std::exception& error);

// What a running task sees of its cancellation.
class TaskContext {
  public:
    TaskContext(std::stop_token stop, QMCancellationToken requests)
        : stop_(std::move(stop)), requests_(std::move(requests)) {}

    bool isCancelled() const { return stop_.stop_requested(); }
    // Throws TaskCancellationError once the task is cancelled.
    void checkCancellation() const;
    // Hand this to every request: cancelling the task aborts the transfer.
    const QMCancellationToken& requestToken() const { return requests_; }
    // Waits for `duration`, or throws TaskCancellationError as soon as the
    // task is cancelled.
    void sleep(std::chrono::nanoseconds duration) const;

  private:
    std::stop_token stop_;
    QMCancellationToken requests_;
};

// Work that runs on a thread of its own from construction until its body
// returns or throws; whoever holds it may cancel it and wait for its result.
// Cancelling only asks: the body stops at its next check, or inside the
// request it is waiting for.
template <class Result>
class CancellableTask {
  public:
    template <class Body>
    explicit CancellableTask(Body body) {
        TaskContext context(stop_.get_token(), requests_);
        std::packaged_task<Result()> work(
            [body = std::move(body), context = std::move(context)]() mutable { return body(context); });
        result_ = work.get_future();
        thread_ = std::jthread(std::move(work));
    }
    // Cancels a task still running and waits for its thread.
    ~CancellableTask() { cancel(); }
    CancellableTask(const CancellableTask&) = delete;
    CancellableTask& operator=(const CancellableTask&) = delete;

    // Any thread, any number of times.
    void cancel() {
        stop_.request_stop();
        requests_.cancel();
    }
    bool isCancelled() const { return stop_.stop_requested(); }

    // Waits for the body; gives its result or throws its error. Once only.
    Result value() { return result_.get(); }

  private:
    std::stop_source stop_;
    QMCancellationToken requests_;
    std::future<Result> result_;
    std::jthread thread_;  // last: joined before the state the body reads goes
};

}  // namespace qm
