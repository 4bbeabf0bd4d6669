/*
 * Drives the button through a caller that owns the published state and reset flag and records what
 * the action was asked. Captions follow in a deferred update, so the tests drain the main queue
 * before they check them.
 */
#include "app/NavigationBarToggleButton.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/dispatch/RunLoop.h"

namespace qm::app {
namespace {

using State = NavigationBarToggleButtonState;

// The caller's side: the state and the reset flag the button is bound to.
struct ToggleOwner {
    // Declared first because both published values keep a reference to it.
    Signal<> changes;
    Published<State> state{changes, State::off};
    Published<bool> reset{changes, false};
    std::vector<State> asked;
    bool answer = true;

    // The button can be neither copied nor moved; returning it as a temporary builds it directly
    // in the caller's variable. It points into this owner, which must outlive it.
    NavigationBarToggleButton makeButton() {
        return NavigationBarToggleButton(Binding<State>(state, [this](State s) { state.set(s); }),
                                         Binding<bool>(reset, [this](bool b) { reset.set(b); }),
                                         "play.circle", "Start", "stop.circle.fill", "Stop", [this](State s) {
                                             asked.push_back(s);
                                             return answer;
                                         });
    }
};

TEST(NavigationBarToggleButtonTest, APressFlipsAsksAndARefusalFlipsBack) {
    for (const bool answer : {true, false}) {
        SCOPED_TRACE(answer);
        ToggleOwner owner;
        owner.answer = answer;
        auto button = owner.makeButton();
        button.press();
        drainMainQueue();
        // One entry even after a refusal: flipping back does not ask the action again.
        EXPECT_EQ(owner.asked, std::vector<State>{State::on});
        EXPECT_EQ(button.buttonState(), answer ? State::on : State::off);
        EXPECT_EQ(button.currentText(), answer ? "Stop" : "Start");
        EXPECT_EQ(button.currentImageName(), answer ? "stop.circle.fill" : "play.circle");
    }
}

TEST(NavigationBarToggleButtonTest, AnyChangeOfTheResetFlagReturnsToTheStateItWasMadeWith) {
    for (const State initial : {State::off, State::on}) {
        SCOPED_TRACE(initial == State::on ? "made on" : "made off");
        ToggleOwner owner;
        // Set before the button is made, since the constructor takes its default from the bound
        // state.
        owner.state.set(initial);
        auto button = owner.makeButton();
        EXPECT_EQ(button.defaultButtonState(), initial);
        EXPECT_EQ(button.currentText(), initial == State::on ? "Stop" : "Start");

        // Moves the state away from the initial one, so that the reset has something to undo.
        owner.state.set(toggled(initial));
        drainMainQueue();
        owner.reset.set(true);
        drainMainQueue();
        EXPECT_EQ(button.buttonState(), initial);
        owner.reset.set(false);  // already there: stays
        drainMainQueue();
        EXPECT_EQ(button.buttonState(), initial);
        EXPECT_EQ(button.currentText(), initial == State::on ? "Stop" : "Start");
        EXPECT_TRUE(owner.asked.empty());
    }
}

TEST(NavigationBarToggleButtonTest, TheCaptionFollowsAStateTheCallerSets) {
    ToggleOwner owner;
    auto button = owner.makeButton();
    int redraws = 0;
    // The subscription must be kept in a variable; a discarded one would disconnect at once.
    auto subscription = button.didUpdate().connect([&] { ++redraws; });
    owner.state.set(State::on);
    drainMainQueue();
    EXPECT_EQ(button.currentText(), "Stop");
    EXPECT_EQ(button.currentImageName(), "stop.circle.fill");
    // Only a lower bound, so the test does not fix how many updates one change causes.
    EXPECT_GE(redraws, 1);
    EXPECT_TRUE(owner.asked.empty());
}

}  // namespace
}  // namespace qm::app
