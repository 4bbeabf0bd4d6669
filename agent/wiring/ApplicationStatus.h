#pragma once

#include <atomic>
#include <memory>

namespace qm {

// The five start-up flags that the start, the store loading, the monitoring
// start and the stop share. Copies share the cells; each is read and written
// atomically from any thread.
struct ApplicationStatus {
    std::shared_ptr<std::atomic<bool>> esInitialized = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> dbInitialized = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> computerRegisterInfoInitialized =
        std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> initializedAndRunning = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> forceStop = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace qm
