#pragma once

#include <unistd.h>

#include <utility>

namespace qm {

// Owns a file descriptor and closes it once, at the end of its life; -1 holds
// nothing. A failure to close is not reported: by then the descriptor is gone
// either way, and a caller that must know closes it itself after release().
class UniqueFd {
  public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the descriptor held, if any, and holds fd instead.
    void reset(int fd = -1) noexcept {
        const int previous = std::exchange(fd_, fd);
        if (previous >= 0) ::close(previous);
    }

  private:
    int fd_ = -1;
};

}  // namespace qm
