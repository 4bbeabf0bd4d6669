#pragma once

#include <mutex>
#include <utility>

namespace qm {

// Runs body while holding the mutex and returns its result; the mutex is
// released however the body ends, and a failure of the body is passed on.
// Call it qualified (qm::lock) so that std::lock is never considered.
template <class Body>
decltype(auto) lock(std::mutex& mutex, Body&& body) {
    const std::lock_guard guard(mutex);
    return std::forward<Body>(body)();
}

}  // namespace qm
