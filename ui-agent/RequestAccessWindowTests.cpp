/*
 * Tests the request-access window together with its real form and data model. The surroundings are
 * replaced: a delegate that records its calls as text, a recording logger and alert presenter, and
 * a session storage with fixed settings. A test shows the window for a sample item, types or
 * clicks in the form, then checks the model, the recorded calls and the window itself. Work that
 * the window puts on the main queue, such as the close after a send, happens only when events run,
 * so those checks wait in runEventsUntil.
 */
#include "ui-agent/RequestAccessWindow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include "platform/ui/AlertText.h"
#include "platform/ui/Screens.h"
#include "platform/ui/WrappingLabel.h"
#include "platform/ui/testing/QtTestApplication.h"
#include "platform/ui/testing/ScreenshotCheck.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/ui/QMWindowHelpers.h"
#include "shared/ui/testing/RecordingAlertPresenter.h"
#include "tests/support/TemporaryDirectory.h"
#include "ui-agent/SessionStorage.h"
#include "ui-agent/testing/SampleNotificationFileInfo.h"

using ::testing::IsEmpty;

namespace qm::uiagent {
namespace {

using qm::test::sampleNotificationFileInfo;

// Writes each call as one line of text, so a single comparison of the vector checks the arguments,
// the number of calls and their order.
class RecordingRequestDelegate : public RequestAccessWindowDelegate {
  public:
    void sendRequestAccess(const NotificationFileInfo& fileInfo, const std::string& email,
                           const std::string& message, bool attachFileCopy) override {
        calls.push_back("sendRequestAccess " + fileInfo.fullPath() + " email=" + email +
                        " message=" + message + " attach=" + (attachFileCopy ? "true" : "false"));
    }
    void doNotShow(const std::string& path, const NotificationFileInfo& fileInfo) override {
        // The process name stands beside the path because the path alone, passed separately, would
        // not show that the right item came with it.
        calls.push_back("doNotShow " + path + " " + fileInfo.processName());
    }
    std::vector<std::string> calls;
};

// The order of the members matters. They are built from top to bottom, so the application exists
// before any widget, and the logger, alert presenter and storage are in place before the window is
// made. They are destroyed in reverse, so the window goes while its replacements are still
// installed. The window keeps only a weak pointer to the delegate; the fixture has to hold the
// strong one.
class RequestAccessWindowTest : public ::testing::Test {
  protected:
    // Done here and not in an initialiser because delegate is declared after window and does not
    // exist yet when the window is built.
    void SetUp() override { window.setDelegate(delegate); }

    // Before any widget of the fixture.
    QApplication& application = qm::test::testApplication();
    // The program's icon, which the UI agent takes from its bundle at start.
    const bool programIcon = setApplicationIconFromBundle(QM_UIAGENT_BUNDLE);
    std::shared_ptr<qm::test::RecordingLogger> logger = std::make_shared<qm::test::RecordingLogger>();
    Logger::Scoped loggerScope{logger};
    std::shared_ptr<qm::test::RecordingAlertPresenter> alerts =
        std::make_shared<qm::test::RecordingAlertPresenter>();
    AlertDialogs::Scoped alertScope{alerts};
    // This address is what show puts in the e-mail field, so tests that type nothing expect to
    // find it there.
    ScopedSessionStorage storage{
        std::make_shared<SessionStorage>(UIAgentSettings{"ann@example.com", "update-hash"})};
    RequestAccessWindow window;
    std::shared_ptr<RecordingRequestDelegate> delegate = std::make_shared<RecordingRequestDelegate>();
};

// Built to be hard to wrap: folder names with spaces invite a break inside a name, and the last
// name is 70 letters with no space at all.
const std::string kElevationPath =
    "/Applications/Utilities/Disk Management Tools/Advanced Partition Editor.app/Contents/MacOS/"
    "AdvancedPartitionEditorHelperWithAVeryLongExecutableNameThatKeepsGoing";

TEST_F(RequestAccessWindowTest, SendFollowsTheEmailCheckOnEveryChange) {
    const std::string longTopLevel = "a@b." + std::string(65, 'c');
    // The rows mark the borders of the check: one letter after the dot fails, two pass and 65
    // fail. An empty address is valid because giving one is optional. It comes again at the end,
    // after a failing row, to prove that Send is enabled again and not just left enabled.
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"a@b", false},
        {"a@b.c", false},
        {"a@b.co", true},
        {"ann@example.com", true},
        {longTopLevel, false},
        {"ann@", false},
        {"", true},
    };
    RequestAccessContent& form = window.content();
    window.show(sampleNotificationFileInfo("/x"), AccessType::application);
    for (const auto& [email, enabled] : cases) {
        form.emailField()->setText(QString::fromStdString(email));
        EXPECT_EQ(form.sendButton()->isEnabled(), enabled) << email;
        EXPECT_EQ(window.data().isEmailAddressValidated(), enabled) << email;
    }
    // Typed key by key, as a user does: valid only once the address is whole.
    form.emailField()->clear();
    QTest::keyClicks(form.emailField(), "bo@mail.o");
    EXPECT_FALSE(form.sendButton()->isEnabled());
    QTest::keyClicks(form.emailField(), "rg");
    EXPECT_TRUE(form.sendButton()->isEnabled());
    EXPECT_EQ(window.data().email(), "bo@mail.org");
    // A reset leaves an empty address and Send enabled.
    form.emailField()->setText("a@b");
    // The reset turns the validated flag on before it empties the address, so the form redraws
    // once while the model still holds a@b. What counts is the state after the whole reset, where
    // the field, the flag and the button must agree.
    window.data().reset();
    EXPECT_TRUE(form.sendButton()->isEnabled());
    EXPECT_EQ(form.emailField()->text(), "");
    // isVisibleTo asks whether the widget would show if the window did, so the answer comes from
    // the hidden flag and not from the state of the window.
    EXPECT_FALSE(form.attachFileCopyToggle()->isVisibleTo(&window.window()));
    EXPECT_FALSE(form.loginAsAdminButton()->isVisibleTo(&window.window()));
}

TEST_F(RequestAccessWindowTest, ShowFillsTheHeaderAndPathPerAccessTypeAndBringsTheWindowForward) {
    const struct {
        AccessType type;
        std::string header;
        bool showsPath;
    } cases[] = {
        {AccessType::application, "Request to Run a New Program", false},
        {AccessType::file, "Request to Access a File", false},
        {AccessType::directory, "Request to Access a Directory", false},
        {AccessType::elevation, "Request to Elevate an Application", true},
    };
    // Takes the activation before each round. Without it the request window would still be active
    // from the round before, and the last check of the loop would pass even if show did nothing to
    // bring it forward.
    QWidget other;
    other.resize(200, 100);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        other.show();
        other.activateWindow();
        ASSERT_TRUE(qm::test::runEventsUntil([&] { return other.isActiveWindow(); }));
        // No close comes between the rounds, so the empty message expected below can only be the
        // work of show itself.
        window.data().setMessage("left from before");
        window.show(sampleNotificationFileInfo(kElevationPath), c.type);
        ASSERT_TRUE(qm::test::runEventsUntil([&] { return window.window().isVisible(); }));
        EXPECT_EQ(window.data().requestHeader(), c.header);
        EXPECT_EQ(AlertText::asRead(window.content().headerLabel()->text()).toStdString(), c.header);
        // Every round passes the same long path, so an empty value here comes from the access type
        // and not from the item.
        EXPECT_EQ(window.data().applicationPath(), c.showsPath ? kElevationPath : "");
        EXPECT_EQ(window.content().pathLabel()->isVisible(), c.showsPath);
        EXPECT_EQ(window.data().message(), "");
        EXPECT_EQ(window.content().emailField()->text(), "ann@example.com");
        EXPECT_EQ(window.window().size(), QSize(626, 448));
        const QRect visible = *mainScreenVisibleFrame();
        // frameGeometry includes the title bar. Centring the content alone would leave the frame
        // off by half the height of that bar.
        EXPECT_EQ(window.window().frameGeometry().center(), visible.center());
        // In front and taking the keyboard, whatever was active before.
        EXPECT_TRUE(qm::test::runEventsUntil([&] { return window.window().isActiveWindow(); }));
    }
    const Qt::WindowFlags flags = window.window().windowFlags();
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_EQ(window.window().windowTitle(), "");
    // Equal minimum and maximum sizes are what setFixedSize leaves behind, and they keep the user
    // from resizing the window.
    EXPECT_EQ(window.window().minimumSize(), window.window().maximumSize());
    // Sizes in pixels, one per point of the design: a header of 26 in
    // medium weight, the reason in 13, the icon 156 square.
    EXPECT_EQ(window.content().headerLabel()->font().pixelSize(), 26);
    EXPECT_EQ(window.content().headerLabel()->font().weight(), QFont::Medium);
    EXPECT_EQ(window.content().messageEditor()->font().pixelSize(), 13);
    EXPECT_EQ(window.content().iconLabel()->size(), QSize(156, 156));

    // A second item while the window is up takes the place of the first.
    window.show(sampleNotificationFileInfo("/Users/ann/second.pdf", QMEventActionType::read),
                AccessType::file);
    EXPECT_EQ(window.currentFileInfo()->fullPath(), "/Users/ann/second.pdf");
    EXPECT_EQ(window.data().applicationPath(), "");
}

TEST_F(RequestAccessWindowTest, SendHandsOverTheRequestThenHidesAndEmptiesTheForm) {
    window.show(sampleNotificationFileInfo(kElevationPath, QMEventActionType::elevate),
                AccessType::elevation);
    window.content().messageEditor()->setPlainText("Needed for the quarterly backup");
    window.content().emailField()->setText("ops@example.com");
    // Set in the model and not by a click, because show leaves the checkbox hidden and the mouse
    // could not reach it.
    window.data().setAttachFileCopy(true);
    QTest::mouseClick(window.content().sendButton(), Qt::LeftButton);
    // The request has to come before doNotShow, and both must carry the item that was shown,
    // although the form is emptied soon after.
    EXPECT_EQ(delegate->calls,
              (std::vector<std::string>{
                  "sendRequestAccess " + kElevationPath +
                      " email=ops@example.com message=Needed for the quarterly backup attach=true",
                  "doNotShow " + kElevationPath + " tool"}));
    EXPECT_EQ(
        logger->messages("debug"),
        std::vector<std::string>{"Request Access: Sending request. message: Needed for the quarterly backup, "
                                 "email: ops@example.com, attachFileCopy: true"});
    // The window closes once the click is over, not inside it.
    EXPECT_TRUE(window.window().isVisible());
    ASSERT_TRUE(qm::test::runEventsUntil([&] { return !window.window().isVisible(); }));
    EXPECT_FALSE(window.currentFileInfo());
    EXPECT_EQ(window.data().message(), "");
    EXPECT_EQ(window.data().email(), "");
    EXPECT_FALSE(window.data().attachFileCopy());
    EXPECT_EQ(window.data().requestHeader(), "");
    EXPECT_THAT(alerts->alerts(), IsEmpty());
}

TEST_F(RequestAccessWindowTest, SendWithoutAnItemAlertsAndKeepsTheWindow) {
    // Shows the bare widget and bypasses RequestAccessWindow::show, so no item is stored and
    // sendRequest takes its early return.
    window.window().show();
    window.sendRequest();
    EXPECT_EQ(
        logger->messages("error"),
        std::vector<std::string>{"Request Access: Cannot send request. File information not available."});
    // The error is logged inside sendRequest, but the alert is queued, so only the alert has to be
    // waited for.
    ASSERT_TRUE(qm::test::runEventsUntil([&] { return !alerts->alerts().empty(); }));
    EXPECT_EQ(alerts->alerts(),
              (std::vector<Alert>{{"Cannot send request", "Request data is empty", AlertStyle::critical}}));
    // Checked after events have run, when a close queued by mistake would already have hidden the
    // window.
    EXPECT_TRUE(window.window().isVisible());
    EXPECT_THAT(delegate->calls, IsEmpty());
}

TEST_F(RequestAccessWindowTest, CancelAndALostDelegateStillCloseAndTheCloseButtonOnlyHides) {
    window.show(sampleNotificationFileInfo("/x"), AccessType::application);
    window.content().emailField()->setText("new@example.com");
    QTest::mouseClick(window.content().cancelButton(), Qt::LeftButton);
    // There is no wait here, unlike after a send: Cancel must hide the window within the click.
    EXPECT_FALSE(window.window().isVisible());
    EXPECT_FALSE(window.currentFileInfo());
    // The address typed above reached only the model. Cancelling must not carry it into the
    // session's settings.
    EXPECT_EQ(SessionStorage::shared()->uiAgentSettings().requestEmail, "ann@example.com");

    // Drops the last strong reference, so the window's weak pointer no longer locks. Neither
    // delegate call is made, yet the queued close must still hide the window.
    delegate.reset();
    window.show(sampleNotificationFileInfo("/x"), AccessType::application);
    window.sendRequest();
    ASSERT_TRUE(qm::test::runEventsUntil([&] { return !window.window().isVisible(); }));

    window.show(sampleNotificationFileInfo("/x"), AccessType::application);
    // The widget's own close, the same path as the title bar's button. With WA_DeleteOnClose off
    // the widget survives, which the second show for /y proves.
    EXPECT_TRUE(window.window().close());
    EXPECT_FALSE(window.window().isVisible());
    window.show(sampleNotificationFileInfo("/y"), AccessType::file);
    EXPECT_TRUE(window.window().isVisible());
}

// The icon area shows the program's icon, the one its bundle carries (the
// form once looked for a compiled-in resource no program has, and then
// beside the running program, and showed an empty square).
TEST_F(RequestAccessWindowTest, TheIconAreaShowsTheIconOfTheProgramsBundle) {
    // Fails early when the fixture could not load the icon from the bundle, since the comparison
    // below would then say nothing about the form.
    ASSERT_TRUE(programIcon);
    const QLabel* icon = window.content().iconLabel();
    EXPECT_EQ(icon->size(), QSize(156, 156));
    ASSERT_FALSE(icon->pixmap().isNull());
    const QImage shown = icon->pixmap().toImage();
    const QImage carried =
        QImage(QString::fromStdString(std::string(QM_UIAGENT_BUNDLE) + "/Contents/Resources/AppIcon.png"))
            .scaled(shown.size());
    ASSERT_FALSE(carried.isNull());
    // Both images have the same size here, so equal coordinates mean the same spot of the design:
    // for 156 by 156 that is (78, 39). One pixel in the upper half is enough to tell the icon from
    // an empty area.
    EXPECT_EQ(shown.pixelColor(shown.width() / 2, shown.height() / 4),
              carried.pixelColor(carried.width() / 2, carried.height() / 4));
}

// The area once showed a 128-pixel icon of the UI agent's own design
// stretched to 156 pixels, stair-stepped, beside an application whose icon
// was another: the bundle carries the product's one icon, the application's,
// drawn larger than the area so it is only ever scaled down.
TEST_F(RequestAccessWindowTest, TheIconIsTheApplicationsOwnAndNeverEnlarged) {
    // Both images are converted to one format because QImage's == is false when the formats
    // differ, even if every pixel looks the same.
    const QImage carried =
        QImage(QString::fromStdString(std::string(QM_UIAGENT_BUNDLE) + "/Contents/Resources/AppIcon.png"))
            .convertToFormat(QImage::Format_ARGB32);
    const QImage application = QImage(QString::fromUtf8(QM_APP_ICON)).convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(carried.isNull());
    ASSERT_FALSE(application.isNull());
    EXPECT_EQ(carried, application) << "one design, one image";
    const QSize shown = window.content().iconLabel()->size();
    EXPECT_GE(carried.width(), shown.width());
    EXPECT_GE(carried.height(), shown.height());
}

// What a user sees: the header, the path whole however long, the two
// explanations and the two buttons, for each kind of access and with an
// address that keeps Send disabled.
// The elevation title left "Application" alone on its second line, and the
// path under it broke inside names ("Advanced Partition" / "Editor.app",
// "…NameTh" / "atKeepsGoing"). The title's last two words wrap together; the
// path breaks only after a "/", its long name on a line of its own in a font
// no smaller than three quarters of the label's.
TEST_F(RequestAccessWindowTest, TheTitleAndThePathBreakOnlyBetweenNames) {
    window.show(sampleNotificationFileInfo(kElevationPath), AccessType::elevation);
    ASSERT_TRUE(qm::test::runEventsUntil([&] { return window.window().isVisible(); }));
    // The space at the break stays at the end of the first line. Two words on the second line show
    // that the title does not leave its last word alone.
    EXPECT_EQ(qm::test::wrappedLines(*window.content().headerLabel()),
              QStringList({"Request to Elevate ", "an Application"}));

    const WrappingLabel& path = *window.content().pathLabel();
    const QStringList lines = path.lines();
    ASSERT_GT(lines.size(), 1);
    // Joined with nothing between them, the lines must give back the exact path, so wrapping may
    // neither drop a character nor add a hyphen or an ellipsis.
    EXPECT_EQ(lines.join(QString()).toStdString(), kElevationPath);
    // The last line is left out because it ends with the file name and not with a slash.
    for (qsizetype index = 0; index + 1 < lines.size(); ++index)
        EXPECT_TRUE(lines[index].endsWith('/')) << lines[index].toStdString();
    EXPECT_EQ(lines.back(), "AdvancedPartitionEditorHelperWithAVeryLongExecutableNameThatKeepsGoing");
    const QFont shown = path.shownFont(path.width());
    // Three quarters in whole numbers, with no rounding: for a label font of 16 pixels, 12 passes
    // (48 against 48) and 11 fails (44 against 48).
    EXPECT_GE(shown.pixelSize() * 4, path.font().pixelSize() * 3);
    EXPECT_LE(shown.pixelSize(), path.font().pixelSize());
}

TEST_F(RequestAccessWindowTest, Screenshots) {
    const std::string explanation =
        "To help cybersecurity professionals process your request, please outline a reason for your request "
        "and any "
        "information that may help them process the request. (Optional)";
    const std::string emailExplanation =
        "Please enter your email address to receive a notification once your request has been processed. "
        "(Optional)";
    const struct {
        AccessType type;
        std::string name;
        std::string header;
    } cases[] = {
        {AccessType::application, "application", "Request to Run a New Program"},
        {AccessType::file, "file", "Request to Access a File"},
        {AccessType::directory, "directory", "Request to Access a Directory"},
        {AccessType::elevation, "elevation", "Request to Elevate an Application"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        window.show(sampleNotificationFileInfo(kElevationPath), c.type);
        ASSERT_TRUE(qm::test::runEventsUntil([&] { return window.window().isVisible(); }));
        // The address is expected although nothing types it, because show fills it in from the
        // storage of the fixture.
        std::vector<std::string> texts{c.header,          explanation,      emailExplanation,
                                       "ann@example.com", "Send a request", "Cancel"};
        if (c.type == AccessType::elevation) texts.push_back(kElevationPath);
        EXPECT_THAT(qm::test::checkScreenshot(window.window(), "request-access-" + c.name, texts).problems,
                    IsEmpty());
        EXPECT_EQ(window.window().size(), QSize(626, 448));
    }
    // The window still shows the last case of the loop, which is why the elevation title is
    // expected below. The address has no dot after the @, so the check fails and Send is disabled.
    window.content().emailField()->setText("ann@example");
    EXPECT_FALSE(window.content().sendButton()->isEnabled());
    EXPECT_THAT(
        qm::test::checkScreenshot(window.window(), "request-access-invalid-email",
                                  {"Request to Elevate an Application", "ann@example", "Send a request"})
            .problems,
        IsEmpty());
}

}  // namespace
}  // namespace qm::uiagent
