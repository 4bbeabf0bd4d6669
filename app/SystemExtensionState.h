#pragma once

#include <optional>

namespace qm::app {

// Where the activation of the agent's system extension stands.
enum class SystemExtensionState : int {
    notInstalled = 0,
    installing = 1,
    updating = 2,
    installed = 3,
    uninstalling = 4,
    recoverUninstalling = 5,
};

// None for a raw value outside 0 to 5.
inline std::optional<SystemExtensionState> systemExtensionState(int rawValue) {
    if (rawValue < 0 || rawValue > 5) return std::nullopt;
    return static_cast<SystemExtensionState>(rawValue);
}

}  // namespace qm::app
