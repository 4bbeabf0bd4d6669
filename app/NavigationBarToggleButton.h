#pragma once

#include <functional>
#include <string>

#include "app/DeferredUpdate.h"
#include "app/NavigationBarToggleButtonState.h"
#include "app/Published.h"

namespace qm::app {

// What a toolbar toggle does, apart from drawing it: a press flips the
// caller's state and asks the action, which may refuse and so flip it back;
// any change of the reset flag, either way, returns the state to the one the
// button was made with; the caption and icon follow the state however it
// changed. The caller owns the state and may set it directly.
class NavigationBarToggleButton {
  public:
    using State = NavigationBarToggleButtonState;
    // Asked after every press with the new state; false refuses the switch.
    using Action = std::function<bool(State)>;

    NavigationBarToggleButton(Binding<State> buttonState, Binding<bool> resetButtonState,
                              std::string unpressedImageName, std::string unpressedText,
                              std::string pressedImageName, std::string pressedText, Action action);
    NavigationBarToggleButton(const NavigationBarToggleButton&) = delete;
    NavigationBarToggleButton& operator=(const NavigationBarToggleButton&) = delete;

    State defaultButtonState() const { return defaultButtonState_; }
    State buttonState() const { return buttonState_.value(); }
    const std::string& currentText() const { return currentText_; }
    // The icon of the present state.
    const std::string& currentImageName() const;

    void press();

    // After the button has followed a change of its bindings (redraw).
    const Signal<>& didUpdate() const { return didUpdate_; }

  private:
    void followBindings();

    Binding<State> buttonState_;
    Binding<bool> resetButtonState_;
    const State defaultButtonState_;
    std::string unpressedImageName_;
    std::string unpressedText_;
    std::string pressedImageName_;
    std::string pressedText_;
    Action action_;
    std::string currentText_;
    bool lastResetValue_;
    Signal<> didUpdate_;
    DeferredUpdate update_;
    Subscription stateSubscription_;
    Subscription resetSubscription_;
};

}  // namespace qm::app
