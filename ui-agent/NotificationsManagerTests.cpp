/*
 * Drives the manager against a centre whose permission is kept in a temporary folder, and checks
 * what the user sees, what reaches the delegate and what is logged. Posting tests call the show
 * methods, wait for the delivery queue and read the banner from the driver. Answer tests press
 * that banner, or hand didReceive a response built by responseTo, which allows contents the
 * manager would not post. Identifiers and texts are written out here and not taken from the
 * manager's constants, so a change to one of them fails a test.
 */
#include "ui-agent/NotificationsManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/ui/testing/QtTestApplication.h"
#include "platform/ui/testing/ScreenshotCheck.h"
#include "platform/ui/testing/UserNotificationDriver.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/NotificationFileInfo.h"
#include "tests/support/TemporaryDirectory.h"
#include "ui-agent/testing/SampleNotificationFileInfo.h"

using ::testing::IsEmpty;

namespace qm::uiagent {
namespace {

using qm::test::sampleNotificationFileInfo;
using Lines = std::vector<std::string>;

// Turns each delegate call into one line of text, so a test compares the calls, their arguments
// and their order in one step. The access type is written as its number, so a blocked folder gives
// showRequestAccessWindow, the path and 2.
class RecordingNotificationsDelegate : public NotificationsManagerDelegate {
  public:
    void showRequestAccessWindow(const NotificationFileInfo& fileInfo, AccessType accessType) override {
        calls.push_back("showRequestAccessWindow " + fileInfo.fullPath() + " " +
                        std::to_string(static_cast<int>(accessType)));
    }
    void doNotShow(const std::string& path, const NotificationFileInfo& fileInfo) override {
        calls.push_back("doNotShow " + path + " " + fileInfo.processName());
    }
    void selfApprove(const NotificationFileInfo& fileInfo) override {
        calls.push_back("selfApprove " + fileInfo.fullPath());
    }
    void runApprovedFile(const std::string& path) override { calls.push_back("runApprovedFile " + path); }

    std::vector<std::string> calls;
};

// Members are built from top to bottom and destroyed in reverse, so their order matters: the
// logger is in place before the manager can write, the folder outlives the fixture's centre, and
// centre and queue exist before the manager that takes both.
class NotificationsManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qm::test::testApplication();
        // deliver drops everything without permission, so each test starts with it granted; tests
        // about other states set them themselves.
        center->setAuthorizationStatus(UNAuthorizationStatus::authorized);
        manager.registerCategories();
        // The manager stores a weak pointer, so the fixture's member is what keeps the delegate
        // alive.
        manager.setDelegate(delegate);
    }

    // Waits for the delivery task, then for the banner it added.
    qm::test::UserNotificationDriver::Banner postedBanner() {
        // An empty block run with sync returns only after the tasks queued before it, so the add
        // has been tried by the time the wait for a banner begins.
        deliveries.sync([] {});
        EXPECT_TRUE(driver.waitForBanners(1));
        const auto banners = driver.banners();
        // Takes the first banner, so a test that posts several has to get rid of each before the
        // next. With none there, an empty banner is returned and the caller's comparisons fail,
        // where front would be undefined.
        return banners.empty() ? qm::test::UserNotificationDriver::Banner{} : banners.front();
    }
    Lines errors() const { return logger->messages("error"); }

    std::shared_ptr<qm::test::RecordingLogger> logger = std::make_shared<qm::test::RecordingLogger>();
    Logger::Scoped loggerScope{logger};
    qm::test::TemporaryDirectory folder;
    std::shared_ptr<UNUserNotificationCenter> center =
        std::make_shared<UNUserNotificationCenter>(folder.path() / "authorization");
    // A queue of the fixture's own, so that sync can wait for exactly these deliveries.
    DispatchQueue deliveries{"com.quillmark.test.notifications"};
    NotificationsManager manager{center, deliveries};
    std::shared_ptr<RecordingNotificationsDelegate> delegate =
        std::make_shared<RecordingNotificationsDelegate>();
    qm::test::UserNotificationDriver driver{center};
};

const std::string kPath = "/Applications/Tool.app/Contents/MacOS/tool";
const std::string kExtension = "/System/Library/ExtensionKit/Extensions/Sharing.appex";
const std::string kElevationTail =
    " Request Quillmark Elevation or enter an administrator's username and password.";

// One row of expectations for a kind of notification. The posting test compares the whole row with
// the banner; the screenshot test uses only name and post, and takes the texts from the banner
// itself.
struct Kind {
    std::string name;
    std::function<void(NotificationsManager&, const std::string& path)> post;
    std::string title;
    // A function of the path, because the two tests post with different paths.
    std::function<std::string(const std::string& path)> body;
    std::string category;
    std::string thread;
    std::optional<int64_t> accessType;  // with BLOCKED_DATA_KEY; else FILE_PATH_KEY or nothing
    bool carriesPath = false;
    std::vector<std::string> buttons;
    std::string debugLine;  // "" when none
};

// The expected access type follows from the show method and the folder flag, not from the action
// type: read on a file gives 1, write on a folder gives 2, and an elevation request gives 3.
std::vector<Kind> kinds() {
    const auto item = [](const std::string& path, QMEventActionType type = QMEventActionType::execute,
                         bool directory = false) {
        return sampleNotificationFileInfo(path, type, directory);
    };
    return {
        {"blocked-application",
         [&](auto& m, auto& p) { m.showBlockedApplicationNotification(item(p)); },
         "Application Blocked",
         [](auto& p) {
             return "To protect you from cybersecurity threats, " + p +
                    " has been blocked from executing. If you want to run this Application, you can Request "
                    "Access";
         },
         "DEFAULT_BLOCKED",
         "APPLICATION_THREAD",
         0,
         false,
         {"Request Access", "Don't Show Again"},
         "Notifications Manager: Showing application notification blocked: tool"},
        {"self-approve",
         [&](auto& m, auto& p) { m.showSelfApproveNotification(item(p), false); },
         "Application Blocked (Self-Approve)",
         [](auto& p) {
             // Without a request the user is offered Self-Approve alone, in the text as well as in
             // the buttons.
             return "To protect you from cybersecurity threats, " + p +
                    " has been blocked from executing. If you want to run this Application, you can "
                    "Self-Approve.";
         },
         "DEFAULT_SELF_APPROVE",
         "APPLICATION_SELF_APPROVE_THREAD",
         0,
         false,
         {"Self-Approve", "Don't Show Again"},
         "Notifications Manager: Showing application self-approve notification blocked: tool"},
        {"self-approve-with-request",
         [&](auto& m, auto& p) { m.showSelfApproveNotification(item(p), true); },
         "Application Blocked (Self-Approve)",
         [](auto& p) {
             // The text names Request Access first while the buttons begin with Self-Approve; the
             // buttons follow the order in registerCategories.
             return "To protect you from cybersecurity threats, " + p +
                    " has been blocked from executing. If you want to run this Application, you can Request "
                    "Access or "
                    "Self-Approve.";
         },
         "DEFAULT_SELF_APPROVE_WITH_REQUEST",
         "APPLICATION_SELF_APPROVE_THREAD",
         0,
         false,
         {"Self-Approve", "Request Access", "Don't Show Again"},
         "Notifications Manager: Showing application self-approve notification blocked: tool"},
        {"blocked-file",
         [&](auto& m, auto& p) { m.showBlockedFileNotification(item(p, QMEventActionType::read)); },
         "File Operation Blocked",
         [](auto& p) {
             // This kind's log line ends in the full path and not in the process name. It is not
             // part of the row; the posting test looks it up by index.
             return "Access to " + p +
                    " has been blocked by a storage policy. If you require access, please select Request "
                    "Access.";
         },
         "DEFAULT_BLOCKED",
         "STORAGE_THREAD",
         1,
         false,
         {"Request Access", "Don't Show Again"},
         ""},
        {"blocked-directory",
         [&](auto& m, auto& p) { m.showBlockedFileNotification(item(p, QMEventActionType::write, true)); },
         "File Operation Blocked",
         [](auto& p) {
             // The same words as for a file; the access type, 2 in place of 1, tells the two
             // apart.
             return "Access to " + p +
                    " has been blocked by a storage policy. If you require access, please select Request "
                    "Access.";
         },
         "DEFAULT_BLOCKED",
         "STORAGE_THREAD",
         2,
         false,
         {"Request Access", "Don't Show Again"},
         ""},
        {"elevation-request",
         [&](auto& m, auto& p) { m.showRequestElevationNotification(item(p, QMEventActionType::elevate)); },
         "Request Quillmark Elevation",
         [](auto& p) { return p + " application requires elevated privileges." + kElevationTail; },
         "DEFAULT_BLOCKED",
         "ELEVATION_THREAD",
         3,
         false,
         {"Request Access", "Don't Show Again"},
         "Notifications Manager: Showing elevation blocked notification: tool"},
        {"elevation-request-settings-extension",
         [&](auto& m, auto&) {
             // Ignores the path it is given, because only one below the system extension folder
             // brings out the other wording. The log line still ends in tool: the sample's process
             // name does not follow from this path.
             m.showRequestElevationNotification(item(kExtension, QMEventActionType::elevate));
         },
         "Request Quillmark Elevation",
         [](auto&) {
             return "Sharing.appex extension is trying to modify your system settings." + kElevationTail;
         },
         "DEFAULT_BLOCKED",
         "ELEVATION_THREAD",
         3,
         false,
         {"Request Access", "Don't Show Again"},
         "Notifications Manager: Showing elevation blocked notification: tool"},
        {"elevation-allowed",
         [&](auto& m, auto& p) { m.showElevationAllowedNotification(item(p)); },
         "Elevation Allowed",
         [](auto& p) {
             // With neither an access type nor a path in the row, the posting test expects the
             // user info to be empty.
             return "For your convenience, Quillmark has elevated " + p + " to run as a local administrator.";
         },
         "ELEVATION_ALLOWED",
         "ELEVATION_THREAD",
         std::nullopt,
         false,
         {},
         "Notifications Manager: Showing elevation allowed notification: tool"},
        {"approved-execute",
         [](auto& m, auto& p) { m.showApprovedNotification(p, QMNotificationType::execute); },
         "Application Approved",
         [](auto& p) {
             // The one approved kind with a button, which is why its category differs from that of
             // the next two.
             return "Your request to run " + p + " has been approved. You can now run this application.";
         },
         "APP_APPROVED",
         "APPROVED_THREAD",
         std::nullopt,
         true,
         {"Run Now"},
         ""},
        {"approved-elevation",
         [](auto& m, auto& p) { m.showApprovedNotification(p, QMNotificationType::elevation); },
         "Elevation Approved",
         [](auto& p) {
             // The path is carried here too, although the category has no button that would read
             // it.
             return "Your request to elevate " + p + " has been approved. You can now run this application.";
         },
         "DEFAULT_APPROVED",
         "APPROVED_THREAD",
         std::nullopt,
         true,
         {},
         ""},
        {"approved-storage",
         [](auto& m, auto& p) { m.showApprovedNotification(p, QMNotificationType::storage); },
         "File Operation Approved",
         [](auto& p) {
             return "Your request for " + p + " has been approved. You can now access this file.";
         },
         "DEFAULT_APPROVED",
         "APPROVED_THREAD",
         std::nullopt,
         true,
         {},
         ""},
    };
}

TEST_F(NotificationsManagerTest, EachKindPostsItsTitleBodyCategoryThreadUserInfoAndButtons) {
    for (const auto& kind : kinds()) {
        SCOPED_TRACE(kind.name);
        // The same path goes into the post, the expected body and, for approved kinds, the
        // expected user info.
        const std::string path = kind.name == "blocked-directory" ? "/Volumes/Disk/Reports" : kPath;
        kind.post(manager, path);
        const auto banner = postedBanner();
        EXPECT_EQ(banner.title, kind.title);
        EXPECT_EQ(banner.body, kind.body(path));
        EXPECT_EQ(banner.category, kind.category);
        EXPECT_EQ(banner.thread, kind.thread);
        EXPECT_EQ(banner.buttons, kind.buttons);
        EXPECT_EQ(banner.sound, UNNotificationSound::defaultSound());
        EXPECT_EQ(banner.interruptionLevel, UNNotificationInterruptionLevel::active);
        UNUserInfo expected;
        if (kind.accessType) {
            // at and get throw when the key is missing or holds another type, which also fails the
            // test.
            const auto& data = std::get<UNData>(banner.userInfo.at("BLOCKED_DATA_KEY"));
            const auto carried = decodeWithFullErrorDescription<NotificationFileInfo>(data.bytes);
            // The expected item is rebuilt from the path, action type and folder flag that came
            // back, so this line is about the remaining fields; the path shows in the body as
            // well.
            EXPECT_EQ(carried, sampleNotificationFileInfo(carried.fullPath(), carried.actionType(),
                                                          carried.isDirectory()));
            // Comparing parsed values leaves the order of keys and the spacing out of it.
            EXPECT_EQ(nlohmann::json::parse(data.bytes), nlohmann::json::parse(carried.toJSON().dump()));
            // The data was checked above and is reused, so the comparison below tests the access
            // type and that there is no further key.
            expected = {{"BLOCKED_DATA_KEY", data}, {"ACCESS_TYPE_KEY", *kind.accessType}};
        } else if (kind.carriesPath) {
            expected = {{"FILE_PATH_KEY", path}};
        }
        EXPECT_EQ(banner.userInfo, expected);
        if (!kind.debugLine.empty()) {
            EXPECT_EQ(logger->messages("debug").back(), kind.debugLine);
        }
        // Makes room for the next kind, as postedBanner takes the first banner. Closing counts as
        // a dismissal, so the delegate must still be untouched after the loop.
        driver.pressClose(banner.identifier);
    }
    EXPECT_EQ(logger->messages("debug")[3],
              "Notifications Manager: Showing file notification blocked: " + kPath);
    EXPECT_THAT(errors(), IsEmpty());
    EXPECT_THAT(delegate->calls, IsEmpty());
}

TEST_F(NotificationsManagerTest, BodyButtonsAndCloseAreRoutedByCategory) {
    const auto fileItem = sampleNotificationFileInfo("/Users/ann/report.pdf", QMEventActionType::read);
    const auto directoryItem =
        sampleNotificationFileInfo("/Users/ann/Reports", QMEventActionType::read, true);
    const auto application = sampleNotificationFileInfo(kPath);
    const auto elevation = sampleNotificationFileInfo(kPath, QMEventActionType::elevate);
    struct Case {
        std::function<void()> post;
        std::string press;  // "body", "close" or a button title
        Lines calls;
    };
    // The number at the end of an expected call is the access type: 0 for an application, 1 for a
    // file, 2 for a folder, 3 for elevation. It comes back through the user info, so the right
    // number shows that the item made the whole round trip.
    const std::vector<Case> cases = {
        {[&] { manager.showBlockedApplicationNotification(application); },
         "body",
         {"showRequestAccessWindow " + kPath + " 0"}},
        {[&] { manager.showBlockedFileNotification(fileItem); },
         "body",
         {"showRequestAccessWindow /Users/ann/report.pdf 1"}},
        {[&] { manager.showBlockedFileNotification(directoryItem); },
         "Request Access",
         {"showRequestAccessWindow /Users/ann/Reports 2"}},
        {[&] { manager.showRequestElevationNotification(elevation); },
         "body",
         {"showRequestAccessWindow " + kPath + " 3"}},
        {[&] { manager.showBlockedApplicationNotification(application); },
         "Don't Show Again",
         {"doNotShow " + kPath + " tool"}},
        {[&] { manager.showBlockedApplicationNotification(application); }, "close", {}},
        {[&] { manager.showSelfApproveNotification(application, false); }, "body", {"selfApprove " + kPath}},
        {[&] { manager.showSelfApproveNotification(application, true); },
         "Self-Approve",
         {"selfApprove " + kPath}},
        {[&] { manager.showSelfApproveNotification(application, true); },
         "Request Access",
         {"showRequestAccessWindow " + kPath + " 0"}},
        {[&] { manager.showSelfApproveNotification(application, false); },
         "Don't Show Again",
         {"doNotShow " + kPath + " tool"}},
        {[&] { manager.showSelfApproveNotification(application, true); }, "close", {}},
        {[&] { manager.showApprovedNotification(kPath, QMNotificationType::execute); }, "body", {}},
        {[&] { manager.showApprovedNotification(kPath, QMNotificationType::execute); }, "close", {}},
        {[&] { manager.showApprovedNotification(kPath, QMNotificationType::execute); },
         "Run Now",
         {"runApprovedFile " + kPath}},
        {[&] { manager.showApprovedNotification(kPath, QMNotificationType::storage); }, "body", {}},
        {[&] { manager.showElevationAllowedNotification(elevation); }, "body", {}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // Calls left from an earlier case would otherwise count for this one.
        delegate->calls.clear();
        cases[i].post();
        const auto banner = postedBanner();
        // The three ways to answer reach handle as the default identifier, the dismiss identifier
        // and the raw value of the button with that title.
        if (cases[i].press == "body")
            driver.pressBody(banner.identifier);
        else if (cases[i].press == "close")
            driver.pressClose(banner.identifier);
        else
            driver.pressButton(banner.identifier, cases[i].press);
        // The empty lists matter as much as the full ones: closing a banner, or clicking the body
        // of an approved item, must reach nobody.
        EXPECT_EQ(delegate->calls, cases[i].calls);
    }
    EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(NotificationsManagerTest, WithdrawnPermissionPostsNothingAndWritesNoLine) {
    for (auto status : {UNAuthorizationStatus::denied, UNAuthorizationStatus::notDetermined}) {
        driver.setAuthorizationStatus(status);
        // The show methods do not look at the permission; they queue their tasks, and each task
        // finds it missing and returns.
        manager.showBlockedApplicationNotification(sampleNotificationFileInfo(kPath));
        manager.showApprovedNotification(kPath, QMNotificationType::execute);
        // Stands inside the loop so that the tasks read this round's status and not the one set by
        // the next.
        deliveries.sync([] {});
    }
    // Handles waiting events first, so that a banner posted by mistake has its chance to appear
    // before its absence is checked.
    qm::test::processEvents();
    EXPECT_THAT(center->delivered(), IsEmpty());
    EXPECT_THAT(driver.banners(), IsEmpty());
    EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(NotificationsManagerTest, AFailedAddWritesItsLine) {
    driver.failNextAdd("The notification store is full.");
    manager.showApprovedNotification(kPath, QMNotificationType::storage);
    // There is no banner to wait for, but after this the task has run and its log line is there.
    deliveries.sync([] {});
    // The second sentence is the centre's own text, passed on from the UNError that deliver
    // catches.
    EXPECT_EQ(errors(),
              Lines{"Notifications Manager: Cannot deliver notification. The notification store is full."});
    EXPECT_THAT(center->delivered(), IsEmpty());
}

// An approved item of a type the user cannot act on gets its line and no
// notification: one without title or body would show an empty banner.
TEST_F(NotificationsManagerTest, AnApprovedItemOfAnUnsupportedTypeWritesItsLineAndPostsNothing) {
    manager.showApprovedNotification(kPath, QMNotificationType::unknown);
    manager.showApprovedNotification(kPath, QMNotificationType::custom);
    manager.showApprovedNotification(kPath, QMNotificationType::vdiRunNow);
    // Nothing should be queued at all; waiting and handling events first keeps the empty list
    // below from being read too early.
    deliveries.sync([] {});
    qm::test::processEvents();
    EXPECT_EQ(errors(), (Lines{"Notifications Manager: Unknown notification type is not supported",
                               "Notifications Manager: custom notification type is not supported",
                               "Notifications Manager: VDI notification type is not supported"}));
    EXPECT_THAT(center->delivered(), IsEmpty());
}

// A path that is no valid UTF-8 cannot be encoded into the item's JSON.
TEST_F(NotificationsManagerTest, AnItemThatCannotBeEncodedWritesItsLineAndPostsNothing) {
    // The bytes FF and FE occur in no valid UTF-8 text, so dump throws. The dot after them also
    // ends the hex escape, which would swallow a following letter from a to f.
    const auto item = sampleNotificationFileInfo("/Users/ann/\xff\xfe.app");
    manager.showBlockedApplicationNotification(item);
    manager.showRequestElevationNotification(item);
    manager.showSelfApproveNotification(item, true);
    manager.showBlockedFileNotification(item);
    deliveries.sync([] {});
    // One line per call in calling order, as encoding happens before anything is queued. The first
    // two are equal because an elevation request logs the same text as a blocked application.
    EXPECT_EQ(errors(),
              (Lines{"Notifications Manager: Cannot encode request for blocked application notification",
                     "Notifications Manager: Cannot encode request for blocked application notification",
                     "Notifications Manager: Cannot encode request for blocked self-approve application "
                     "notification",
                     "Notifications Manager: Cannot encode request for blocked file notification"}));
    EXPECT_THAT(center->delivered(), IsEmpty());
}

// Builds an answer without posting anything, so category, user info and action can be combined
// freely. The request identifier is arbitrary, as handle does not read it.
UNNotificationResponse responseTo(const std::string& category, UNUserInfo userInfo,
                                  const std::string& action) {
    UNNotificationContent content;
    content.categoryIdentifier = category;
    content.userInfo = std::move(userInfo);
    return {UNNotification{UNNotificationRequest{"id", content}}, action};
}

// Answers whose user info is damaged, or whose category or action is not
// ours: each writes its line, routes nothing, and completes once.
TEST_F(NotificationsManagerTest, DamagedOrUnknownAnswersWriteTheirLinesAndCompleteOnce) {
    // An intact item, so that in each case below only the one altered entry can be the cause of
    // the error.
    const UNData data{sampleNotificationFileInfo(kPath).toJSON().dump()};
    const std::string noData = "Notifications Manager: Cannot get data received from notification";
    struct Case {
        UNNotificationResponse response;
        std::string line;
    };
    // Each case trips one check. 4 and -1 lie just outside the valid 0 to 3. The string 0 and the
    // item as a plain string have the right content but the wrong type. {} is valid JSON without
    // the item's fields. RUN_NOW is a known action in the wrong category, while OPEN is unknown,
    // which only the category of approved applications reports.
    const std::vector<Case> cases = {
        {responseTo("APP_APPROVED", {{"FILE_PATH_KEY", std::string()}}, "RUN_NOW"),
         "Notifications Manager: Cannot get data received from Run Now notification"},
        {responseTo("APP_APPROVED", {{"FILE_PATH_KEY", int64_t{1}}}, "RUN_NOW"),
         "Notifications Manager: Cannot get data received from Run Now notification"},
        {responseTo("APP_APPROVED", {{"FILE_PATH_KEY", kPath}}, "OPEN"),
         "Notifications Manager: Unknown notification action received OPEN for category APP_APPROVED"},
        {responseTo("DEFAULT_BLOCKED", {{"BLOCKED_DATA_KEY", data}, {"ACCESS_TYPE_KEY", int64_t{4}}},
                    UNNotificationDefaultActionIdentifier),
         noData},
        {responseTo("DEFAULT_BLOCKED", {{"BLOCKED_DATA_KEY", data}, {"ACCESS_TYPE_KEY", int64_t{-1}}},
                    "REQUEST_ACCESS"),
         noData},
        {responseTo("DEFAULT_SELF_APPROVE",
                    {{"BLOCKED_DATA_KEY", data}, {"ACCESS_TYPE_KEY", std::string("0")}}, "SELF_APPROVE"),
         noData},
        {responseTo("DEFAULT_BLOCKED", {{"BLOCKED_DATA_KEY", data.bytes}, {"ACCESS_TYPE_KEY", int64_t{0}}},
                    "REQUEST_ACCESS"),
         noData},
        {responseTo("DEFAULT_BLOCKED", {{"ACCESS_TYPE_KEY", int64_t{0}}}, "REQUEST_ACCESS"), noData},
        {responseTo("DEFAULT_BLOCKED", {{"BLOCKED_DATA_KEY", UNData{"{}"}}, {"ACCESS_TYPE_KEY", int64_t{0}}},
                    "REQUEST_ACCESS"),
         "Notifications Manager: Cannot parse data received from notification"},
        {responseTo("DEFAULT_BLOCKED", {{"BLOCKED_DATA_KEY", data}, {"ACCESS_TYPE_KEY", int64_t{0}}},
                    "RUN_NOW"),
         "Notifications Manager: Wrong action runNow received for Blocked category"},
        {responseTo("MAINTENANCE", {}, UNNotificationDefaultActionIdentifier),
         "Notifications Manager: Unknown notification category received MAINTENANCE"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // The logger still holds the lines of earlier cases, so only the growth counts.
        const size_t before = errors().size();
        int completions = 0;
        manager.didReceive(cases[i].response, [&] { ++completions; });
        EXPECT_EQ(completions, 1);
        // Stops the test unless exactly one line was added; otherwise the next line could compare
        // one left from an earlier case.
        ASSERT_EQ(errors().size(), before + 1);
        EXPECT_EQ(errors().back(), cases[i].line);
    }
    EXPECT_THAT(delegate->calls, IsEmpty());
}

TEST_F(NotificationsManagerTest, UnknownIdentifiersCountAsTheCategorysDefaultAndDismissDoesNothing) {
    const UNData data{sampleNotificationFileInfo(kPath).toJSON().dump()};
    const UNUserInfo info{{"BLOCKED_DATA_KEY", data}, {"ACCESS_TYPE_KEY", int64_t{0}}};
    int completions = 0;
    const auto done = [&] { ++completions; };
    // In the blocked categories an unknown identifier is no error: it falls back to Request Access
    // here and to Self-Approve in the next call.
    manager.didReceive(responseTo("DEFAULT_BLOCKED", info, "SOMETHING_ELSE"), done);
    manager.didReceive(responseTo("DEFAULT_SELF_APPROVE_WITH_REQUEST", info, "SOMETHING_ELSE"), done);
    manager.didReceive(responseTo("DEFAULT_BLOCKED", info, UNNotificationDismissActionIdentifier), done);
    manager.didReceive(responseTo("DEFAULT_SELF_APPROVE", info, UNNotificationDismissActionIdentifier), done);
    manager.didReceive(responseTo("DEFAULT_APPROVED", {}, UNNotificationDefaultActionIdentifier), done);
    EXPECT_EQ(delegate->calls, (Lines{"showRequestAccessWindow " + kPath + " 0", "selfApprove " + kPath}));
    // All five answers are completed, including the two dismissals and the approved one, which
    // route nothing.
    EXPECT_EQ(completions, 5);
    // Without a delegate an answer is dropped.
    delegate.reset();
    // The reset dropped the delegate's only owner, so the manager's weak pointer yields nothing.
    // The answer is still completed, and no line is logged.
    manager.didReceive(responseTo("DEFAULT_BLOCKED", info, "REQUEST_ACCESS"), done);
    EXPECT_EQ(completions, 6);
    EXPECT_THAT(errors(), IsEmpty());
}

TEST_F(NotificationsManagerTest, RegisterNotificationsAsksOnlyWhenUndecidedAndExplainsARefusal) {
    // The log gets this detailed reason, while the exception for the same refusal carries only the
    // general text; the cases check both.
    const std::string refused =
        "Notifications Manager: Error authorizing Notifications for UI Agent. The application is not "
        "authorized to "
        "post user notifications. You can change this settings in Notifications menu in System Settings.";
    struct Case {
        UNAuthorizationStatus status;
        bool granted;
        std::optional<std::string> thrown;
        Lines lines;
    };
    // The first two return without asking. The undecided one is asked and ends up granted; the
    // denied one is asked, refused and throws.
    const std::vector<Case> cases = {
        {UNAuthorizationStatus::authorized, true, std::nullopt, {}},
        {UNAuthorizationStatus::provisional, true, std::nullopt, {}},
        {UNAuthorizationStatus::notDetermined, true, std::nullopt, {}},
        {UNAuthorizationStatus::denied, false, "Register notifications error.", {refused}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.status));
        // SetUp has registered the categories already; clearing them makes the count at the end of
        // the round show what this call did.
        center->setNotificationCategories({});
        driver.setAuthorizationStatus(c.status);
        const size_t before = errors().size();
        try {
            EXPECT_EQ(manager.registerNotifications(), c.granted);
            // Reached only when nothing was thrown, so a case that expects an exception fails
            // here.
            EXPECT_FALSE(c.thrown);
        } catch (const NotificationManagerError& error) {
            EXPECT_EQ(error.kind(), NotificationManagerError::Case::customError);
            // An exception that was not expected fails too, since a text never equals an empty
            // optional.
            EXPECT_EQ(error.what(), c.thrown);
        }
        // errors returns a new vector on each call, so both iterators have to come from this one
        // copy.
        const Lines after = errors();
        EXPECT_EQ(Lines(after.begin() + static_cast<long>(before), after.end()), c.lines);
        EXPECT_EQ(center->notificationCategories().size(), c.granted ? 6u : 0u);
    }
    // The denied case ran last, so this shows that asking again did not change the user's
    // decision.
    EXPECT_EQ(center->notificationSettings().authorizationStatus, UNAuthorizationStatus::denied);
    // Asked only while undecided or denied, and for the sound alone.
    EXPECT_EQ(center->authorizationRequests(),
              (std::vector<unsigned>{UNAuthorizationOptionSound, UNAuthorizationOptionSound}));
}

TEST_F(NotificationsManagerTest, RegisterNotificationsPassesOnTheCentresOwnError) {
    // The centre cannot keep the decision: a file stands where its folder goes.
    qm::test::TemporaryDirectory blocked;
    { std::ofstream(blocked.path() / "file") << "x"; }
    auto broken = std::make_shared<UNUserNotificationCenter>(blocked.path() / "file" / "authorization");
    // A second manager on a centre of its own, so the fixture's centre keeps its delegate and its
    // permission.
    NotificationsManager brokenManager(broken, deliveries);
    try {
        brokenManager.registerNotifications();
        // A call that returned normally would otherwise skip the check of the exception's text.
        FAIL() << "no error";
    } catch (const NotificationManagerError& error) {
        // Unlike after a refusal, the caller gets the centre's own text word for word, the same
        // that ends the log line below.
        EXPECT_STREQ(error.what(), "Notifications authorization could not be stored.");
    }
    EXPECT_EQ(errors(),
              Lines{"Notifications Manager: Error authorizing Notifications for UI Agent. Notifications "
                    "authorization could not be stored."});
}

TEST_F(NotificationsManagerTest, TheManagerIsTheCentresDelegateAndPresentsBannerAndSound) {
    EXPECT_EQ(center->delegate(), &manager);
    unsigned options = 0;
    // An empty notification will do, since willPresent does not look at it. The completion runs
    // before the call returns, so options can be read at once.
    manager.willPresent(UNNotification{}, [&](unsigned answer) { options = answer; });
    EXPECT_EQ(options, UNNotificationPresentationOptionBanner | UNNotificationPresentationOptionSound);
    EXPECT_EQ(logger->messages("debug").back(), "Notifications Manager: Presenting notification...");
    EXPECT_EQ(rawValue(NotificationAction::dontShowAgain), "DONT_SHOW_AGAIN");
    EXPECT_EQ(notificationActionFromRawValue("RUN_NOW"), NotificationAction::runNow);
    // The same word in lower case is no raw value.
    EXPECT_EQ(notificationActionFromRawValue("run_now"), std::nullopt);
}

// What a user sees of each kind with a path of 200 characters: every text
// whole, the buttons in order, inside the screen.
TEST_F(NotificationsManagerTest, Screenshots) {
    std::string path = "/Users/ann/Downloads/";
    // Starts at 21 characters and grows by 23 a round: seven rounds give 182, still under 190, and
    // the eighth gives 205.
    for (int i = 0; path.size() < 190; ++i) path += "Quarterly Reports " + std::to_string(2000 + i) + "/";
    // 195 characters plus the five of x.app make 200, and the last component becomes "Quarterly
    // Repx.app". Without that component, as the folder kind uses it, 181 characters remain, ending
    // in "Quarterly Reports 2006".
    path = path.substr(0, 195) + "x.app";
    // Guards the sum above in case the folder names or the limits are changed.
    ASSERT_EQ(path.size(), 200u);
    for (const auto& kind : kinds()) {
        SCOPED_TRACE(kind.name);
        // A folder's banner is the file's word for word but for the path: a
        // folder's path keeps each screenshot a window of its own.
        kind.post(manager, kind.name == "blocked-directory" ? path.substr(0, path.rfind('/')) : path);
        const auto banner = postedBanner();
        // Has to stop the test, because the window is dereferenced below.
        ASSERT_NE(banner.window, nullptr);
        // The texts are listed as title, body and then the buttons in their registered order.
        std::vector<std::string> texts{banner.title, banner.body};
        texts.insert(texts.end(), banner.buttons.begin(), banner.buttons.end());
        // The kind's name goes into the screenshot's name, so the names in the table have to be
        // unique.
        EXPECT_THAT(qm::test::checkScreenshot(*banner.window, "banner-" + kind.name, texts).problems,
                    IsEmpty());
        driver.pressClose(banner.identifier);
    }
}

}  // namespace
}  // namespace qm::uiagent
