/*
 * A thread sleeps in poll until the records change or the destructor signals an eventfd, then asks
 * the provider again and reports the user only when it differs from the stored one. The mutex
 * guards that stored name, which other threads read through consoleUser().
 */
#include "platform/identity/ConsoleUserWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace qm {
namespace {

// While a folder of the records is missing, a change in it cannot be
// announced; the records are read again this often meanwhile.
constexpr int kUnwatchedReadMilliseconds = 1000;

}  // namespace

ConsoleUserWatch::ConsoleUserWatch(Changed changed, std::shared_ptr<const ConsoleUserProvider> provider)
    : changed_(std::move(changed)),
      provider_(std::move(provider)),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    consoleUser_ = provider_->consoleUser();
    thread_ = std::thread([this] { run(); });
}

ConsoleUserWatch::~ConsoleUserWatch() {
    const std::uint64_t one = 1;
    // This makes the eventfd readable and so ends a poll without a timeout; the join then waits
    // for a callback still running.
    if (stop_) (void)!::write(stop_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
}

std::optional<std::string> ConsoleUserWatch::consoleUser() const {
    std::lock_guard lock(mutex_);
    return consoleUser_;
}

void ConsoleUserWatch::run() {
    for (;;) {
        const int timeout = records_.fd() >= 0 && records_.complete() ? -1 : kUnwatchedReadMilliseconds;
        pollfd watched[2] = {{stop_.get(), POLLIN, 0}, {records_.fd(), POLLIN, 0}};
        const int ready = ::poll(watched, records_.fd() >= 0 ? 2 : 1, timeout);
        if (ready < 0 && errno != EINTR) return;
        if (!stop_ || watched[0].revents) return;
        // Drained before the read, so that a change arriving during the read wakes the next poll.
        records_.drain();
        auto now = provider_->consoleUser();
        {
            std::lock_guard lock(mutex_);
            if (now == consoleUser_) continue;
            consoleUser_ = now;
        }
        // Called without the lock, so the callback may itself call consoleUser().
        changed_(now);
    }
}

}  // namespace qm
