/*
 * Turns stop signals into a readable event descriptor: the constructor publishes the descriptor
 * and then installs the handlers, and the destructor undoes this in reverse, so a handler does not
 * run without its descriptor.
 */
#include "tests/run/StopSignals.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>

namespace qm::test {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> signalled{-1};

void onStop(int) {
    // The write may change errno under the code the signal interrupted, so it is put back.
    const int saved = errno;
    const uint64_t one = 1;
    if (const int fd = signalled.load(); fd >= 0) [[maybe_unused]]
        const auto written = ::write(fd, &one, sizeof one);
    errno = saved;
}

}  // namespace

StopSignals::StopSignals() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!event_) throw std::runtime_error("cannot make an event descriptor");
    int expected = -1;
    // Only one instance can hold the signals at a time; a second one throws before it touches the
    // handlers.
    if (!signalled.compare_exchange_strong(expected, event_.get()))
        throw std::logic_error("stop signals are already taken");
    struct sigaction action = {};
    action.sa_handler = onStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
}

StopSignals::~StopSignals() {
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
    signalled.store(-1);
}

}  // namespace qm::test
