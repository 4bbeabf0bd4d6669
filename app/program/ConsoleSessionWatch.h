/*
 * Turns repeated looks at who owns the console into two callbacks, one for the session going
 * inactive and one for its return. Looks and callbacks have separate queues, so asking the
 * provider need not occupy the main queue. Queues, clock and period all come in through the
 * constructor, which lets a test drive the watch by hand.
 */
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/AppDelegateCollaborators.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchSourceTimer.h"
#include "platform/identity/ConsoleUserProvider.h"

namespace qm::app {

// The user's session is active while the user owns the console: looked at
// every `period` on the clock, each change told once on the main queue.
class ConsoleSessionWatch : public SessionActivityWatch,
                            public std::enable_shared_from_this<ConsoleSessionWatch> {
  public:
    static constexpr std::chrono::seconds defaultPeriod{2};

    // Create it with std::make_shared: the enable_shared_from_this base yields a usable self
    // pointer only while a shared_ptr owns the object.
    ConsoleSessionWatch(std::string userName, std::shared_ptr<ConsoleUserProvider> provider,
                        DispatchQueue mainQueue = DispatchQueue::main(),
                        std::shared_ptr<Clock> clock = currentClock(),
                        std::chrono::nanoseconds period = defaultPeriod,
                        DispatchQueue lookQueue = DispatchQueue::global(QualityOfService::background));
    ~ConsoleSessionWatch() override;

    void start(std::function<void()> becameInactive, std::function<void()> becameActive) override;

  private:
    void look();

    const std::string userName_;
    const std::shared_ptr<ConsoleUserProvider> provider_;
    const DispatchQueue mainQueue_;
    const std::shared_ptr<Clock> clock_;
    const std::chrono::nanoseconds period_;
    const DispatchQueue lookQueue_;
    std::mutex mutex_;
    std::function<void()> becameInactive_;
    std::function<void()> becameActive_;
    // Starts as active, so finding the user at the console on the first look is no change and
    // tells nothing.
    bool active_ = true;
    std::optional<DispatchSourceTimer> timer_;
};

}  // namespace qm::app
