/*
 * Runs a real notification centre inside a Qt application and checks what its user and its program
 * see: stored permission, banners, answers, sounds and failures. The fixture gives each test a
 * centre of its own with its status file in a temporary folder, plus a delegate that records what
 * it is asked and told. A test adds requests, then lets events run until the banners are there,
 * because an add only queues the banner for the main thread. It then reads or presses the banners
 * through the driver and compares the delegate's records. Reading before that wait would find
 * nothing on screen.
 */
#include "platform/ui/UserNotificationCenter.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTimer>
#include <QWidget>
#include <fstream>
#include <sstream>

#include "platform/dispatch/RunLoop.h"
#include "platform/ui/Screens.h"
#include "platform/ui/WrappingLabel.h"
#include "platform/ui/testing/QtMessages.h"
#include "platform/ui/testing/QtTestApplication.h"
#include "platform/ui/testing/UserNotificationDriver.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

// Completes inside each call, so the centre has its reply before the call returns. The reply is
// whatever `answer` holds when the delegate is asked, not when the request was added.
class RecordingCenterDelegate : public UNUserNotificationCenterDelegate {
  public:
    void willPresent(const UNNotification& notification,
                     const std::function<void(unsigned)>& completion) override {
        asked.push_back(notification.request.identifier);
        completion(answer);
    }
    void didReceive(const UNNotificationResponse& response,
                    const std::function<void()>& completion) override {
        // Sticky: a single call off the main thread leaves it false, so checking it once after
        // several answers covers them all.
        onMainThread = onMainThread && isMainThread();
        answers.emplace_back(response.notification.request.identifier, response.actionIdentifier);
        completion();
    }

    // Lets both the banner and its sound through unless a test narrows it.
    unsigned answer = UNNotificationPresentationOptionBanner | UNNotificationPresentationOptionSound;
    std::vector<std::string> asked;
    std::vector<std::pair<std::string, std::string>> answers;
    bool onMainThread = true;
};

class UserNotificationCenterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Banners are widgets, and Qt needs the application object before the first widget is
        // made.
        test::testApplication();
        center->setDelegate(&delegate);
        center->setNotificationCategories(
            {{"BLOCKED", {{"REQUEST", "Request Access"}, {"HIDE", "Don't Show Again"}}}, {"PLAIN", {}}});
    }
    void TearDown() override {
        // The centre holds a plain pointer, and `delegate`, declared after `center`, is destroyed
        // before the fixture lets go of the centre.
        center->setDelegate(nullptr);
        // Banners go with the centre; nothing of this test stays on screen.
        test::processEvents();
    }

    // The identifier goes into both texts, so a result can be traced to its request: "one" gives
    // "Title one" and "Body of one".
    UNNotificationRequest request(const std::string& identifier, const std::string& category = "BLOCKED") {
        UNNotificationContent content;
        content.title = "Title " + identifier;
        content.body = "Body of " + identifier;
        content.categoryIdentifier = category;
        content.sound = UNNotificationSound::defaultSound();
        content.userInfo = {{"KEY", int64_t{3}}};
        return {identifier, content};
    }

    // Declared first and so destroyed last: the folder outlives the centre whose status file lies
    // in it.
    test::TemporaryDirectory folder;
    // Nothing in the fixture creates the "user" folder, so storing a status has to work without it
    // being there.
    std::shared_ptr<UNUserNotificationCenter> center =
        std::make_shared<UNUserNotificationCenter>(folder.path() / "user" / "status");
    RecordingCenterDelegate delegate;
    test::UserNotificationDriver driver{center};
};

TEST_F(UserNotificationCenterTest, AuthorizationIsKeptPerUserFileAndAskingGrantsOnlyWhatIsUndecided) {
    EXPECT_EQ(center->notificationSettings().authorizationStatus, UNAuthorizationStatus::notDetermined);
    EXPECT_TRUE(center->requestAuthorization(UNAuthorizationOptionSound));
    EXPECT_EQ(center->notificationSettings().authorizationStatus, UNAuthorizationStatus::authorized);
    // Another process of the same user reads the same decision.
    UNUserNotificationCenter sameUser(folder.path() / "user" / "status");
    // This centre shares only the path with the first, so the status it reports can only have come
    // through the file.
    EXPECT_EQ(sameUser.notificationSettings().authorizationStatus, UNAuthorizationStatus::authorized);
    UNUserNotificationCenter otherUser(folder.path() / "other" / "status");
    EXPECT_EQ(otherUser.notificationSettings().authorizationStatus, UNAuthorizationStatus::notDetermined);

    driver.setAuthorizationStatus(UNAuthorizationStatus::denied);
    // Asking again does not overturn a denial: the answer is false and the stored status is
    // unchanged.
    EXPECT_FALSE(center->requestAuthorization(UNAuthorizationOptionSound));
    EXPECT_EQ(center->notificationSettings().authorizationStatus, UNAuthorizationStatus::denied);
    driver.setAuthorizationStatus(UNAuthorizationStatus::provisional);
    EXPECT_TRUE(center->requestAuthorization(UNAuthorizationOptionSound));
    // `sameUser` has already reported authorized, so seeing provisional now shows that the file is
    // read again for a query. It also shows that asking did not turn provisional into authorized.
    EXPECT_EQ(sameUser.notificationSettings().authorizationStatus, UNAuthorizationStatus::provisional);
}

TEST_F(UserNotificationCenterTest, ABannerShowsTheCategorysButtonsInOrderInTheTopRightCorner) {
    center->add(request("one"));
    ASSERT_TRUE(driver.waitForBanners(1));
    const auto banners = driver.banners();
    ASSERT_EQ(banners.size(), 1u);
    EXPECT_EQ(banners[0].title, "Title one");
    EXPECT_EQ(banners[0].buttons, (std::vector<std::string>{"Request Access", "Don't Show Again"}));
    EXPECT_EQ(center->soundsPlayed(), std::vector<UNNotificationSound>{UNNotificationSound::defaultSound()});
    QWidget* window = banners[0].window;
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
    // A banner must not take the keyboard focus from the window the user is working in.
    EXPECT_TRUE(window->testAttribute(Qt::WA_ShowWithoutActivating));
    const QRect frame = *mainScreenVisibleFrame();
    EXPECT_EQ(window->geometry().top(), frame.top() + 10);
    // QRect::right() is the last column inside a rectangle, on both sides here, so the margin is
    // exactly 10. A frame from 0 that is 1000 wide has right() 999, and the banner's must be 989.
    EXPECT_EQ(window->geometry().right(), frame.right() - 10);
}

// Banners broke "Request Access" over two lines and ended a line on a path's
// first "/" ("has elevated /"): at the banner's width, no line ends inside a
// button's name the body mentions or inside a path's first segment, and the
// lines read as the body.
TEST_F(UserNotificationCenterTest, ABannerKeepsAButtonsNameAndAPathsFirstSegmentOnOneLine) {
    std::string path = "/Users/ann/Downloads/";
    // Starts at 21 characters and grows by 23 a round, so it stops at 205, enough for the cut
    // below to leave exactly 195. With "x.app" the path is 200 long and ends in "Quarterly
    // Repx.app".
    for (int i = 0; path.size() < 190; ++i) path += "Quarterly Reports " + std::to_string(2000 + i) + "/";
    path = path.substr(0, 195) + "x.app";
    const std::string bodies[] = {
        "Access to " + path +
            " has been blocked by a storage policy. If you require access, please select Request Access.",
        "For your convenience, Quillmark has elevated " + path + " to run as a local administrator.",
        "To protect you from cybersecurity threats, " + path +
            " has been blocked from executing. If you want to run this Application, you can Request Access",
        "Your request to run /Applications/Utilities/Example Tool.app was approved.",
        "A path of one segment, /Volumes, and the words after it wrap as they would, the blanks after the "
        "path included, and the last sentence reads as written.",
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        auto shown = request("kept");
        shown.content.body = body;
        center->add(shown);
        ASSERT_TRUE(driver.waitForBanners(1));
        QWidget* window = driver.banners()[0].window;
        ASSERT_NE(window, nullptr);
        auto* label = window->findChild<WrappingLabel*>("body");
        ASSERT_NE(label, nullptr);
        const QStringList lines = label->lines();
        // A body that fitted on one line would have no break to check.
        EXPECT_GT(lines.size(), 1);
        // Joined without a separator, so the blanks at the breaks must still be in the lines. Only
        // because this equals the body can positions in `read` be compared with summed line
        // lengths.
        const QString read = lines.join(QString());
        EXPECT_EQ(read.toStdString(), body);
        std::vector<qsizetype> ends;  // where a line ends, in the body
        // A running sum: lines of 12 and 9 characters end at 12 and 21.
        for (qsizetype end = 0; const QString& line : lines) ends.push_back(end += line.size());
        // Ranges that must stay on one line, as begin and end positions. A break exactly at either
        // edge is allowed.
        std::vector<std::pair<qsizetype, qsizetype>> whole;
        for (qsizetype at = read.indexOf("Request Access"); at >= 0;
             at = read.indexOf("Request Access", at + 1))
            whole.emplace_back(at, at + 14);
        // A path is taken to start at a "/" after a blank, and its first segment runs to the next
        // "/". In "Access to /Users/ann" the range is 10 to 16, so line ends from 11 to 15 fail.
        // Without a second "/" the end is -1, which no line end is below, so the range demands
        // nothing.
        for (qsizetype at = read.indexOf(" /"); at >= 0; at = read.indexOf(" /", at + 1))
            whole.emplace_back(at + 1, read.indexOf('/', at + 2));
        for (const auto& [begin, end] : whole)
            for (const qsizetype lineEnd : ends)
                EXPECT_FALSE(begin < lineEnd && lineEnd < end)
                    << "a line ends inside \"" << read.mid(begin, end - begin).toStdString()
                    << "\": " << lines.join("|").toStdString();
        // Every body reuses the identifier "kept", so this banner has to go before the next round
        // waits for one and reads the first.
        driver.pressClose("kept");
    }
}

// A banner shown in a good offscreen run (`make run`'s programs, the tests)
// printed Qt's "This plugin does not support raise()": Qt raises a tool
// window each time it is shown, which a window system without a stacking
// order cannot do. Where windows stack, a banner is a tool window.
TEST_F(UserNotificationCenterTest, ABannerShownOffscreenSaysNothing) {
    // The test means something only on a window system without a stacking order, so it stops here
    // on any other.
    ASSERT_FALSE(windowSystemStacksWindows());
    // Must exist before the add, so that what Qt says while the banner is being shown is caught.
    const test::QtMessages messages;
    center->add(request("one"));
    ASSERT_TRUE(driver.waitForBanners(1));
    ASSERT_TRUE(driver.banners()[0].window->isVisible());
    EXPECT_EQ(messages.said(), std::vector<std::string>{});
    EXPECT_EQ(floatingWindowType(), Qt::Window);
}

TEST_F(UserNotificationCenterTest, WithTheBannerFolderSettingEveryBannerShownIsWrittenDownWithItsPicture) {
    test::TemporaryDirectory banners;
    {
        test::ScopedEnvironmentVariable setting(UNUserNotificationCenter::kBannerFolderSetting,
                                                banners.path().string());
        center->add(request("one"));
        center->add(request("two"));
        // Waits while the setting is still in force: the banners are made only once events run,
        // and leaving the scope first would show them without it.
        ASSERT_TRUE(driver.waitForBanners(2));
    }
    center->add(request("three"));
    ASSERT_TRUE(driver.waitForBanners(3));
    std::ifstream log(banners.path() / "banners.log");
    std::stringstream lines;
    lines << log.rdbuf();
    EXPECT_EQ(lines.str(), "Title one\tBody of one\nTitle two\tBody of two\n")
        << "written only while the setting is given";
    for (const char* picture : {"banner-1.png", "banner-2.png"}) {
        const QImage image(QString::fromStdString((banners.path() / picture).string()));
        EXPECT_FALSE(image.isNull()) << picture;
        EXPECT_EQ(image.width(), driver.banners().front().window->width()) << picture;
    }
    // The third banner would have taken this number, but it was shown after the setting was gone.
    EXPECT_FALSE(std::filesystem::exists(banners.path() / "banner-3.png"));
}

TEST_F(UserNotificationCenterTest, NewestOnTopAtMostFiveAndTheOldestWithdrawnWithoutAnAnswer) {
    for (int i = 1; i <= 6; ++i) center->add(request(std::to_string(i)));
    // Five banners are already up after the fifth add, so the count alone could end the wait too
    // early. The front one being "6" shows that the last add has been handled.
    ASSERT_TRUE(test::runEventsUntil([&] {
        return center->delivered().size() == 6 && driver.banners().size() == 5 &&
               driver.banners().front().identifier == "6";
    }));
    std::vector<std::string> shown;
    // Starts below zero so that a first banner at the very top would pass; each later one must lie
    // strictly lower.
    int lastTop = -1;
    for (const auto& banner : driver.banners()) {
        shown.push_back(banner.identifier);
        EXPECT_GT(banner.window->y(), lastTop);
        lastTop = banner.window->y();
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"6", "5", "4", "3", "2"}));
    EXPECT_TRUE(delegate.answers.empty());
}

TEST_F(UserNotificationCenterTest, BodyButtonsAndCloseAnswerOnTheMainThreadAndTakeTheBannerAway) {
    for (const char* identifier : {"body", "button", "close"}) center->add(request(identifier));
    ASSERT_TRUE(driver.waitForBanners(3));
    driver.pressBody("body");
    driver.pressButton("button", "Don't Show Again");
    driver.pressClose("close");
    // A button answers with its action's identifier, "HIDE", not with the title that was pressed.
    EXPECT_EQ(delegate.answers, (std::vector<std::pair<std::string, std::string>>{
                                    {"body", UNNotificationDefaultActionIdentifier},
                                    {"button", "HIDE"},
                                    {"close", UNNotificationDismissActionIdentifier}}));
    EXPECT_TRUE(delegate.onMainThread);
    EXPECT_TRUE(driver.banners().empty());
}

TEST_F(UserNotificationCenterTest, WhileAWindowOfTheProgramIsActiveTheDelegateDecides) {
    QWidget active;
    active.show();
    QApplication::setActiveWindow(&active);
    // Activation arrives as an event, and the delegate is consulted only while a window of the
    // program is active.
    ASSERT_TRUE(test::runEventsUntil([&] { return QApplication::activeWindow() == &active; }));
    delegate.answer = UNNotificationPresentationOptionNone;
    center->add(request("hidden"));
    // No banner will appear to wait for, so the question itself is awaited. This must come before
    // `answer` changes, or "hidden" could be asked with the new value.
    ASSERT_TRUE(test::runEventsUntil([&] { return delegate.asked.size() == 1; }));
    delegate.answer = UNNotificationPresentationOptionBanner;
    center->add(request("banner only"));
    ASSERT_TRUE(driver.waitForBanners(1));
    EXPECT_EQ(delegate.asked, (std::vector<std::string>{"hidden", "banner only"}));
    EXPECT_EQ(driver.banners()[0].identifier, "banner only");
    // Neither reply had the sound bit, so the sound both requests carry was not played.
    EXPECT_TRUE(center->soundsPlayed().empty());
}

// The process-wide centre is destroyed with the statics, after the
// application object: a banner left until then crashed the program's exit.
TEST_F(UserNotificationCenterTest, TheBannersGoWhenTheApplicationQuitsBeforeTheApplicationObjectDoes) {
    center->add(request("one"));
    center->add(request("two"));
    ASSERT_TRUE(driver.waitForBanners(2));
    // Quitting has no effect before the loop runs, so it is queued to happen as soon as exec()
    // handles events.
    QTimer::singleShot(0, QCoreApplication::instance(), [] { QCoreApplication::quit(); });
    test::testApplication().exec();
    EXPECT_TRUE(driver.banners().empty());
    // Later banners, after the loop ran again, are shown as before.
    center->add(request("three"));
    EXPECT_TRUE(driver.waitForBanners(1));
}

TEST_F(UserNotificationCenterTest, AFailedAddThrowsItsErrorAndShowsNothing) {
    driver.failNextAdd("The notification could not be stored.");
    try {
        center->add(request("lost"));
        FAIL() << "the add succeeded";
    } catch (const UNError& error) {
        EXPECT_STREQ(error.what(), "The notification could not be stored.");
    }
    center->add(request("next"));
    ASSERT_TRUE(driver.waitForBanners(1));
    EXPECT_EQ(driver.banners().size(), 1u);
    // One, not two: the refused request is not counted as delivered, and the failure applied to a
    // single add.
    EXPECT_EQ(center->delivered().size(), 1u);
}

}  // namespace
}  // namespace qm
