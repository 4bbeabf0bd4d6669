#pragma once

namespace qm::app {

// A toolbar toggle: on while pressed.
enum class NavigationBarToggleButtonState { on, off };

constexpr NavigationBarToggleButtonState toggled(NavigationBarToggleButtonState state) {
    return state == NavigationBarToggleButtonState::on ? NavigationBarToggleButtonState::off
                                                       : NavigationBarToggleButtonState::on;
}

}  // namespace qm::app
