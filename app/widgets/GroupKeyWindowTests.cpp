#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/testing/OffscreenWidgets.h"
#include "app/widgets/GroupKeyWindow.h"
#include "app/widgets/SpinningProgressIndicator.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/ui/testing/ScreenshotCheck.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/ui/QtAlertPresenter.h"
#include "shared/ui/testing/RecordingAlertPresenter.h"

namespace qm::app {
namespace {

using ::testing::IsEmpty;

// Holds each typed key until the test answers it, as a slow server would.
class HeldKeyDelegate final : public GroupKeyWindowDelegate {
  public:
    // Runs on the worker queue the window dispatches to, while the test thread calls the other
    // methods. The wait releases the mutex, so the test can still read the keys and give its
    // answer while this call is blocked.
    bool groupKeyEntered(const std::string& groupKey) override {
        std::unique_lock lock(mutex_);
        keys_.push_back(groupKey);
        // One condition variable carries both signals, a key arriving and an answer given, so
        // every notification wakes all waiters and each rechecks its own predicate.
        changed_.notify_all();
        changed_.wait(lock, [&] { return answer_.has_value(); });
        // Takes the answer and leaves the slot empty, so one answer releases one key and the next
        // press blocks again.
        return *std::exchange(answer_, std::nullopt);
    }
    // An answer given before its key has arrived is kept, and the next key then returns at once;
    // tests that inspect the checking state must answer only after waitForKeys.
    void answer(bool registered) {
        std::lock_guard lock(mutex_);
        answer_ = registered;
        changed_.notify_all();
    }
    // Counts the keys since the delegate was made, not since the last wait: a test's second press
    // waits for 2. False after 20 seconds, so a key that never comes fails the test and does not
    // hang it.
    bool waitForKeys(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return keys_.size() >= count; });
    }
    // Returns a copy made under the lock, since a worker may append while the caller reads.
    std::vector<std::string> keys() {
        std::lock_guard lock(mutex_);
        return keys_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> keys_;
    std::optional<bool> answer_;
};

// Waits for work that comes back through the main queue. Qt's events are processed before each
// check of the condition, so it sees the widgets after their pending events. A false result means
// the condition was not met, hence the ASSERT_TRUE around the calls.
bool settleUntil(const std::function<bool()>& condition) {
    return runMainLoopUntil([&] {
        QCoreApplication::processEvents();
        return condition();
    });
}

class GroupKeyWindowTest : public ::testing::Test {
  protected:
    // The application has to exist before a test body makes its first widget.
    GroupKeyWindowTest() { test::offscreenApplication(); }

    // Replaces the modal question and the real quit with counters. The lambdas read quitAnswer
    // when the question is asked, so a test may change it after the window is made.
    GroupKeyWindow::Actions actions() {
        return {[this] {
                    ++questions;
                    return quitAnswer;
                },
                [this] { ++terminations; }};
    }

    // Each recorder is declared before the scope that installs it: members are built in this order
    // and destroyed in reverse, so the scope ends while its recorder is still alive.
    std::shared_ptr<test::RecordingAlertPresenter> alerts = std::make_shared<test::RecordingAlertPresenter>();
    AlertDialogs::Scoped scopedAlerts{alerts};
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    // The window keeps only a weak pointer to it; this member is what keeps the verifier alive
    // between presses.
    std::shared_ptr<HeldKeyDelegate> delegate = std::make_shared<HeldKeyDelegate>();
    int questions = 0;
    int terminations = 0;
    bool quitAnswer = false;
};

// The title sat a few pixels under the window's top edge, closer than the
// content came to any other edge; then the widgets kept the standard margin
// but what a user sees did not: the icon's shape, the title's letters and the
// buttons' frames lay 18, 21, 16 and 22 px from the left, top, right and
// bottom edges. What is drawn keeps the standard margin from every edge, and
// the icon and the form keep it between them.
TEST_F(GroupKeyWindowTest, TheContentKeepsTheStandardMarginFromEveryEdge) {
    GroupKeyWindow window(delegate, actions());
    window.showWindow();
    test::settleWidgets();
    const int margin = GroupKeyWindow::standardMargin;
    std::vector<QRect> parts;
    for (const QWidget* child : window.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (child->isVisible()) parts.push_back(child->geometry());
    // Stops here on any other count, because the two parts are indexed below.
    ASSERT_EQ(parts.size(), 2u) << "the icon and the form";
    // Ordered by left edge, so that the icon comes first whatever order the children were found
    // in.
    std::sort(parts.begin(), parts.end(), [](const QRect& a, const QRect& b) { return a.left() < b.left(); });
    const QRect& icon = parts[0];
    const QRect& form = parts[1];
    // QRect::right() is the last column inside the rectangle, hence the extra 1: a part at 10 that
    // is 85 wide ends at 94, and a form starting at 111 leaves 111 - 94 - 1 = 16.
    EXPECT_EQ(form.left() - icon.right() - 1, margin);
    for (const QRect& part : parts) EXPECT_TRUE(window.rect().contains(part));
    // Measured on the drawn picture, not on the widgets' geometry: the layout's own margins are
    // smaller than the standard one where an icon or label has clear room around its ink.
    EXPECT_EQ(test::drawnMargins(window.grab().toImage()), QMargins(margin, margin, margin, margin));
}

TEST_F(GroupKeyWindowTest, TheFormAndTheWindowsShape) {
    GroupKeyWindow window(delegate, actions());
    window.showWindow();
    test::settleWidgets();
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(window.windowTitle().isEmpty());
    EXPECT_TRUE(window.windowFlags() & Qt::WindowStaysOnTopHint) << "floating";
    EXPECT_TRUE(window.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(window.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    // The layout's SetFixedSize constraint is what makes the two equal.
    EXPECT_EQ(window.minimumSize(), window.maximumSize()) << "fixed size";
    EXPECT_EQ(window.groupKeyField()->placeholderText(), "Enter Group Key");
    EXPECT_EQ(window.cancelButton()->width(), GroupKeyWindow::buttonsWidth);
    EXPECT_EQ(window.enterButton()->width(), GroupKeyWindow::buttonsWidth);
    // With autoDefault left on, Return could press a button and send the key without a click.
    EXPECT_FALSE(window.enterButton()->isDefault() || window.enterButton()->autoDefault());
    EXPECT_FALSE(window.cancelButton()->isDefault() || window.cancelButton()->autoDefault());
    EXPECT_TRUE(window.enterButton()->shortcut().isEmpty());
    EXPECT_FALSE(window.progressRow()->isVisible());
    EXPECT_TRUE(window.progressRow()->sizePolicy().retainSizeWhenHidden()) << "the row keeps its place";
    EXPECT_EQ(GroupKeyWindow::enterButtonTint(), QColor::fromRgbF(0.203, 0.463, 0.966, 1.0));
}

// The Enter button was drawn in a shade the style made of its tint, and the
// same whether it could be pressed or not: a user could not tell that a key
// was being checked. It is filled with the tint itself, and with the tint
// faded into the window while a registration runs.
TEST_F(GroupKeyWindowTest, TheEnterButtonIsFilledWithItsTintAndLooksDisabledWhileAKeyIsChecked) {
    GroupKeyWindow window(delegate, actions());
    window.showWindow();
    test::settleWidgets();
    QPushButton* enter = window.enterButton();
    // Inside the border, beside the label.
    const auto fill = [enter] { return enter->grab().toImage().pixelColor(6, enter->height() / 2); };
    const QColor tint = QColor::fromRgbF(0.203, 0.463, 0.966, 1.0);
    // The lambda grabs the button anew on each call, so the same expression reads the colour of
    // the state the button is in now. Column 6 is still within the style sheet's padding: the
    // border takes column 0 and the padding columns 1 to 6.
    EXPECT_EQ(fill().rgb(), tint.rgb());
    const QColor enabledFill = fill();

    enter->click();
    // The delegate now holds the key, so the button stays disabled until the answer below, however
    // long the grabs take.
    ASSERT_TRUE(delegate->waitForKeys(1));
    test::settleWidgets();
    ASSERT_FALSE(enter->isEnabled());
    EXPECT_NE(fill().rgb(), enabledFill.rgb());
    // The faded fill is four tenths tint and six tenths window: over a white window its red is
    // 0.203 * 0.4 + 1 * 0.6 = 0.681.
    EXPECT_EQ(fill().rgb(),
              GroupKeyWindow::enterButtonFadedTint(window.palette().color(QPalette::Window)).rgb());
    EXPECT_NE(fill().rgb(), window.cancelButton()->grab().toImage().pixelColor(6, enter->height() / 2).rgb())
        << "still the tint's, not a plain disabled button's";

    // A refusal leaves the window shown, so the button can be grabbed again; a success would hide
    // it.
    delegate->answer(false);
    // Clearing the progress flag belongs to the last step of finishing a verification, so once it
    // is false the alert or the hiding has already happened.
    ASSERT_TRUE(settleUntil([&] { return !window.isVerifyInProgress(); }));
    EXPECT_EQ(fill().rgb(), tint.rgb());
}

// The row's indicator was a one-pixel-square progress bar the style filled
// solid: beside "Checking..." it read as a ticked checkbox. It is a ring of
// spokes round an empty centre, turning while a key is checked.
TEST_F(GroupKeyWindowTest, TheCheckingIndicatorIsATurningRingNotAFilledSquare) {
    GroupKeyWindow window(delegate, actions());
    window.showWindow();
    test::settleWidgets();
    SpinningProgressIndicator* spinner = window.progressIndicator();
    ASSERT_NE(spinner, nullptr);
    EXPECT_FALSE(spinner->isAnimating()) << "nothing turns while nothing is checked";

    window.enterButton()->click();
    ASSERT_TRUE(delegate->waitForKeys(1));
    test::settleWidgets();
    EXPECT_EQ(spinner->size(), QSize(16, 16));
    EXPECT_TRUE(spinner->isAnimating());
    const QImage shot = window.grab().toImage();
    // The picture is of the whole window, so the ring's own 0 to 15 coordinates are moved by its
    // place in the window.
    const QPoint origin = spinner->mapTo(&window, QPoint(0, 0));
    const QColor background = window.palette().color(QPalette::Window);
    const auto at = [&](int x, int y) { return shot.pixelColor(origin + QPoint(x, y)).rgb(); };
    // The centre and the four corners show the window: no box, no tick.
    for (const QPoint point :
         {QPoint(7, 7), QPoint(8, 8), QPoint(0, 0), QPoint(15, 0), QPoint(0, 15), QPoint(15, 15)})
        EXPECT_EQ(at(point.x(), point.y()), background.rgb()) << point.x() << "," << point.y();
    // The spokes: inked all round the ring, in several shades.
    std::set<QRgb> shades;
    // One point near the top, right, bottom and left of the ring. Three different shades among the
    // four are enough, so two of them may match wherever the ring has turned to.
    for (const QPoint point : {QPoint(8, 2), QPoint(13, 8), QPoint(8, 13), QPoint(2, 8)}) {
        EXPECT_NE(at(point.x(), point.y()), background.rgb()) << point.x() << "," << point.y();
        shades.insert(at(point.x(), point.y()));
    }
    EXPECT_GE(shades.size(), 3u) << "the spokes fade behind the leading one";

    delegate->answer(true);
    ASSERT_TRUE(settleUntil([&] { return !window.isVerifyInProgress(); }));
    EXPECT_FALSE(spinner->isAnimating());
}

TEST(SpinningProgressIndicator, TheDarkSpokeStepsRoundOnceASecondAndTheOnesBehindItFade) {
    using S = SpinningProgressIndicator;
    // Each step lasts until its full time has passed, so one millisecond short of stepMs is still
    // spoke 0. At 1000 ms the ring is back at spoke 0, and one step later at 1.
    const struct {
        qint64 elapsedMs;
        int leading;
    } steps[] = {{0, 0},    {S::stepMs - 1, 0},   {S::stepMs, 1}, {6 * S::stepMs, 6},
                 {1000, 0}, {1000 + S::stepMs, 1}};
    for (const auto& step : steps) EXPECT_EQ(S::leadingSpoke(step.elapsedMs), step.leading) << step.elapsedMs;
    EXPECT_DOUBLE_EQ(S::spokeOpacity(5, 5), 1.0);
    EXPECT_GT(S::spokeOpacity(4, 5), S::spokeOpacity(3, 5)) << "the spoke just left is the darker";
    EXPECT_GT(S::spokeOpacity(6, 5), 0.0) << "the faintest spoke, the next one, still shows";
    // With 5 leading, spoke 6 is the one left longest ago, so it must be fainter than spoke 3,
    // which is only two behind.
    EXPECT_LT(S::spokeOpacity(6, 5), S::spokeOpacity(3, 5));
    // Spoke 11 is one behind 0 just as 0 is one behind 1, so the opacity must depend on the
    // distance round the ring and not on the plain difference of the indices.
    EXPECT_DOUBLE_EQ(S::spokeOpacity(11, 0), S::spokeOpacity(0, 1)) << "round the top as anywhere";
}

TEST_F(GroupKeyWindowTest, AFailedKeyAlertsAndKeepsTheTextAndASuccessClosesWithoutTheQuestion) {
    GroupKeyWindow window(delegate, actions());
    window.showWindow();
    test::settleWidgets();
    // The spaces at both ends would show any trimming on the way to the delegate.
    window.groupKeyField()->setText(" typed key ");
    window.enterButton()->click();
    ASSERT_TRUE(delegate->waitForKeys(1));
    EXPECT_EQ(delegate->keys(), std::vector<std::string>{" typed key "}) << "sent exactly as typed";
    EXPECT_TRUE(window.isVerifyInProgress());
    EXPECT_TRUE(window.progressRow()->isVisible());
    EXPECT_FALSE(window.enterButton()->isEnabled());
    EXPECT_FALSE(window.cancelButton()->isEnabled());
    EXPECT_FALSE(window.isCloseButtonEnabled());
    // The close event is ignored before the question is reached, since the window turns its close
    // button off for as long as a key is being checked.
    window.close();
    EXPECT_EQ(questions, 0) << "the close button does nothing while verifying";

    delegate->answer(false);
    ASSERT_TRUE(settleUntil([&] { return !window.isVerifyInProgress(); }));
    EXPECT_EQ(
        alerts->alerts(),
        (std::vector<Alert>{{"Group Key Error", "Provided Group Key is invalid. Please enter valid Group Key",
                             AlertStyle::critical}}));
    EXPECT_EQ(logger->messages("error"),
              std::vector<std::string>{"Cannot register computer: Group key is not valid."});
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.groupKeyField()->text(), " typed key ");
    EXPECT_TRUE(window.enterButton()->isEnabled() && window.cancelButton()->isEnabled());
    EXPECT_TRUE(window.isCloseButtonEnabled());

    window.groupKeyField()->clear();
    window.enterButton()->click();
    // Two, because the refused key is still in the delegate's list.
    ASSERT_TRUE(delegate->waitForKeys(2));
    EXPECT_EQ(delegate->keys().back(), "") << "an empty field is sent too";
    delegate->answer(true);
    ASSERT_TRUE(settleUntil([&] { return !window.isVerifyInProgress(); }));
    EXPECT_FALSE(window.isVisible());
    // Success hides the window without calling close(), so closeEvent, the only place that asks,
    // does not run.
    EXPECT_EQ(questions, 0);
    // Still the one alert from the refused key; a success adds none.
    EXPECT_EQ(alerts->alerts().size(), 1u);

    window.groupKeyField()->setText("kept");
    window.showWindow();
    test::settleWidgets();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.groupKeyField()->text(), "kept") << "the same form comes back";
}

TEST_F(GroupKeyWindowTest, CancelOrCloseOnlyAskWhetherToQuit) {
    GroupKeyWindow window(delegate, actions());
    window.showWindow();
    test::settleWidgets();
    for (const bool quit : {false, true}) {
        quitAnswer = quit;
        // Cancel calls close() on the window, so the button and the close box take the same path
        // through closeEvent.
        window.cancelButton()->click();
        window.close();
        test::settleWidgets();
        // Holds for the answer "quit" too: closeEvent ignores the event first and leaves the
        // ending to the terminate action, which here only counts.
        EXPECT_TRUE(window.isVisible()) << "never closed this way";
    }
    // Two ways of closing in each of two rounds give 4 questions; only the round answered with
    // true terminates, giving 2.
    EXPECT_EQ(questions, 4);
    EXPECT_EQ(terminations, 2);
}

// An expired delegate fails inside the click itself, without a trip through the worker, so there
// is nothing to wait for and no key to answer.
TEST_F(GroupKeyWindowTest, WithoutAVerifierTheKeyFailsAtOnce) {
    GroupKeyWindow window(std::weak_ptr<GroupKeyWindowDelegate>{}, actions());
    window.showWindow();
    window.enterButton()->click();
    test::settleWidgets();
    EXPECT_FALSE(window.isVerifyInProgress());
    EXPECT_EQ(alerts->alerts().size(), 1u);
    EXPECT_TRUE(window.isVisible());
}

TEST_F(GroupKeyWindowTest, GroupKeyWindowScreenshots) {
    GroupKeyWindow window(delegate, actions());
    window.showWindow();
    test::settleWidgets();
    EXPECT_THAT(test::checkScreenshot(window, "group-key-empty", {"Group Key", "Cancel", "Enter"}).problems,
                IsEmpty());
    window.groupKeyField()->setText("3f7c-91ab-0042");
    test::settleWidgets();
    EXPECT_THAT(
        test::checkScreenshot(window, "group-key-typed", {"Group Key", "3f7c-91ab-0042", "Cancel", "Enter"})
            .problems,
        IsEmpty());
    window.enterButton()->click();
    // The picture must be taken while the delegate holds the key, or the "Checking..." row could
    // already be hidden.
    ASSERT_TRUE(delegate->waitForKeys(1));
    test::settleWidgets();
    EXPECT_THAT(
        test::checkScreenshot(window, "group-key-verifying", {"Group Key", "Checking...", "Cancel", "Enter"})
            .problems,
        IsEmpty());
    // The held call must be answered before the test ends, or its worker would stay blocked in the
    // delegate.
    delegate->answer(true);
    ASSERT_TRUE(settleUntil([&] { return !window.isVerifyInProgress(); }));
}

TEST_F(GroupKeyWindowTest, GroupKeyAndInstallerAlertScreenshots) {
    const auto question = GroupKeyWindow::makeCloseConfirmation();
    // Shown with show(), since exec() would block until someone clicked.
    question->show();
    test::settleWidgets();
    EXPECT_THAT(test::checkScreenshot(
                    *question, "group-key-no-group-key",
                    {"No Group Key",
                     "Quillmark will not start until Group Key is entered. Do you want to close the "
                     "application?",
                     "OK", "Cancel"})
                    .problems,
                IsEmpty());
    // Only the first alert is raised by this window; the installer texts are here to check that
    // the same message box shows them whole. The name labels both the screenshot and a failure.
    const struct {
        const char* name;
        Alert alert;
    } shots[] = {
        {"group-key-error",
         {"Group Key Error", "Provided Group Key is invalid. Please enter valid Group Key",
          AlertStyle::critical}},
        {"installer-reboot-installing",
         {"Reboot required", "Reboot required to complete installing Quillmark Agent",
          AlertStyle::informational}},
        {"installer-reboot-updating",
         {"Reboot required", "Reboot required to complete updating Quillmark Agent",
          AlertStyle::informational}},
        {"installer-error-installing",
         {"Error installing Quillmark Agent", "Error: The user denied the extension.", AlertStyle::critical}},
        {"installer-error-uninstalling",
         {"Error uninstalling Quillmark Agent", "Error: The extension is busy.", AlertStyle::critical}},
    };
    for (const auto& shot : shots) {
        const auto box = QtAlertPresenter::makeMessageBox(shot.alert);
        box->show();
        test::settleWidgets();
        // The expected texts come from the alert itself, so a new row in the table needs no other
        // change.
        EXPECT_THAT(
            test::checkScreenshot(*box, shot.name, {shot.alert.title, shot.alert.informativeText, "OK"})
                .problems,
            IsEmpty())
            << shot.name;
    }
}

}  // namespace
}  // namespace qm::app
