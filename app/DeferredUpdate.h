#pragma once

#include <functional>
#include <memory>

namespace qm::app {

// Runs an update once on the main queue after one or more announced changes,
// when the changes have been made: observers hear of a change before it is
// made, so what reacts to the new value waits for this. Requests made while
// one is queued join it. Main thread only; nothing runs once it is destroyed.
class DeferredUpdate {
  public:
    explicit DeferredUpdate(std::function<void()> update);
    ~DeferredUpdate();
    DeferredUpdate(const DeferredUpdate&) = delete;
    DeferredUpdate& operator=(const DeferredUpdate&) = delete;

    void request();

  private:
    struct State {
        std::function<void()> update;
        bool queued = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace qm::app
