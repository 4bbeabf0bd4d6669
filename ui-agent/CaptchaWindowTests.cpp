/*
 * Drives the captcha window the way a user does, with key presses and clicks, and checks the
 * alerts, the hub's requests and the state left behind by the endings. The fixture replaces the
 * alert presenter, the logger and the hub with recorders and builds the window over a seeded
 * random source and a scripted generator, or the real one when pixels matter. A typical test shows
 * a file, waits for the buttons to come back, answers, then runs the queued alerts before it looks
 * at the result. Spacing, screenshots and the dots' timing follow towards the end.
 */
#include "ui-agent/CaptchaWindow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <set>

#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTest>

#include "platform/dispatch/RunLoop.h"
#include "platform/ui/testing/QtTestApplication.h"
#include "platform/ui/testing/ScreenshotCheck.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/foundation/QMJSONDecoding.h"
#include "shared/ui/QtAlertPresenter.h"
#include "shared/ui/testing/RecordingAlertPresenter.h"
#include "ui-agent/CaptchaView.h"
#include "ui-agent/DotsActivityIndicator.h"
#include "ui-agent/testing/ScriptedCaptchaImageGenerator.h"
#include "ui-agent/testing/SeededCaptchaRandomSource.h"

namespace qm::uiagent {
namespace captcha_window_tests {

using windowtest::ScriptedCaptchaImageGenerator;
using windowtest::SeededCaptchaRandomSource;

// Built through the JSON decoder. The path is the one field that varies, and the hub below records
// just that, so it tells the files apart in the requests.
NotificationFileInfo blockedFile(const std::string& path) {
    const nlohmann::json json{{"applicationId", ""},
                              {"policyId", "p1"},
                              {"policyName", "Block"},
                              {"applicationName", "A"},
                              {"processName", "A"},
                              {"fullPath", path},
                              {"username", "alice"},
                              {"dateTime", "2026-12-13 10:00:00"},
                              {"serialNumber", "SN-1"},
                              {"deviceType", ""},
                              {"md5Hash", ""},
                              {"sha256", ""},
                              {"certs", nlohmann::json::array()},
                              {"logAction", true},
                              {"isApplication", true},
                              {"isDirectory", false},
                              {"isSelfApprovalAllowed", true},
                              {"actionId", 3},
                              {"actionType", 5}};
    return decodeWithFullErrorDescription<NotificationFileInfo>(json.dump());
}

class RecordingHub : public CaptchaWindowDelegate {
  public:
    void sendSelfApproveRequest(const NotificationFileInfo& fileInfo) override {
        requests.push_back(fileInfo.fullPath());
    }
    void captchaRetryLimitReached() override { ++retryLimits; }
    std::vector<std::string> requests;
    int retryLimits = 0;
};

// The recorders are members and so are in place before SetUp() makes the first window. The window
// is declared last and is destroyed first, while the presenter and the logger are still installed.
class CaptchaWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A QWidget needs the application object, so it is made before the first window.
        qm::test::testApplication();
        makeWindow(std::make_shared<ScriptedCaptchaImageGenerator>());
    }
    void TearDown() override {
        // A real drawing still under way when the test program ends would
        // paint while Qt's own statics are being destroyed.
        CaptchaViewModel::waitForDrawings();
        // After the wait, since a drawing queues its result for the main thread as it ends.
        drainMainQueue();
    }

    // A scripted drawing may be held for good; only the real ones, which
    // always end, are drawn where the program waits for them.
    void makeWindow(std::shared_ptr<const CaptchaImageGenerator> generator) {
        const DispatchQueue drawingQueue =
            generator ? DispatchQueue::global(QualityOfService::background) : CaptchaViewModel::drawings();
        auto model = std::make_shared<CaptchaViewModel>(
            QSizeF(500, 200), std::make_shared<SeededCaptchaRandomSource>(9), generator, drawingQueue);
        window = CaptchaWindow::create(model);
        // The window holds its hub weakly; the fixture's hub member keeps it alive.
        window->delegate = hub;
    }
    CaptchaViewModel& model() { return *window->captchaViewModel(); }
    CaptchaView& view() { return *window->captchaView(); }

    // Waits until the dialog's buttons are back, the image drawn.
    bool waitForButtons() {
        // If the button is already enabled this may return at once, so the step before it must
        // have disabled it.
        return runMainLoopUntil([&] { return view().verifyButton()->isEnabled(); });
    }
    // Runs the queued alerts and whatever their "OK" started.
    void confirmAlerts() {
        // Confirming one alert can queue another block, so this drains until a pass runs nothing.
        while (drainMainQueue() > 0) {
        }
    }
    void answer(const std::string& text) {
        view().answerField()->clear();
        QTest::keyClicks(view().answerField(), QString::fromStdString(text));
        // Return verifies through the field, so these tests cover the whole way from the keys to
        // the model.
        QTest::keyClick(view().answerField(), Qt::Key_Return);
    }

    std::shared_ptr<qm::test::RecordingAlertPresenter> alerts =
        std::make_shared<qm::test::RecordingAlertPresenter>();
    AlertDialogs::Scoped installAlerts{alerts};
    std::shared_ptr<qm::test::RecordingLogger> logger = std::make_shared<qm::test::RecordingLogger>();
    Logger::Scoped installLogger{logger};
    std::shared_ptr<RecordingHub> hub = std::make_shared<RecordingHub>();
    std::shared_ptr<CaptchaWindow> window;
};

TEST_F(CaptchaWindowTest, ShowsTheDialogsTextsAndDisablesItsButtonsWhileDrawing) {
    window->show(blockedFile("/Applications/A.app"));
    EXPECT_TRUE(window->window()->isVisible());
    EXPECT_EQ(window->window()->windowTitle(), "Quillmark CAPTCHA");
    EXPECT_EQ(view().regenerateButton()->text(), "Regenerate");
    EXPECT_EQ(view().verifyButton()->text(), "Verify");
    EXPECT_EQ(view().answerField()->placeholderText(), "Enter CAPTCHA");
    EXPECT_TRUE(view().verifyButton()->isDefault());
    EXPECT_EQ(view().imageArea()->size(), QSize(500, 200));
    // Checked before the main loop runs: however fast the drawing is, its result cannot have been
    // published yet.
    EXPECT_FALSE(view().verifyButton()->isEnabled());
    EXPECT_FALSE(view().regenerateButton()->isEnabled());
    EXPECT_TRUE(view().dotsIndicator()->isVisible());

    ASSERT_TRUE(waitForButtons());
    EXPECT_TRUE(view().regenerateButton()->isEnabled());
    EXPECT_FALSE(view().dotsIndicator()->isVisible());
    EXPECT_EQ(model().captchaImage().pixel(0, 0),
              ScriptedCaptchaImageGenerator::colourOf(model().captchaText()))
        << "the image of the code that will be checked";
}

TEST_F(CaptchaWindowTest, ARightAnswerSendsOneRequestForTheStoredFileHidesAndResets) {
    window->show(blockedFile("/Applications/A.app"));
    ASSERT_TRUE(waitForButtons());
    answer(model().captchaText());
    EXPECT_FALSE(view().verifyButton()->isEnabled()) << "disabled until the alert's OK ends the challenge";
    // Runs the alert and its OK, which reaches captchaVerified(): the request is sent, the file
    // forgotten and the window hidden.
    confirmAlerts();
    // Once shown with the warning icon, as if a success were a problem.
    EXPECT_EQ(alerts->alerts(), (std::vector<Alert>{{"CAPTCHA is correct",
                                                     "Wait for notification to run requested application.",
                                                     AlertStyle::informational}}));
    EXPECT_EQ(hub->requests, std::vector<std::string>{"/Applications/A.app"});
    EXPECT_FALSE(window->window()->isVisible());
    EXPECT_FALSE(window->blockedFileInfo());
    EXPECT_EQ(model().verifyCount(), 0);
    EXPECT_FALSE(model().captchaVerifiedStatus());
    EXPECT_TRUE(view().verifyButton()->isEnabled()) << "the reset clears the buttons' busy state";
}

TEST_F(CaptchaWindowTest, TwoWrongAnswersAskAgainSilentlyAndTheThirdEndsWithoutARequest) {
    window->show(blockedFile("/Applications/A.app"));
    ASSERT_TRUE(waitForButtons());
    for (int attempt = 1; attempt <= 2; ++attempt) {
        const std::string code = model().captchaText();
        answer("wrong");
        EXPECT_NE(model().captchaText(), code);
        EXPECT_EQ(view().answerField()->text(), "") << "the field is emptied";
        // A wrong answer draws again, and the next one is typed once that image is there. The
        // count is then 1 and later 2, below the limit of 3.
        ASSERT_TRUE(waitForButtons());
        confirmAlerts();
        EXPECT_TRUE(alerts->alerts().empty()) << attempt;
        EXPECT_TRUE(window->window()->isVisible());
    }
    // The count goes from 2 to 3 and sets the failed flag, whose alert leads to captchaFailed().
    answer("wrong");
    confirmAlerts();
    EXPECT_EQ(
        alerts->alerts(),
        (std::vector<Alert>{{"CAPTCHA is invalid", "Re-run application to retry.", AlertStyle::warning}}));
    EXPECT_EQ(hub->retryLimits, 1);
    EXPECT_TRUE(hub->requests.empty());
    EXPECT_FALSE(window->window()->isVisible());
    EXPECT_FALSE(window->blockedFileInfo());
    EXPECT_EQ(model().verifyCount(), 0);
}

TEST_F(CaptchaWindowTest, AVerifiedAnswerWithoutAStoredFileShowsTheInternalErrorAndSendsNothing) {
    // Never shown through show(): no file, and the empty answer matches the
    // empty code.
    model().verifyCaptcha();
    // The first alert's OK calls captchaVerified(), which finds no file, shows the second alert
    // and logs, then ends the challenge as usual.
    confirmAlerts();
    EXPECT_EQ(alerts->alerts(),
              (std::vector<Alert>{
                  {"CAPTCHA is correct", "Wait for notification to run requested application.",
                   AlertStyle::informational},
                  {"Internal error", "Cannot get information about requested file", AlertStyle::critical}}));
    EXPECT_EQ(logger->messages("error"), std::vector<std::string>{"Captcha Window: Blocked file info has not "
                                                                  "been set. Cannot send verified request."});
    EXPECT_TRUE(hub->requests.empty());
    EXPECT_FALSE(window->window()->isVisible());
}

TEST_F(CaptchaWindowTest, AFailedDrawingEndsWithTheInternalErrorAlertAndNoRequest) {
    // Replaces the window SetUp() made; the failing generator has to be in the model before show()
    // starts a drawing.
    makeWindow(std::make_shared<ScriptedCaptchaImageGenerator>(/*fails=*/true));
    window->show(blockedFile("/Applications/A.app"));
    ASSERT_TRUE(runMainLoopUntil([&] { return !alerts->alerts().empty(); }));
    confirmAlerts();
    EXPECT_EQ(alerts->alerts(),
              (std::vector<Alert>{
                  {"CAPTCHA Internal error", "CAPTCHA image cannot be generated.", AlertStyle::warning}}));
    EXPECT_TRUE(hub->requests.empty());
    EXPECT_EQ(hub->retryLimits, 0);
    EXPECT_FALSE(window->window()->isVisible());
    EXPECT_FALSE(window->blockedFileInfo());
}

TEST_F(CaptchaWindowTest, ClosingMidChallengeSendsNothingAndTheNextFileHasThreeTries) {
    window->show(blockedFile("/Applications/A.app"));
    ASSERT_TRUE(waitForButtons());
    answer("wrong");
    ASSERT_TRUE(waitForButtons());
    answer("wrong");
    ASSERT_TRUE(waitForButtons());
    // Goes through closeEvent(), so windowWillClose() forgets the file and resets the count
    // without telling the hub.
    window->window()->close();
    confirmAlerts();
    EXPECT_FALSE(window->window()->isVisible());
    EXPECT_FALSE(window->blockedFileInfo());
    EXPECT_EQ(model().verifyCount(), 0);

    window->show(blockedFile("/Applications/B.app"));
    ASSERT_TRUE(waitForButtons());
    answer("wrong");
    ASSERT_TRUE(waitForButtons());
    // Second wrong answer for B. Had the two for A been kept, the first one here would have made 3
    // and brought up the invalid alert.
    answer("wrong");
    ASSERT_TRUE(waitForButtons());
    confirmAlerts();
    EXPECT_TRUE(alerts->alerts().empty()) << "two wrong answers for the new file are not the limit";
    answer(model().captchaText());
    confirmAlerts();
    EXPECT_EQ(hub->requests, std::vector<std::string>{"/Applications/B.app"});
    EXPECT_EQ(hub->retryLimits, 0);
}

TEST_F(CaptchaWindowTest, ASecondShowReplacesTheFileAndTheCode) {
    window->show(blockedFile("/Applications/A.app"));
    ASSERT_TRUE(waitForButtons());
    const std::string first = model().captchaText();
    // No ending comes between the two calls, so the stored file is overwritten and the first code,
    // already drawn, is dropped with its image.
    window->show(blockedFile("/Applications/B.app"));
    EXPECT_NE(model().captchaText(), first);
    ASSERT_TRUE(waitForButtons());
    answer(model().captchaText());
    confirmAlerts();
    EXPECT_EQ(hub->requests, std::vector<std::string>{"/Applications/B.app"});
}

TEST_F(CaptchaWindowTest, RegenerateDrawsANewCodeAndKeepsTheCount) {
    window->show(blockedFile("/Applications/A.app"));
    ASSERT_TRUE(waitForButtons());
    answer("wrong");
    ASSERT_TRUE(waitForButtons());
    const std::string code = model().captchaText();
    QTest::mouseClick(view().regenerateButton(), Qt::LeftButton);
    EXPECT_FALSE(view().verifyButton()->isEnabled());
    EXPECT_NE(model().captchaText(), code);
    // generateCaptcha() leaves verifyCount_ alone, so regenerating neither costs a try nor gives
    // one back.
    EXPECT_EQ(model().verifyCount(), 1);
    ASSERT_TRUE(waitForButtons());
}

TEST_F(CaptchaWindowTest, WithoutAHubTheWindowStillHidesAndResets) {
    // delegate.lock() then gives null and the request is skipped, but captchaVerified() still
    // reaches end().
    window->delegate.reset();
    window->show(blockedFile("/Applications/A.app"));
    ASSERT_TRUE(waitForButtons());
    answer(model().captchaText());
    confirmAlerts();
    EXPECT_FALSE(window->window()->isVisible());
    EXPECT_FALSE(window->blockedFileInfo());
}

TEST_F(CaptchaWindowTest, TheRealDrawingReachesTheDialog) {
    // Null makes the model build the real generator and puts its drawing on the queue TearDown()
    // waits for.
    makeWindow(nullptr);
    window->show(blockedFile("/Applications/A.app"));
    ASSERT_TRUE(waitForButtons());
    const QImage image = model().captchaImage();
    EXPECT_EQ(image.size(), QSize(500, 200));
    std::set<QRgb> colours;
    // One pixel in five along the middle row makes 100 samples. The blank image would give a
    // single colour.
    for (int x = 0; x < image.width(); x += 5) colours.insert(image.pixel(x, image.height() / 2));
    EXPECT_GT(colours.size(), 10u) << "drawn, not the blank image";
}

// "Regenerate" once filled its button to the border and sat against the
// field: each button keeps room round its label, the row its spacing, and
// the dialog its margins. The image touched the window's top edge.
TEST_F(CaptchaWindowTest, TheButtonsHaveRoomRoundTheirLabelsAndFromTheEdges) {
    window->show(blockedFile("/Applications/A.app"));
    ASSERT_TRUE(waitForButtons());
    const QWidget& dialog = *window->window();
    const QRect image(view().imageArea()->mapTo(&dialog, QPoint(0, 0)), view().imageArea()->size());
    EXPECT_EQ(image.top(), 16);
    EXPECT_EQ(image.left(), 16);
    // QRect::right() is the last column inside: an image 500 wide starting at 16 ends at 515,
    // which in a dialog 532 wide is 532 - 1 - 16.
    EXPECT_EQ(image.right(), dialog.width() - 1 - 16);
    const QRect field = view().answerField()->geometry();
    for (const QPushButton* button : {view().regenerateButton(), view().verifyButton()}) {
        SCOPED_TRACE(button->text().toStdString());
        const int label = QFontMetrics(button->font()).horizontalAdvance(button->text());
        EXPECT_GE(button->width() - label, 2 * 10) << "room on either side of the label";
        // mapTo() gives dialog coordinates for the margins, while geometry() is relative to the
        // parent and serves for the distance to the field beside it.
        const QRect inDialog(button->mapTo(&dialog, QPoint(0, 0)), button->size());
        EXPECT_GE(inDialog.left(), 16);
        EXPECT_LE(inDialog.right(), dialog.width() - 1 - 16);
        EXPECT_LE(inDialog.bottom(), dialog.height() - 1 - 16);
        const QRect besideField = button->geometry();
        // One difference is negative, depending on the side the button is on, and the larger one
        // is the gap. With the field starting at 110 and a button ending at 101 it is 110 - 101 -
        // 1 = 8 pixels.
        EXPECT_GE(std::max(field.left() - besideField.right() - 1, besideField.left() - field.right() - 1), 8)
            << "spaced from the field";
    }
}

TEST_F(CaptchaWindowTest, ScreenshotsWhileDrawingAndWithTheImage) {
    // A held drawing keeps the dialog in its busy state for as long as the screenshot takes.
    auto held = std::make_shared<ScriptedCaptchaImageGenerator>(/*fails=*/false, /*holds=*/true);
    makeWindow(held);
    window->show(blockedFile("/Applications/A.app"));
    EXPECT_TRUE(view().dotsIndicator()->isVisible());
    EXPECT_FALSE(view().verifyButton()->isEnabled());
    EXPECT_THAT(
        qm::test::checkScreenshot(*window->window(), "captcha-drawing", {"Regenerate", "Verify"}).problems,
        ::testing::IsEmpty());
    held->release(model().captchaText());
    ASSERT_TRUE(waitForButtons());

    makeWindow(nullptr);
    window->show(blockedFile("/Applications/A.app"));
    QWidget& dialog = *window->window();
    ASSERT_TRUE(waitForButtons());
    // A new image fades in; the screenshot is of the image in full.
    const auto drawnColours = [&] {
        const QImage shown = view().imageArea()->grab().toImage();
        std::set<QRgb> colours;
        for (int x = 0; x < shown.width(); x += 5) colours.insert(shown.pixel(x, shown.height() / 2));
        return colours.size();
    };
    // qWaitFor() processes events, which the fade needs in order to advance, for up to 10000 ms.
    EXPECT_TRUE(QTest::qWaitFor([&] { return drawnColours() > 10u; }, 10000));
    // Once the fade has ended the area shows the image, whole, on white.
    const auto fadedIn = [&] {
        const QImage shown = view().imageArea()->grab().toImage();
        // What the area should show at the end: the image painted over white, in the size of the
        // grab, to compare pixel by pixel.
        QImage full(shown.size(), QImage::Format_ARGB32_Premultiplied);
        full.fill(Qt::white);
        // The painter is a temporary, so it has finished with the image by the end of the
        // statement and the pixels can be read.
        QPainter(&full).drawImage(QRectF(full.rect()), model().captchaImage());
        // 23 points from 20 to 460 along the row at 100, half the height. One that differs means
        // the fade is still under way.
        for (int x = 20; x < 480; x += 20)
            if (shown.pixel(x, 100) != full.pixel(x, 100)) return false;
        return true;
    };
    EXPECT_TRUE(QTest::qWaitFor(fadedIn, 10000));
    // Typed without Return, so the text shows in the picture and no answer is checked.
    QTest::keyClicks(view().answerField(), "ab12");
    const auto shot = qm::test::checkScreenshot(dialog, "captcha-image", {"Regenerate", "Verify", "ab12"});
    EXPECT_THAT(shot.problems, ::testing::IsEmpty());

    // The drawn code must reach the screen, not only the model.
    const QImage png(QString::fromStdString(shot.png.string()));
    ASSERT_FALSE(png.isNull());
    // The picture holds the whole dialog, so the image area's place in it is needed to sample its
    // middle row.
    const QRect area(view().imageArea()->mapTo(&dialog, QPoint(0, 0)), view().imageArea()->size());
    std::set<QRgb> colours;
    for (int x = area.left(); x <= area.right(); x += 5) colours.insert(png.pixel(x, area.center().y()));
    EXPECT_GT(colours.size(), 10u) << "the image area is drawn in the screenshot";
}

// Each of the four endings' alerts, drawn as the real presenter draws it.
TEST_F(CaptchaWindowTest, ScreenshotsOfTheFourAlerts) {
    struct Case {
        const char* name;
        // Holds a capturing lambda, since the flows work on the fixture.
        std::function<void()> flow;
        Alert alert;
    };
    const Case cases[] = {
        {"captcha-alert-correct",
         [&] {
             window->show(blockedFile("/Applications/A.app"));
             // A failed ASSERT returns from the lambda, not from the test, so the checks after
             // flow() still run.
             ASSERT_TRUE(waitForButtons());
             answer(model().captchaText());
         },
         {"CAPTCHA is correct", "Wait for notification to run requested application.",
          AlertStyle::informational}},
        {"captcha-alert-invalid",
         [&] {
             window->show(blockedFile("/Applications/A.app"));
             for (int attempt = 0; attempt < 3; ++attempt) {
                 ASSERT_TRUE(waitForButtons());
                 answer("wrong");
             }
         },
         {"CAPTCHA is invalid", "Re-run application to retry.", AlertStyle::warning}},
        {"captcha-alert-internal-error",
         [&] { model().verifyCaptcha(); },
         {"Internal error", "Cannot get information about requested file", AlertStyle::critical}},
        {"captcha-alert-image-failed",
         [&] {
             makeWindow(std::make_shared<ScriptedCaptchaImageGenerator>(/*fails=*/true));
             window->show(blockedFile("/Applications/A.app"));
             ASSERT_TRUE(runMainLoopUntil([&] { return !alerts->alerts().empty(); }));
         },
         {"CAPTCHA Internal error", "CAPTCHA image cannot be generated.", AlertStyle::warning}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto recorded = std::make_shared<qm::test::RecordingAlertPresenter>();
        AlertDialogs::Scoped scoped{recorded};
        // The flows read the fixture's alerts member, so it has to point to this case's presenter.
        alerts = recorded;
        // A new window for the case, so that no count, file or code is left from the one before.
        makeWindow(std::make_shared<ScriptedCaptchaImageGenerator>());
        c.flow();
        confirmAlerts();
        ASSERT_FALSE(recorded->alerts().empty());
        // The last alert, because the flow without a file records two: the correct answer and then
        // the internal error.
        const Alert shown = recorded->alerts().back();
        EXPECT_EQ(shown, c.alert);
        const auto box = QtAlertPresenter::makeMessageBox(shown);
        box->show();
        ASSERT_TRUE(qm::test::runEventsUntil([&] { return box->isVisible(); }));
        EXPECT_THAT(
            qm::test::checkScreenshot(*box, c.name, {c.alert.title, c.alert.informativeText, "OK"}).problems,
            ::testing::IsEmpty());
        // Three styles are told apart, with warning as the remaining one; two of the four alerts
        // use it.
        const QMessageBox::Icon icon = c.alert.style == AlertStyle::critical        ? QMessageBox::Critical
                                       : c.alert.style == AlertStyle::informational ? QMessageBox::Information
                                                                                    : QMessageBox::Warning;
        EXPECT_EQ(box->icon(), icon);
    }
}

TEST(DotsActivityIndicator, CirclesGrowAndShrinkInTurn) {
    struct Case {
        int index;
        qint64 ms;
        double scale;
    };
    // Circle 0 rises from 0.5 at 0 ms to 1.0 at 500 and is back at 1000; at 250 it is halfway, 0.5
    // + 0.5 * 250 / 500 = 0.75. In these cases each further circle runs 300 ms later: circle 2
    // peaks at 500 + 2 * 300 = 1100.
    const Case cases[] = {{0, 0, 0.5},   {0, 500, 1.0}, {0, 1000, 0.5}, {0, 250, 0.75},
                          {1, 300, 0.5}, {1, 800, 1.0}, {2, 600, 0.5},  {2, 1100, 1.0}};
    for (const auto& c : cases)
        EXPECT_NEAR(DotsActivityIndicator::circleScale(c.index, c.ms), c.scale, 1e-9)
            << c.index << " at " << c.ms;
}

}  // namespace captcha_window_tests
}  // namespace qm::uiagent
