#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/identity/ConsoleUserProvider.h"
#include "platform/identity/SeatSessions.h"
#include "platform/root/UniqueFd.h"

namespace qm {

// Follows the console user as the login manager's records change (a user
// logs in, the seat switches to another user's session, a session ends), so
// that a per-user program learns when its own session stops or starts being
// the one in front without asking again and again.
//
// `changed` is called on the watch's own thread, once for every change the
// watch sees, with the new console user (none: nobody owns the console);
// never for the user found when the watch starts, and never after the
// destructor returned. Changes that come and go between two reads of the
// records may be missed: the watch reports where the console ends up.
class ConsoleUserWatch {
  public:
    using Changed = std::function<void(const std::optional<std::string>& consoleUser)>;

    explicit ConsoleUserWatch(Changed changed, std::shared_ptr<const ConsoleUserProvider> provider =
                                                   std::make_shared<SessionConsoleUserProvider>());
    ~ConsoleUserWatch();
    ConsoleUserWatch(const ConsoleUserWatch&) = delete;
    ConsoleUserWatch& operator=(const ConsoleUserWatch&) = delete;

    // The console user as last read.
    std::optional<std::string> consoleUser() const;

  private:
    void run();

    const Changed changed_;
    const std::shared_ptr<const ConsoleUserProvider> provider_;
    mutable std::mutex mutex_;
    std::optional<std::string> consoleUser_;
    // Watching starts before the first read, so no change falls between.
    SessionRecordWatcher records_;
    UniqueFd stop_;
    std::thread thread_;
};

}  // namespace qm
