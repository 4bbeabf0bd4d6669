/*
 * Runs a toggle whose state belongs to the caller. A press writes the state through the binding,
 * while the caption follows later: bindings announce a change before making it, so the
 * subscriptions only request an update, and followBindings() reads the new values when it runs.
 */
#include "app/NavigationBarToggleButton.h"

#include <utility>

namespace qm::app {

// The initializers read the members, not the moved-from parameters, so they depend on the
// declaration order in the class.
NavigationBarToggleButton::NavigationBarToggleButton(Binding<State> buttonState,
                                                     Binding<bool> resetButtonState,
                                                     std::string unpressedImageName,
                                                     std::string unpressedText, std::string pressedImageName,
                                                     std::string pressedText, Action action)
    : buttonState_(std::move(buttonState)),
      resetButtonState_(std::move(resetButtonState)),
      defaultButtonState_(buttonState_.value()),
      unpressedImageName_(std::move(unpressedImageName)),
      unpressedText_(std::move(unpressedText)),
      pressedImageName_(std::move(pressedImageName)),
      pressedText_(std::move(pressedText)),
      action_(std::move(action)),
      currentText_(defaultButtonState_ == State::on ? pressedText_ : unpressedText_),
      lastResetValue_(resetButtonState_.value()),
      update_([this] { followBindings(); }),
      stateSubscription_(buttonState_.observeWillChange([this] { update_.request(); })),
      resetSubscription_(resetButtonState_.observeWillChange([this] { update_.request(); })) {}

const std::string& NavigationBarToggleButton::currentImageName() const {
    return buttonState_.value() == State::on ? pressedImageName_ : unpressedImageName_;
}

// The state is switched before the action is asked, so a refusal means a second write that toggles
// it back.
void NavigationBarToggleButton::press() {
    const State pressed = toggled(buttonState_.value());
    buttonState_.set(pressed);
    if (!action_(pressed)) buttonState_.set(toggled(pressed));
}

void NavigationBarToggleButton::followBindings() {
    const bool reset = resetButtonState_.value();
    if (reset != lastResetValue_) {
        // Recorded before the write below, which may request another update; that one then finds
        // the flag unchanged.
        lastResetValue_ = reset;
        buttonState_.set(defaultButtonState_);
    }
    currentText_ = buttonState_.value() == State::on ? pressedText_ : unpressedText_;
    didUpdate_.fire();
}

}  // namespace qm::app
