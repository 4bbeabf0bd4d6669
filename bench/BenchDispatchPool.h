#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/dispatch/DispatchQueue.h"

namespace qm::benchmarks {

// The dispatch pool starts a worker from the thread that submits work while
// none is free, and a thread inherits its starter's name, timer slack and
// scheduling policy; a pool that grows while a run is timed also puts thread
// starts into the figures. So the pool is first given a block per CPU from
// the calling thread, all held until they run side by side, and so grows to
// its width here.
inline void growTheDispatchPoolFromHere() {
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        int running = 0;
        bool open = false;
    };
    const int width = std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
    const auto gate = std::make_shared<Gate>();
    for (int i = 0; i < width; ++i)
        DispatchQueue::global().async([gate, width] {
            std::unique_lock lock(gate->mutex);
            ++gate->running;
            gate->changed.notify_all();
            gate->changed.wait_for(lock, std::chrono::seconds(5),
                                   [&] { return gate->open || gate->running == width; });
        });
    std::unique_lock lock(gate->mutex);
    gate->changed.wait_for(lock, std::chrono::seconds(5), [&] { return gate->running == width; });
    gate->open = true;
    gate->changed.notify_all();
}

}  // namespace qm::benchmarks
