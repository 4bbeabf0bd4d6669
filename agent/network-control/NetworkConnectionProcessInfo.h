#pragma once

#include <cstdint>
#include <string>

namespace qm {

// The process behind a network flow, as its audit token names it.
struct NetworkConnectionProcessInfo {
    // The name of the process's real user.
    std::string username;
    std::int32_t processPid = 0;
    // The executable's path as the kernel reports it: judged, never prefixed
    // with the system root.
    std::string processPath;

    bool operator==(const NetworkConnectionProcessInfo&) const = default;
};

}  // namespace qm
