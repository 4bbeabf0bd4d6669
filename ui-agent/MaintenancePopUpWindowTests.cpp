/*
 * Tests the pop-up through its public face, from a list handed to the model to the text, colours
 * and geometry on screen, and through real End requests to a test server. Time is a manual clock,
 * so nothing counts down until a test advances it, and queued work must be drained before the rows
 * are looked at. Alerts and log lines are recorded instead of shown. Two further tests check the
 * bar's drawing style by itself.
 */
#include "ui-agent/MaintenancePopUpWindow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <algorithm>

#include "platform/dispatch/RunLoop.h"
#include "platform/ui/AlertText.h"
#include "platform/ui/testing/QtMessages.h"
#include "platform/ui/testing/QtTestApplication.h"
#include "platform/ui/testing/ScreenshotCheck.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/server/QMNetworkRequest.h"
#include "shared/ui/QtAlertPresenter.h"
#include "shared/ui/testing/RecordingAlertPresenter.h"
#include "tests/server/TestServerProcess.h"
#include "ui-agent/BarProgressStyle.h"
#include "ui-agent/MaintenanceModeView.h"
#include "ui-agent/SessionStorage.h"

namespace qm::uiagent {
namespace maintenance_popup_tests {

using namespace std::chrono_literals;

// Gives each test a fresh pop-up with its own clock, storage, alert recorder and log recorder. The
// pop-up gets the same clock that `mode` reads, so dates and count-downs agree to the second.
class MaintenancePopUpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The Qt application has to exist before the first widget is made.
        qm::test::testApplication();
        storage->setComputerRegisterInfo({"computer-1", "key-1"});
        storage->setApiServer("http://127.0.0.1:9/");
        popUp = MaintenancePopUpWindow::create(std::make_shared<QMNetworkRequest>(), storage, clock);
    }
    void TearDown() override {
        // The pop-up goes first and the queue is drained after it, so work it left behind runs
        // here and not in the next test.
        popUp.reset();
        drainMainQueue();
    }

    // Dates are taken from the manual clock, and the window's length is the sum of both spans:
    // started 5 minutes ago and ending in 5 makes a 10-minute window that is half over.
    MaintenanceMode mode(const std::string& id, std::chrono::seconds startedAgo, std::chrono::seconds endsIn,
                         QMMaintenanceType type = QMMaintenanceType::learning) const {
        MaintenanceMode m;
        m.maintenanceId = id;
        m.type = type;
        m.permitEnd = true;
        m.startDate = clock->now() - startedAgo;
        m.endDate = clock->now() + endsIn;
        return m;
    }
    // Hands the agent's list over and lets the window and its rows follow.
    void update(const std::vector<MaintenanceMode>& modes) {
        // The list changes at once, but the rows follow in a queued rebuild. A drained task may
        // queue another, so draining goes on until a pass finds nothing.
        popUp->modes()->update(modes);
        while (drainMainQueue() > 0) {
        }
    }
    std::vector<MaintenanceModeView*> rows() const { return popUp->content()->rows(); }
    MaintenanceModeView* row(std::size_t index = 0) const {
        auto all = rows();
        // Null past the end, so a test asserts the number of rows before it uses one; `endText`
        // dereferences the result unchecked.
        return index < all.size() ? all[index] : nullptr;
    }
    std::string endText(std::size_t index = 0) const { return row(index)->endButton()->text().toStdString(); }
    // One second on the clock; the rows' timers fire.
    void secondPasses() {
        clock->advance(1s);
        // The main loop has to run for the timers to fire; it stops once a drain finds the queue
        // empty.
        runMainLoopUntil([] { return drainMainQueue() == 0; });
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<SessionStorage> storage = std::make_shared<SessionStorage>(std::nullopt);
    std::shared_ptr<qm::test::RecordingAlertPresenter> alerts =
        std::make_shared<qm::test::RecordingAlertPresenter>();
    // Puts the recorder in place of the alert presenter for as long as the fixture lives.
    AlertDialogs::Scoped installAlerts{alerts};
    std::shared_ptr<qm::test::RecordingLogger> logger = std::make_shared<qm::test::RecordingLogger>();
    Logger::Scoped installLogger{logger};
    // Declared last, so it would be destroyed before the recorders above are uninstalled.
    std::shared_ptr<MaintenancePopUpWindow> popUp;
};

TEST_F(MaintenancePopUpTest, ARowCountsDownFromItsFirstShowingEverySecond) {
    update({mode("m1", 0s, 10min)});
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_TRUE(popUp->window()->isVisible());
    EXPECT_EQ(AlertText::asRead(row()->textLabel()->text()).toStdString(),
              "Quillmark Application Control Learning Mode is temporarily enabled");
    // The clock has not moved since the entry was made, so the full ten minutes show and the bar
    // is at 0.
    EXPECT_EQ(endText(), "End (00:10:00)");
    EXPECT_DOUBLE_EQ(row()->progress(), 0);
    clock->advance(1s);
    // Waits for the label itself to change: the tick arrives through the main loop, not from
    // advancing the clock.
    ASSERT_TRUE(runMainLoopUntil([&] { return endText() == "End (00:09:59)"; })) << endText();
}

TEST_F(MaintenancePopUpTest, ShowsTheCountDownAndTheBarOfEachWindow) {
    struct Case {
        const char* name;
        std::chrono::seconds startedAgo;
        std::chrono::seconds endsIn;
        const char* endText;
        double progress;
    };
    // 72 hours are exactly 3 days, which brings in the fourth field for days. In the second case 5
    // of 10 minutes have passed, so the bar stands at 0.5.
    const Case cases[] = {
        {"a mode of 3 days at its start: four fields", 0s, 72h, "End (03:00:00:00)", 0},
        {"half of a 10-minute window: half a bar", 5min, 5min, "End (00:05:00)", 0.5},
    };
    for (const auto& c : cases) {
        // The case's name serves as the id, and the list is emptied after each case, so no row
        // carries over.
        update({mode(c.name, c.startedAgo, c.endsIn)});
        ASSERT_EQ(rows().size(), 1u) << c.name;
        EXPECT_EQ(endText(), c.endText) << c.name;
        EXPECT_DOUBLE_EQ(row()->progress(), c.progress) << c.name;
        update({});
    }
}

TEST_F(MaintenancePopUpTest, TheEndPassingRemovesTheRowAtTheNextTickAndHidesTheWindowAfterTheLast) {
    // One row ends in a second and the other in an hour, so the first can go while the window has
    // reason to stay.
    update({mode("short", 1min, 1s), mode("long", 1min, 1h, QMMaintenanceType::lockdown)});
    ASSERT_EQ(rows().size(), 2u);
    // After this second the clock stands exactly at the end. The row goes only when the end lies
    // in the past, which takes the second tick.
    secondPasses();
    EXPECT_EQ(rows().size(), 2u) << "at its end, not past it";
    secondPasses();
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(row()->mode().id, "long");
    EXPECT_TRUE(popUp->window()->isVisible());
    // Index 0 is "short": ending by time sets the same flag as ending by the button, and `rebuild`
    // skips the entry for it.
    EXPECT_TRUE(popUp->modes()->modes()[0].endedByUser) << "the ended entry stays listed, hidden";

    // The same two ticks with no other row left, so this time the window has to hide as well.
    update({mode("last", 1min, 1s)});
    popUp->modes()->remove("long", false);
    secondPasses();
    secondPasses();
    EXPECT_TRUE(rows().empty());
    EXPECT_FALSE(popUp->window()->isVisible());
}

TEST_F(MaintenancePopUpTest, AZeroLengthWindowShowsAFullBarAndEndsAtItsFirstTick) {
    auto undated = mode("m1", 0s, 0s);
    // `mode` fills in both dates, so they are cleared to get an entry without any.
    undated.startDate.reset();
    undated.endDate.reset();
    update({undated});
    ASSERT_EQ(rows().size(), 1u);
    // With no dates there is no span to measure, and the bar counts as full. Unlike a dated entry
    // at its exact end, this one is gone after a single tick.
    EXPECT_DOUBLE_EQ(row()->progress(), 1);
    secondPasses();
    EXPECT_TRUE(rows().empty());
    EXPECT_FALSE(popUp->window()->isVisible());
}

// The agent may hand over a mode under an id already listed but of another
// type: the list replaces the entry, and the row showed the old type's
// sentence and count-down, being kept for its id alone.
TEST_F(MaintenancePopUpTest, AModeThatChangesTypeUnderTheSameIdNoLongerShowsTheOldTypesText) {
    update({mode("m1", 0s, 10min, QMMaintenanceType::learning), mode("m2", 0s, 5min)});
    ASSERT_EQ(rows().size(), 2u);
    // Kept to compare the pointer later: the same address shows that the row was reused, where
    // equal text would also fit a new row.
    MaintenanceModeView* kept = row(1);

    // The clock has not moved, so "m2" is built with the same dates as before and compares equal
    // to the listed entry. "m1" differs in type and in its end.
    update({mode("m1", 0s, 1h, QMMaintenanceType::lockdown), mode("m2", 0s, 5min)});
    // The replaced entry is listed anew, after the one kept.
    ASSERT_EQ(rows().size(), 2u);
    EXPECT_EQ(row(0), kept) << "an unchanged entry keeps its row and count-down";
    EXPECT_EQ(row(0)->mode().id, "m2");
    MaintenanceModeView* changed = row(1);
    EXPECT_EQ(changed->mode().id, "m1");
    EXPECT_EQ(changed->mode().type, QMMaintenanceType::lockdown);
    EXPECT_EQ(AlertText::asRead(changed->textLabel()->text()).toStdString(),
              "Quillmark Lockdown is temporarily enabled");
    EXPECT_EQ(endText(1), "End (01:00:00)");
    EXPECT_TRUE(popUp->window()->isVisible());
}

TEST_F(MaintenancePopUpTest, SitsBorderlessInTheTopRightCornerAndWrapsALongTextWhole) {
    // Shown offscreen, it printed Qt's "This plugin does not support
    // raise()", which Qt asks of every tool window it shows.
    const qm::test::QtMessages messages;
    // The first sentence is too long for one line; the second entry's 80 hours give a count-down
    // with days and so a wider button.
    update({mode("m1", 0s, 10min, QMMaintenanceType::learningHashOnly),
            mode("m2", 0s, 80h, QMMaintenanceType::isolation)});
    QWidget* window = popUp->window();
    ASSERT_TRUE(window->isVisible());
    EXPECT_THAT(messages.said(), ::testing::Not(::testing::Contains("This plugin does not support raise()")));
    EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    // The available geometry leaves out space the desktop reserves for itself, and the margin of
    // 10 is counted from its edges.
    const QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(window->geometry().right(), visible.right() - 10);
    EXPECT_EQ(window->geometry().top(), visible.top() + 10);
    // 300 for the rows and 16 on either side make 332.
    EXPECT_EQ(window->width(), 300 + 2 * MaintenancePopUpContent::defaultPadding);

    QLabel* longText = row(0)->textLabel();
    const QFontMetrics metrics(longText->font());
    // Shows first that the text cannot fit on one line of 300; otherwise the height check after it
    // would prove nothing about wrapping.
    EXPECT_GT(metrics.horizontalAdvance(longText->text()), 300) << "the sentence needs two lines";
    EXPECT_GE(longText->height(), 2 * metrics.lineSpacing()) << "both lines shown";
    for (auto* r : rows()) {
        // The two height checks bracket the label: at least what its text needs at its actual
        // width, and less than one line more than it needs at 300.
        EXPECT_GE(r->textLabel()->height(), r->textLabel()->heightForWidth(r->textLabel()->width()))
            << "never cut: " << r->textLabel()->text().toStdString();
        QPushButton* end = r->endButton();
        EXPECT_GE(end->width(), end->sizeHint().width()) << "whole label: " << end->text().toStdString();
        EXPECT_LT(r->textLabel()->height(), r->textLabel()->heightForWidth(300) + metrics.lineSpacing())
            << "no empty line under " << r->textLabel()->text().toStdString();
        // `geometry()` is in screen coordinates, so the button's place in the window is shifted by
        // the window's position. The window has no frame that would set the two apart.
        EXPECT_TRUE(window->geometry().contains(
            QRect(end->mapTo(window, QPoint(0, 0)) + window->pos(), end->size())));
    }
}

TEST_F(MaintenancePopUpTest, ScreenshotsWithOneRowAndWithALongWrappedTextAndItsCountDown) {
    // Progress is 0 and the clock stands still, so the picture does not depend on when it is
    // taken.
    update({mode("m1", 0s, 10min)});
    EXPECT_THAT(qm::test::checkScreenshot(
                    *popUp->window(), "maintenance-popup-one-row",
                    {"Quillmark Application Control Learning Mode is temporarily enabled", "End (00:10:00)"})
                    .problems,
                ::testing::IsEmpty());

    // "m1" is not in this list, so its row goes and two new ones come. 80 hours are 3 days and 8
    // hours, read as 03:08:00:00.
    update({mode("m3", 0s, 10min, QMMaintenanceType::learningHashOnly),
            mode("m2", 0s, 80h, QMMaintenanceType::isolation)});
    ASSERT_EQ(rows().size(), 2u);
    EXPECT_THAT(qm::test::checkScreenshot(
                    *popUp->window(), "maintenance-popup-two-rows",
                    {"Quillmark Application Control Learning Hash Only mode is temporarily enabled",
                     "End (00:10:00)", "Quillmark Isolation is temporarily enabled", "End (03:08:00:00)"})
                    .problems,
                ::testing::IsEmpty());
}

// The pop-up's title broke the mode's name ("…Learning" / "Mode is
// temporarily enabled"): every mode's name that fits the row stays on one
// line, and "enabled" never ends alone on a line.
TEST_F(MaintenancePopUpTest, ATitleKeepsTheModesNameOnOneLine) {
    // Two types share the name "Monitor Only" but are separate cases, since each has a sentence of
    // its own to wrap.
    const struct {
        QMMaintenanceType type;
        const char* name;
    } cases[] = {
        {QMMaintenanceType::learning, "Learning Mode"},
        {QMMaintenanceType::installation, "Installation Mode"},
        {QMMaintenanceType::learningHashOnly, "Learning Hash Only mode"},
        {QMMaintenanceType::applicationMonitorOnly, "Monitor Only"},
        {QMMaintenanceType::storageMonitorOnly, "Monitor Only"},
        {QMMaintenanceType::elevation, "Elevation mode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The id stays "m1" throughout: the changed type alone makes the entry unequal and brings
        // a new row, so the list needs no emptying between cases.
        update({mode("m1", 0s, 10min, c.type)});
        ASSERT_EQ(rows().size(), 1u);
        const QStringList lines = qm::test::wrappedLines(*row()->textLabel());
        ASSERT_FALSE(lines.isEmpty());
        // The name must lie whole within a single line; a name broken over two lines is found in
        // neither.
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QString& line) {
            return line.contains(QString::fromLatin1(c.name));
        })) << lines.join(" | ").toStdString();
        EXPECT_NE(lines.back().trimmed(), "enabled") << lines.join(" | ").toStdString();
        // The lines put together must give back the whole sentence, which shows that the checks
        // above saw all of its text.
        EXPECT_EQ(lines.join(QString()).simplified(),
                  AlertText::asRead(row()->textLabel()->text()).simplified());
    }
}

// A dark palette as the appearance turning dark gives the windows.
QPalette popUpDarkPalette(QPalette palette) {
    // All three groups are set, so the colours do not depend on whether the window is active or a
    // widget enabled.
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Window, QColor(30, 30, 30));
        palette.setColor(group, QPalette::Base, QColor(40, 40, 40));
        palette.setColor(group, QPalette::Button, QColor(50, 50, 50));
        for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
            palette.setColor(group, role, QColor(235, 235, 235));
    }
    return palette;
}

// The button's background, beside its text inside the outline.
QRgb endButtonBackground(QPushButton* end) {
    // Grabs the button alone, so the coordinates are its own: column 3, at half its height.
    return end->grab().toImage().pixel(3, end->height() / 2);
}

// The End button's look was chosen once, when its row was made: a row made
// in a light appearance kept its white button after the appearance turned
// dark, and the reverse.
TEST_F(MaintenancePopUpTest, TheEndButtonKeepsItsLightLookNoLongerWhenTheAppearanceTurnsDark) {
    update({mode("m1", 0s, 10min)});
    ASSERT_EQ(rows().size(), 1u);
    const QPalette light = popUp->window()->palette();
    struct Step {
        QPalette palette;
        bool dark;
        QRgb background;
    };
    // Goes from light to dark, back, and to dark again, so each direction is tried on one and the
    // same row. The list is not updated in between, so a new row cannot hide a look that failed to
    // follow.
    const Step steps[] = {{popUpDarkPalette(light), true, qRgb(80, 80, 80)},
                          {light, false, qRgb(255, 255, 255)},
                          {popUpDarkPalette(light), true, qRgb(80, 80, 80)}};
    for (const auto& step : steps) {
        // Set on the window only; the row and its button get the palette as its descendants.
        popUp->window()->setPalette(step.palette);
        EXPECT_EQ(row()->isDark(), step.dark);
        EXPECT_EQ(endButtonBackground(row()->endButton()), step.background) << step.dark;
    }
}

// In the dark appearance End's label was dark on grey at 4.26:1 while every
// other text of the pop-up was light: each text reads at 4.5:1 at least in
// both appearances, End's inside its outline.
TEST_F(MaintenancePopUpTest, EveryTextOfARowReadsInBothAppearances) {
    update({mode("m1", 0s, 10min)});
    ASSERT_EQ(rows().size(), 1u);
    const QPalette light = popUp->window()->palette();
    // The windows are the one-row screenshots' own, which check their texts:
    // measured on a rendering of their own, not saved a second time.
    const struct {
        const char* name;
        QPalette palette;
    } appearances[] = {{"light", light}, {"dark", popUpDarkPalette(light)}};
    for (const auto& appearance : appearances) {
        SCOPED_TRACE(appearance.name);
        popUp->window()->setPalette(appearance.palette);
        // One picture serves both measurements of an appearance, so the label and the button are
        // seen in the same state.
        const QImage image = popUp->window()->grab().toImage();
        // Gives a widget's rectangle in the picture's coordinates, drawn in by `inset` on every
        // side: with 3, a 100 by 24 button is measured over 94 by 18, without its outline.
        const auto area = [&](QWidget* widget, int inset) {
            return QRect(widget->mapTo(popUp->window(), QPoint(0, 0)), widget->size())
                .adjusted(inset, inset, -inset, -inset);
        };
        EXPECT_GE(qm::test::renderedContrast(image, area(row()->textLabel(), 0)), 4.5);
        EXPECT_GE(qm::test::renderedContrast(image, area(row()->endButton(), 3)), 4.5);
    }
}

TEST_F(MaintenancePopUpTest, ScreenshotsInTheDarkAppearance) {
    // The palette is set before there is any row, so here the row is made in the dark and does not
    // have to change.
    popUp->window()->setPalette(popUpDarkPalette(popUp->window()->palette()));
    update({mode("m1", 0s, 10min)});
    const auto one = qm::test::checkScreenshot(
        *popUp->window(), "maintenance-popup-one-row-dark",
        {"Quillmark Application Control Learning Mode is temporarily enabled", "End (00:10:00)"});
    EXPECT_THAT(one.problems, ::testing::IsEmpty());
    EXPECT_EQ(endButtonBackground(row()->endButton()), qRgb(80, 80, 80));
    // Reads the saved picture at (4, 4), in the padding where no row draws. The point is inside
    // the rounded corner: it lies about 8.5 from the corner's centre at (10, 10), less than the
    // radius of 10.
    EXPECT_LT(QColor(QImage(QString::fromStdString(one.png.string())).pixel(4, 4)).lightness(), 128)
        << "the pop-up's background is the dark window colour";

    update({mode("m3", 0s, 10min, QMMaintenanceType::learningHashOnly),
            mode("m2", 0s, 80h, QMMaintenanceType::isolation)});
    ASSERT_EQ(rows().size(), 2u);
    EXPECT_THAT(qm::test::checkScreenshot(
                    *popUp->window(), "maintenance-popup-two-rows-dark",
                    {"Quillmark Application Control Learning Hash Only mode is temporarily enabled",
                     "End (00:10:00)", "Quillmark Isolation is temporarily enabled", "End (03:08:00:00)"})
                    .problems,
                ::testing::IsEmpty());
}

TEST(BarProgressStyle, FillsWithItsColourInLightAndWithTheSystemBlueInDark) {
    const QColor fill = QColor::fromRgbF(0, 0.69f, 0.84f);
    struct Case {
        bool dark;
        QColor fillColor;
        bool systemBlue;
        QColor track;
    };
    // The first two cases share a colour and differ only in appearance. The third passes red in
    // the dark and still expects the blue, so the caller's colour counts in light alone.
    const Case cases[] = {{false, fill, false, QColor(200, 200, 200)},
                          {true, fill, true, QColor(85, 85, 85)},
                          {true, Qt::red, true, QColor(85, 85, 85)}};
    for (const auto& c : cases) {
        // The last value does not enter into either colour checked here.
        BarProgressStyle style{c.dark, c.fillColor, 6};
        if (c.systemBlue)
            EXPECT_EQ(style.effectiveFillColor(), QColor(10, 132, 255));
        else
            EXPECT_EQ(style.effectiveFillColor(), c.fillColor);
        EXPECT_EQ(style.trackColor(), c.track);
    }
}

TEST(BarProgressStyle, DrawsTheFillAsWideAsTheFraction) {
    qm::test::testApplication();
    const QColor fill(0, 176, 214);
    for (double fraction : {0.0, 0.5, 1.0}) {
        // Starts out transparent, so a pixel in the fill colour can only come from the drawing.
        // The fill is opaque, which premultiplied storage leaves unchanged, so an exact comparison
        // holds.
        QImage image(200, 25, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            // The inner block ends the painter before the image is read.
            QPainter painter(&image);
            BarProgressStyle{false, fill, 6}.draw(painter, QRectF(0, 0, 200, 25), fraction);
        }
        int filled = 0;
        // Counts along row 12, the middle of 25, where the round ends reach furthest out. A
        // fraction of 0.5 should give 100 pixels, give or take 3.
        for (int x = 0; x < 200; ++x)
            if (image.pixelColor(x, 12) == fill) ++filled;
        // The round ends' edges are shaded, not filled.
        EXPECT_NEAR(filled, 200 * fraction, 3) << fraction;
    }
}

// The End buttons of two rows stood at x = 193 and 170, each as wide as its
// own count-down, and an empty bar was a tall white box with an outline that
// read as an empty text field. The rows' buttons line up, and a bar at 0 %
// is a thin grey groove.
TEST_F(MaintenancePopUpTest, TheRowsEndButtonsLineUpAndAnEmptyBarIsAGroove) {
    update({mode("m3", 0s, 10min, QMMaintenanceType::learningHashOnly),
            mode("m2", 0s, 80h, QMMaintenanceType::isolation)});
    ASSERT_EQ(rows().size(), 2u);
    QWidget* window = popUp->window();
    const auto place = [&](QWidget* widget) {
        return QRect(widget->mapTo(window, QPoint(0, 0)), widget->size());
    };
    // The rows stand one above the other, so the second button is moved up or down to the first
    // one's height before comparing. At y = 60 and 140 it moves by -80; left edge, width and
    // height are then what must agree.
    EXPECT_EQ(place(row(0)->endButton()),
              place(row(1)->endButton())
                  .translated(0, place(row(0)->endButton()).y() - place(row(1)->endButton()).y()));
    EXPECT_EQ(place(row(0)->progressBar()).right(), place(row(1)->progressBar()).right());
    EXPECT_DOUBLE_EQ(row(0)->progress(), 0);

    const QImage shot = window->grab().toImage();
    const QRect bar = place(row(0)->progressBar());
    // Taken 4 pixels left of the bar at its middle height, where only the pop-up's background is
    // drawn.
    const QRgb background = shot.pixel(bar.left() - 4, bar.center().y());
    // Walks down one column through the bar's middle and counts what differs from the background.
    // At 0 % there is no fill there, so the count is the height of the empty track.
    int drawnRows = 0;
    for (int y = bar.top(); y <= bar.bottom(); ++y)
        if (shot.pixel(bar.center().x(), y) != background) ++drawnRows;
    EXPECT_GE(drawnRows, 4);
    EXPECT_LE(drawnRows, 8) << "a groove, not a field as tall as End";
    const QColor groove = shot.pixelColor(bar.center());
    EXPECT_LT(groove.lightness(), QColor(background).lightness())
        << "darker than the window, not a white field";
}

// Adds a real server process for the requests that End sends. `SetUp` has already stored another
// address, so each test here stores the server's own before it presses End.
class MaintenancePopUpEndTest : public MaintenancePopUpTest {
  protected:
    qm::test::TestServerProcess server;
};

TEST_F(MaintenancePopUpEndTest, AFailedEndShowsTheAlertAndKeepsTheRowAndASecondPressSendsAgain) {
    storage->setApiServer(server.httpBaseUrl());
    // Only the first request is answered with 500; the second press gets the server's ordinary
    // answer, and the mode ends.
    server.scriptAnswer("endMaintenanceMode", 500, "", 1);
    update({mode("m1", 1min, 10min)});
    QTest::mouseClick(row()->endButton(), Qt::LeftButton);
    // The request runs on its own after the click, so the alert has to be waited for.
    ASSERT_TRUE(runMainLoopUntil([&] { return !alerts->alerts().empty(); }));
    const Alert alert = alerts->alerts()[0];
    EXPECT_EQ(alert.title, "Error ending maintenance mode");
    // The empty answer's label is the log's, not the alert's: the alert
    // ended on "With data:" and nothing.
    EXPECT_EQ(alert.informativeText, "'127.0.0.1' Bad status code received from server 500.");
    EXPECT_EQ(alert.style, AlertStyle::critical);
    EXPECT_EQ(logger->messages("error"),
              std::vector<std::string>{"UIAgent: Error sending end maintenance mode request ''127.0.0.1' Bad "
                                       "status code received from server 500. With data: '"});
    auto debug = logger->messages("debug");
    // Exactly one sending is logged at this point: the failed request is not repeated without
    // another press.
    EXPECT_EQ(std::count(debug.begin(), debug.end(), "UIAgent: Sending end maintenance mode m1"), 1);
    ASSERT_EQ(rows().size(), 1u) << "the row stays";

    QTest::mouseClick(row()->endButton(), Qt::LeftButton);
    // The answer marks the entry and the rebuild is queued after it, so the condition drains the
    // queue each time before it looks at the rows.
    ASSERT_TRUE(runMainLoopUntil([&] {
        drainMainQueue();
        return rows().empty();
    }));
    EXPECT_FALSE(popUp->window()->isVisible());
    EXPECT_TRUE(popUp->modes()->modes().at(0).endedByUser);
    auto requests = server.waitForRequests(2);
    ASSERT_EQ(requests.size(), 2u);
    // Both requests must carry the same mode's id together with the key and computer id stored in
    // `SetUp`, so the second is a full request of its own.
    for (const auto& request : requests) {
        EXPECT_EQ(request.endpoint, "endMaintenanceMode");
        EXPECT_EQ(request.header("MaintenanceId"), "m1");
        EXPECT_EQ(request.header("AuthKey"), "key-1");
        EXPECT_EQ(request.query, "ComputerId=computer-1");
    }
    // Still the one alert from the first press: a successful end shows none.
    EXPECT_EQ(alerts->alerts().size(), 1u);
}

TEST_F(MaintenancePopUpEndTest, TheErrorEndingMaintenanceModeAlertScreenshot) {
    storage->setApiServer(server.httpBaseUrl());
    // The same failure as in the test before, so the picture is of an alert the code really raised
    // and not of one made up here.
    server.scriptAnswer("endMaintenanceMode", 500, "", 1);
    update({mode("m1", 1min, 10min)});
    QTest::mouseClick(row()->endButton(), Qt::LeftButton);
    ASSERT_TRUE(runMainLoopUntil([&] { return !alerts->alerts().empty(); }));
    const Alert alert = alerts->alerts()[0];
    ASSERT_EQ(alert.title, "Error ending maintenance mode");

    // The recorded alert drawn as the real presenter draws it.
    const auto box = QtAlertPresenter::makeMessageBox(alert);
    box->show();
    // Showing takes effect through the event loop, so the picture waits until the box is visible.
    ASSERT_TRUE(qm::test::runEventsUntil([&] { return box->isVisible(); }));
    EXPECT_THAT(qm::test::checkScreenshot(*box, "alert-error-ending-maintenance-mode",
                                          {"Error ending maintenance mode", alert.informativeText, "OK"})
                    .problems,
                ::testing::IsEmpty());
    // The icon comes from the alert's critical style.
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
}

TEST_F(MaintenancePopUpEndTest, WithAnEmptyCustomServerStoredEndGoesToTheApiServer) {
    storage->setCustomApiServer("");
    storage->setApiServer(server.httpBaseUrl());
    update({mode("m1", 1min, 10min)});
    QTest::mouseClick(row()->endButton(), Qt::LeftButton);
    // The row goes only after a successful answer, so its going already shows that the request
    // arrived somewhere that accepted it.
    ASSERT_TRUE(runMainLoopUntil([&] {
        drainMainQueue();
        return rows().empty();
    }));
    // The test server received that request, exactly once, and no alert was raised on the way.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(alerts->alerts().empty());
}

}  // namespace maintenance_popup_tests
}  // namespace qm::uiagent
