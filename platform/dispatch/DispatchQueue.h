#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/dispatch/DispatchTime.h"
#include "platform/dispatch/InlineBlock.h"

namespace qm {

using DispatchBlock = std::function<void()>;

// Recorded for the reader of the code; every block runs on the same pool here.
enum class QualityOfService {
    unspecified,
    background,
    utility,
    defaultClass,
    userInitiated,
    userInteractive
};

namespace dispatch_detail {
struct QueueCore;
}

// A queue of blocks, run on a shared pool of worker threads. A serial queue
// runs one block at a time in submission order; a concurrent queue runs its
// blocks side by side, except that a barrier block waits for every block
// submitted before it and runs alone. sync runs the block on the calling
// thread once the queue lets it. The handle is cheap to copy; copies are the
// same queue.
class DispatchQueue {
  public:
    enum class Kind { serial, concurrent };

    explicit DispatchQueue(std::string label, Kind kind = Kind::serial,
                           QualityOfService qos = QualityOfService::unspecified);

    // The queue of the main run loop: its blocks run on the main thread while
    // the main loop runs (see RunLoop.h).
    static DispatchQueue main();
    // The process-wide concurrent queue. Barriers on it are plain blocks.
    static DispatchQueue global(QualityOfService qos = QualityOfService::defaultClass);
    // A serial queue whose blocks run on a thread of its own, never on the
    // shared pool: what must happen on time whatever the pool's blocks are
    // doing (every worker busy or blocked) runs here. The queue and its
    // thread last as long as the process, so a program makes only a few.
    static DispatchQueue withOwnThread(std::string label,
                                       QualityOfService qos = QualityOfService::userInteractive);

    const std::string& label() const;
    QualityOfService qualityOfService() const;
    bool isConcurrent() const;
    // True when the calling thread is running a block of this queue.
    bool isCurrent() const;

    void async(DispatchBlock block) const;
    void asyncBarrier(DispatchBlock block) const;
    // Any other callable is kept as it is, without a std::function around it:
    // a block with small captures is submitted without allocating.
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, DispatchBlock> &&
             std::is_invocable_v<std::decay_t<F>&>) void async(F&& work) const {
        submit(dispatch_detail::InlineBlock(std::forward<F>(work)), false);
    }
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, DispatchBlock> &&
             std::is_invocable_v<std::decay_t<F>&>) void asyncBarrier(F&& work) const {
        submit(dispatch_detail::InlineBlock(std::forward<F>(work)), true);
    }
    // Submits the block at the deadline, read on currentClock().
    void asyncAfter(DispatchTime deadline, DispatchBlock block) const;

    // Waits until the queue lets the block run, runs it on the calling thread
    // and returns its result. Calling it from a block of the same serial
    // queue or from a barrier block of the same queue, or a barrier from any
    // block of the same queue, would wait forever and aborts instead.
    template <class F>
    std::invoke_result_t<F&> sync(F&& work) const {
        return runSync(std::forward<F>(work), false);
    }
    template <class F>
    std::invoke_result_t<F&> syncBarrier(F&& work) const {
        return runSync(std::forward<F>(work), true);
    }

    friend bool operator==(const DispatchQueue& a, const DispatchQueue& b) { return a.core_ == b.core_; }

  private:
    explicit DispatchQueue(std::shared_ptr<dispatch_detail::QueueCore> core) : core_(std::move(core)) {}

    template <class F>
    std::invoke_result_t<F&> runSync(F&& work, bool barrier) const {
        using Result = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<Result>) {
            syncRaw(&invoke<F>, &work, barrier);
        } else {
            std::optional<Result> result;
            auto store = [&] { result.emplace(work()); };
            syncRaw(&invoke<decltype(store)>, &store, barrier);
            return std::move(*result);
        }
    }
    template <class F>
    static void invoke(void* work) {
        (*static_cast<std::remove_reference_t<F>*>(work))();
    }
    void syncRaw(void (*invoke)(void*), void* work, bool barrier) const;
    void submit(dispatch_detail::InlineBlock block, bool barrier) const;

    std::shared_ptr<dispatch_detail::QueueCore> core_;
    friend struct dispatch_detail::QueueCore;
};

}  // namespace qm
