#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace qm::test {

// Another user's process that takes connections to a local service's socket
// and holds them open until this object goes: every other connection with
// `partial` sent and never finished, the rest silent. The attack a service
// that serves every local user must outlast without holding up anyone else.
class HeldConnections {
  public:
    // Forks a process as `uid` (its own group, no supplementary groups) that
    // opens `count` connections to `socket`; returns once all are open or the
    // process failed (failure() says why).
    HeldConnections(const std::filesystem::path& socket, uid_t uid, int count, std::string_view partial);
    ~HeldConnections();

    HeldConnections(const HeldConnections&) = delete;
    HeldConnections& operator=(const HeldConnections&) = delete;

    // Empty when every connection was taken and is held.
    std::string_view failure() const { return failure_; }

  private:
    pid_t holder_ = -1;
    // A literal, so that setting it cannot throw with the holder running.
    std::string_view failure_;
};

}  // namespace qm::test
