/*
 * Checks both button widgets by sending real mouse clicks on an offscreen application and reading
 * back caption, icon name and icon size. The toggle is tried with a callback that accepts the
 * press and one that refuses it. The plain button is checked for running its action, and the
 * symbol lookup for known and unknown names.
 */
#include "app/widgets/NavigationBarButtons.h"

#include <gtest/gtest.h>

#include <QTest>

#include <vector>

#include "app/testing/OffscreenWidgets.h"
#include "app/widgets/SymbolIcons.h"

namespace qm::app {
namespace {

using State = NavigationBarToggleButtonState;

TEST(NavigationBarButtonsTest, AToggleDrawsItsStateAndARefusedPressEndsWhereItBegan) {
    test::offscreenApplication();
    for (const bool answer : {true, false}) {
        SCOPED_TRACE(answer);
        Signal<> changes;
        Published<State> state(changes, State::off);
        Published<bool> reset(changes, false);
        // Records each state the toggle asks for, so the test can tell a refused press from one
        // that never reached the callback.
        std::vector<State> asked;
        NavigationBarToggleButton toggle(Binding<State>(state, [&](State s) { state.set(s); }),
                                         Binding<bool>(reset, [&](bool b) { reset.set(b); }), "play.circle",
                                         "Start", "stop.circle.fill", "Stop", [&](State s) {
                                             asked.push_back(s);
                                             return answer;
                                         });
        // The widget keeps a reference to the toggle, so it is declared after it and destroyed
        // before it.
        NavigationBarToggleButtonWidget widget(toggle);
        EXPECT_EQ(widget.caption()->text(), "Start");
        QTest::mouseClick(widget.button(), Qt::LeftButton);
        test::settleWidgets();
        // One click from off must ask once, for on, whatever the answer; only the look checked
        // below depends on it.
        EXPECT_EQ(asked, std::vector<State>{State::on});
        EXPECT_EQ(widget.caption()->text(), answer ? "Stop" : "Start");
        EXPECT_EQ(widget.shownImageName(), answer ? "stop.circle.fill" : "play.circle");
        EXPECT_EQ(widget.button()->iconSize(), QSize(32, 15));
    }
}

TEST(NavigationBarButtonsTest, APlainButtonRunsItsActionAndEverySymbolTheWindowsNameIsDrawn) {
    test::offscreenApplication();
    int pressed = 0;
    NavigationBarButtonWidget clear(QStringLiteral("x.circle"), QStringLiteral("Clear"), [&] { ++pressed; });
    QTest::mouseClick(clear.button(), Qt::LeftButton);
    EXPECT_EQ(pressed, 1);
    EXPECT_EQ(clear.caption()->text(), "Clear");
    for (const char* name :
         {"chevron.backward.2", "chevron.forward.2", "arrow.clockwise", "play.circle", "stop.circle.fill",
          "arrow.up.backward.circle", "arrow.up.backward.circle.fill", "x.circle"}) {
        EXPECT_FALSE(symbolIcon(QString::fromLatin1(name)).isNull()) << name;
    }
    // An unknown name gives a null icon, which is what makes the checks in the loop above
    // meaningful.
    EXPECT_TRUE(symbolIcon(QStringLiteral("no.such.symbol")).isNull());
}

}  // namespace
}  // namespace qm::app
