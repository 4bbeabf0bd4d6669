/*
 * Drives an AppControlManager as the agent, the user and the update manager would, and compares
 * what comes out with expected text. The fixture wires the hub to recording collaborators. Input
 * arrives as calls on the hub or its windows, or as button presses through the notification
 * driver. Output is read from three records: the shared call log of alerts and workspace openings,
 * the calls on the agent link, and the logger's lines. Much of the work runs on other queues, so
 * tests run the event loop until a record has grown before comparing it.
 */
#include "ui-agent/AppControlManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QMessageBox>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/dispatch/RunLoop.h"
#include "platform/ui/testing/QtTestApplication.h"
#include "platform/ui/testing/ScreenshotCheck.h"
#include "platform/ui/testing/UserNotificationDriver.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/models/NotificationFileInfo.h"
#include "shared/ui/QtAlertPresenter.h"
#include "shared/ui/testing/RecordingAlertPresenter.h"
#include "tests/support/TemporaryDirectory.h"
#include "ui-agent/ApprovedNotificationsManager.h"
#include "ui-agent/FatalErrorAgentMessage.h"
#include "ui-agent/SessionStorage.h"
#include "ui-agent/UIAgentMessage.h"
#include "ui-agent/testing/RecordingAgentLink.h"
#include "ui-agent/testing/SampleNotificationFileInfo.h"

namespace qm::uiagent {
namespace app_control_manager_tests {

using namespace std::chrono_literals;
using qm::test::sampleNotificationFileInfo;
using test::CallLog;
using test::RecordingAgentLink;
using test::RecordingWorkspace;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Lines = std::vector<std::string>;

// Upper limit for the waits that use it. They return as soon as their condition holds, so a
// generous value costs time just when something has gone wrong.
constexpr auto bound = 20s;
const std::string kSettingsURL = "x-apple.systempreferences:com.apple.preference.notifications";

// Any style other than critical comes out as "warning", so the alert lines in the log tell two
// styles apart and no more.
std::string styleName(AlertStyle style) {
    return style == AlertStyle::critical ? "critical" : "warning";
}

// Records each alert in the shared log, as "alert <title> | <text> |
// <style> | <thread>", so that its order against what the workspace opened
// shows; returns at once as if "OK" had been pressed.
class HubAlertPresenter : public qm::test::RecordingAlertPresenter {
  public:
    explicit HubAlertPresenter(CallLog& log) : log_(log) {}
    // The base class keeps the whole Alert, which the screenshot tests read back through alerts().
    // The log gets a flattened line, with the thread taken at the moment of the call.
    void present(const Alert& alert) override {
        RecordingAlertPresenter::present(alert);
        log_.add("alert " + alert.title + " | " + alert.informativeText + " | " + styleName(alert.style) +
                 " | " + (isMainThread() ? "main" : "worker"));
    }

  private:
    // A reference, so the log has to outlive the presenter. The fixture declares events before
    // alerts for this reason.
    CallLog& log_;
};

// The notifications manager whose permission answer a test may script;
// unscripted it asks the notification centre as the program does.
class PermissionScriptedNotifications : public NotificationsManager {
  public:
    using NotificationsManager::NotificationsManager;
    // An empty function means "not scripted". A scripted one may return false for a refusal or
    // throw to play a failing question, and the exception passes straight through
    // registerNotifications().
    std::function<bool()> answer;
    bool registerNotifications() override {
        return answer ? answer() : NotificationsManager::registerNotifications();
    }
};

// Builds the payload the hub decodes: a sample item turned into JSON, with the self-approval flag
// and the raw number of the action id written over the sample's own values. Everything else, such
// as the user "ann" and the process "tool", stays as the sample has it.
XPCData blockedData(const std::string& path, QMEventActionType type, bool selfApprovalAllowed,
                    QMPolicyActionId actionId) {
    auto json = sampleNotificationFileInfo(path, type).toJSON();
    json["isSelfApprovalAllowed"] = selfApprovalAllowed;
    json["actionId"] = rawValue(actionId);
    const std::string text = json.dump();
    return XPCData(text.begin(), text.end());
}

// Passes the text on unchecked, so that payloads which are not JSON, or not even UTF-8, can reach
// the hub.
XPCData bytes(const std::string& text) {
    return XPCData(text.begin(), text.end());
}

// Makes a program whose running can be seen from outside: once started, it creates the marker
// file. Missing parent folders are created too, so a path deep inside a bundle can be given
// directly.
void writeScript(const std::filesystem::path& path, const std::filesystem::path& marker) {
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary, so the script is flushed and closed at the end of this statement,
    // before anyone runs it.
    std::ofstream(path) << "#!/bin/sh\necho ran > '" << marker.string() << "'\n";
    // Adds the execute bit, which a newly written file does not have and without which the script
    // could not be started.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Members are built in the order of declaration and destroyed in reverse, and several depend on
// earlier ones: alerts on events, center on folder, notifications on center and deliveries,
// updateManager on storage. Keep that order when adding or moving a member.
class AppControlManagerTest : public ::testing::Test {
  protected:
    AppControlManagerTest() {
        // Permission is granted from the start, so posts go through unless a test changes the
        // status itself.
        center->setAuthorizationStatus(UNAuthorizationStatus::authorized);
        // As the first connection of the agent would have.
        notifications->registerCategories();
        storage->setUIAgentSettings({"user@example.com", "hash-1"});
        storage->setComputerRegisterInfo({"computer-7", "key-7"});
        // Approval requests go here and are refused at once.
        storage->setCustomApiServer("http://127.0.0.1:1/");
    }
    // Takes things down while every member is still alive: the hub's own work ends, the hub is let
    // go, then the posts still queued and the events left on the main queue run out. Otherwise
    // late work could touch a member already destroyed.
    ~AppControlManagerTest() override {
        // A test may run without a hub, as the one for the fatal error does. EXPECT is used
        // because GoogleTest's ASSERT macros cannot be used in a destructor.
        if (hub) {
            EXPECT_TRUE(hub->waitUntilIdle(bound));
        }
        hub.reset();
        deliveries.sync([] {});
        qm::test::processEvents();
    }

    // Called by the test rather than by the constructor, so that a test can do without a hub. The
    // hub is also kept in the fixture, which lets the destructor wait for it.
    std::shared_ptr<AppControlManager> makeHub() {
        AppControlManager::Collaborators collaborators;
        collaborators.storage = storage;
        collaborators.approvedNotificationsManager = std::make_shared<ApprovedNotificationsManager>(storage);
        collaborators.notificationsManager = notifications;
        collaborators.updateManager = updateManager;
        collaborators.communication = link;
        collaborators.workspace = workspace;
        hub = AppControlManager::create(std::make_shared<UIAgentMessage>(), collaborators);
        return hub;
    }
    // Lines from now on are the ones lines() answers.
    void markLines() {
        for (const char* level : {"debug", "info", "warning", "error"})
            marks_[level] = logger->messages(level).size();
    }
    // The lines of one level since the last mark.
    Lines lines(const std::string& level) const {
        const auto all = logger->messages(level);
        const auto mark = marks_.find(level);
        // Without a mark everything logged since the start counts. With a mark of 5 and 7 messages
        // now, the last 2 are returned. The minimum keeps the start inside the list.
        const size_t from = mark == marks_.end() ? 0 : std::min(mark->second, all.size());
        return Lines(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    }
    // Compares whole lines, not parts of them, and looks just at what is there now without running
    // any events.
    bool logged(const std::string& level, const std::string& line) const {
        const auto found = lines(level);
        return std::find(found.begin(), found.end(), line) != found.end();
    }
    bool eventuallyLogged(const std::string& level, const std::string& line) const {
        return qm::test::runEventsUntil([&] { return logged(level, line); }, bound);
    }
    bool waitForEvents(size_t count) const {
        // Ends at the count or above it, so a surplus entry does not show here. Tests that care
        // compare the full list afterwards.
        return qm::test::runEventsUntil([&] { return events.calls().size() >= count; }, bound);
    }
    bool waitForLink(size_t count) const {
        return qm::test::runEventsUntil([&] { return link->calls().size() >= count; }, bound);
    }
    // The banner a post made, once it is on screen.
    std::optional<qm::test::UserNotificationDriver::Banner> postedBanner() {
        // The empty block returns once the posts queued before it have gone out, so the wait that
        // follows is for the banner alone.
        deliveries.sync([] {});
        if (!driver.waitForBanners(1)) return std::nullopt;
        // Takes the first banner on screen. A test that posts several has to close each one before
        // the next, or it would get an old banner here.
        return driver.banners().front();
    }
    // Whether a post made nothing, once the delivery queue and the main
    // queue are known to be done.
    bool nothingPosted(size_t deliveredBefore = 0) {
        deliveries.sync([] {});
        qm::test::processEvents();
        // Delivered notifications are compared with a count taken beforehand, since earlier rounds
        // of the same test may have left some behind.
        return driver.banners().empty() && center->delivered().size() == deliveredBefore;
    }
    // Builds the real message box for a recorded alert and checks its picture together with the
    // title, the text and the "OK" button. A failed ASSERT leaves this helper but not the calling
    // test, which goes on to its next statement.
    static void expectAlertScreenshot(const Alert& alert, const std::string& name) {
        const auto box = QtAlertPresenter::makeMessageBox(alert);
        box->show();
        ASSERT_TRUE(qm::test::runEventsUntil([&] { return box->isVisible(); }));
        EXPECT_THAT(
            qm::test::checkScreenshot(*box, name, {alert.title, alert.informativeText, "OK"}).problems,
            IsEmpty());
    }

    // First member on purpose: Qt needs its application object before any widget is made, and the
    // hub's windows and the message boxes are widgets.
    QApplication& application = qm::test::testApplication();
    std::shared_ptr<qm::test::RecordingLogger> logger = std::make_shared<qm::test::RecordingLogger>();
    // Puts the recording logger in place for the lifetime of the fixture, so the lines of the code
    // under test end up where lines() reads them.
    Logger::Scoped loggerScope{logger};
    // Shared by the alert presenter and the workspace, which makes the order of an alert and an
    // opened URL visible in one list.
    CallLog events;
    std::shared_ptr<HubAlertPresenter> alerts = std::make_shared<HubAlertPresenter>(events);
    AlertDialogs::Scoped alertScope{alerts};
    qm::test::TemporaryDirectory folder;
    std::shared_ptr<UNUserNotificationCenter> center =
        std::make_shared<UNUserNotificationCenter>(folder.path() / "authorization");
    DispatchQueue deliveries{"com.quillmark.test.hub-notifications"};
    std::shared_ptr<PermissionScriptedNotifications> notifications =
        std::make_shared<PermissionScriptedNotifications>(center, deliveries);
    qm::test::UserNotificationDriver driver{center};
    std::shared_ptr<SessionStorage> storage = std::make_shared<SessionStorage>(std::nullopt);
    // Made without network, application or clock. The tests look at no more than its "Stopping..."
    // and "Starting..." lines.
    std::shared_ptr<UpdateManager> updateManager = UpdateManager::create({.network = nullptr,
                                                                          .storage = storage,
                                                                          .mainApplication = nullptr,
                                                                          .clock = nullptr,
                                                                          .schedulerQueue = {}});
    std::shared_ptr<RecordingAgentLink> link = std::make_shared<RecordingAgentLink>();
    std::shared_ptr<RecordingWorkspace> workspace = std::make_shared<RecordingWorkspace>(events);
    std::shared_ptr<AppControlManager> hub;
    std::map<std::string, size_t> marks_;
};

// ---- The blocked notification ----

struct BlockedCase {
    std::string name;
    QMEventActionType type;
    bool selfApprovalAllowed;
    QMPolicyActionId actionId;
    // Also decides the path through the test: an empty title means that no banner may appear and
    // that errorLine has to be the one error logged.
    std::string title;  // "" when nothing is shown
    Lines buttons;
    std::string errorLine;  // "" when none
};

// For the four file operations the banner is the same whatever the self-approval flag and the
// action id say. For execute both matter: without self-approval there is the plain banner, with it
// "Self-Approve" is added, and "Request Access" stays just for denyWithRequest. The remaining
// types show nothing and log one error that names the type.
TEST_F(AppControlManagerTest, TheBlockedNotificationIsChosenByTheActionTypeAndTheSelfApproval) {
    const Lines fileButtons{"Request Access", "Don't Show Again"};
    const std::string notShown = "Application Control: Cannot show blocked notification for action: ";
    const std::vector<BlockedCase> cases{
        {"delete", QMEventActionType::delete_, false, QMPolicyActionId::denyWithRequest,
         "File Operation Blocked", fileButtons, ""},
        {"move", QMEventActionType::move, true, QMPolicyActionId::deny, "File Operation Blocked", fileButtons,
         ""},
        {"read", QMEventActionType::read, false, QMPolicyActionId::deny, "File Operation Blocked",
         fileButtons, ""},
        {"write", QMEventActionType::write, true, QMPolicyActionId::denyWithRequest, "File Operation Blocked",
         fileButtons, ""},
        {"execute without self-approval", QMEventActionType::execute, false,
         QMPolicyActionId::denyWithRequest, "Application Blocked", fileButtons, ""},
        {"execute, self-approval, deny",
         QMEventActionType::execute,
         true,
         QMPolicyActionId::deny,
         "Application Blocked (Self-Approve)",
         {"Self-Approve", "Don't Show Again"},
         ""},
        {"execute, self-approval, denyWithRequest",
         QMEventActionType::execute,
         true,
         QMPolicyActionId::denyWithRequest,
         "Application Blocked (Self-Approve)",
         {"Self-Approve", "Request Access", "Don't Show Again"},
         ""},
        {"network",
         QMEventActionType::network,
         true,
         QMPolicyActionId::denyWithRequest,
         "",
         {},
         notShown + "network"},
        {"elevate",
         QMEventActionType::elevate,
         false,
         QMPolicyActionId::denyWithRequest,
         "",
         {},
         notShown + "elevate"},
        {"install", QMEventActionType::install, true, QMPolicyActionId::deny, "", {}, notShown + "install"},
        {"none", QMEventActionType::none, true, QMPolicyActionId::deny, "", {}, notShown + "none"},
    };
    makeHub();
    for (const auto& blocked : cases) {
        SCOPED_TRACE(blocked.name);
        markLines();
        // Taken before the post, because the centre may still count the notifications of earlier
        // cases as delivered.
        const size_t delivered = center->delivered().size();
        // The case name is part of the path, so finding the path in the body proves that the
        // banner belongs to this case and not to an earlier one.
        const std::string path = "/Users/ann/Tools/" + blocked.name;
        hub->showBlockedNotification(
            blockedData(path, blocked.type, blocked.selfApprovalAllowed, blocked.actionId));
        if (blocked.title.empty()) {
            EXPECT_TRUE(nothingPosted(delivered));
            EXPECT_EQ(lines("error"), Lines{blocked.errorLine});
            continue;
        }
        const auto banner = postedBanner();
        ASSERT_TRUE(banner);
        EXPECT_EQ(banner->title, blocked.title);
        EXPECT_EQ(banner->buttons, blocked.buttons);
        EXPECT_NE(banner->body.find(path), std::string::npos);
        EXPECT_THAT(lines("error"), IsEmpty());
        // Clears the screen for the next round: postedBanner() takes the first banner and
        // nothingPosted() demands that there is none.
        driver.pressClose(banner->identifier);
    }
}

TEST_F(AppControlManagerTest, ABlockedNotificationThatDoesNotDecodeShowsNothing) {
    // These two payloads are valid JSON objects with a single defect each, a text as the action
    // type and no path, so nothing else can be the cause of the refusal.
    auto wrongType = sampleNotificationFileInfo("/a").toJSON();
    wrongType["actionType"] = "execute";
    auto missing = sampleNotificationFileInfo("/a").toJSON();
    missing.erase("fullPath");
    // Goes from no data at all, through broken JSON and JSON of the wrong shape, to bytes that are
    // not valid UTF-8. Each has to end in the same single error line and no banner.
    const Lines payloads{"",
                         "{",
                         "[]",
                         "null",
                         "{\"fullPath\": 5}",
                         wrongType.dump(),
                         missing.dump(),
                         std::string("\xff\xfe", 2)};
    makeHub();
    for (const auto& payload : payloads) {
        SCOPED_TRACE(payload);
        markLines();
        hub->showBlockedNotification(bytes(payload));
        EXPECT_TRUE(nothingPosted());
        EXPECT_EQ(lines("error"), Lines{"Application Control: Cannot decode received blocked notification"});
    }
}

// ---- The user's answers reach the hub ----

TEST_F(AppControlManagerTest, RequestAccessOnABlockedNotificationOpensTheWindowWithTheItem) {
    makeHub();
    const std::string path = "/Applications/Tool.app/Contents/MacOS/tool";
    hub->showBlockedNotification(
        blockedData(path, QMEventActionType::execute, false, QMPolicyActionId::denyWithRequest));
    const auto banner = postedBanner();
    ASSERT_TRUE(banner);
    driver.pressButton(banner->identifier, "Request Access");

    // The press reaches the hub through the event loop, so the window is waited for rather than
    // expected at once.
    ASSERT_TRUE(qm::test::runEventsUntil([&] { return hub->requestAccessWindow()->window().isVisible(); }));
    ASSERT_TRUE(hub->requestAccessWindow()->currentFileInfo());
    EXPECT_EQ(hub->requestAccessWindow()->currentFileInfo()->fullPath(), path);
    // User and process come from the sample item, while the access type "application" follows from
    // the execute action of the blocked file.
    EXPECT_TRUE(logged("info", "Application Control: Showing request access window for file '" + path +
                                   "', process 'tool', username 'ann', accessType 'application'"));
    hub->requestAccessWindow()->close();
}

TEST_F(AppControlManagerTest, TheRequestAccessWindowLineNamesTheAccessType) {
    const std::vector<std::pair<AccessType, std::string>> types{{AccessType::application, "application"},
                                                                {AccessType::file, "file"},
                                                                {AccessType::directory, "directory"},
                                                                {AccessType::elevation, "elevation"}};
    makeHub();
    for (const auto& [type, name] : types) {
        SCOPED_TRACE(name);
        hub->showRequestAccessWindow(sampleNotificationFileInfo("/data/" + name), type);
        // Looked up right after the call without running events, so the line has to be written
        // before showRequestAccessWindow() returns.
        EXPECT_TRUE(logged("info", "Application Control: Showing request access window for file '/data/" +
                                       name + "', process 'tool', username 'ann', accessType '" + name +
                                       "'"));
        // Waits for this round's path, not just for any item, because the window may still hold
        // the item of the previous round.
        ASSERT_TRUE(qm::test::runEventsUntil([&] {
            const auto& shown = hub->requestAccessWindow()->currentFileInfo();
            return shown && shown->fullPath() == "/data/" + name;
        }));
        hub->requestAccessWindow()->close();
    }
}

TEST_F(AppControlManagerTest, SelfApproveOnABlockedNotificationShowsTheCaptchaForTheItem) {
    makeHub();
    const std::string path = "/Applications/Tool.app/Contents/MacOS/tool";
    hub->showBlockedNotification(blockedData(path, QMEventActionType::execute, true, QMPolicyActionId::deny));
    const auto banner = postedBanner();
    ASSERT_TRUE(banner);
    driver.pressButton(banner->identifier, "Self-Approve");

    ASSERT_TRUE(qm::test::runEventsUntil([&] { return hub->captchaWindow()->window()->isVisible(); }));
    ASSERT_TRUE(hub->captchaWindow()->blockedFileInfo());
    EXPECT_EQ(hub->captchaWindow()->blockedFileInfo()->fullPath(), path);
    hub->captchaWindow()->window()->close();
}

struct DoNotShowCase {
    QMPolicyActionId actionId;
    QMEventActionType actionType;
};

// The path argument and the item's own path differ here on purpose: the agent is sent
// "/Volumes/USB", the folder chosen, while the log line names the item, "/Volumes/USB/report.pdf".
TEST_F(AppControlManagerTest, DoNotShowSendsTheGivenPathWithTheItemsUserCodesAndProcess) {
    const std::vector<DoNotShowCase> cases{{QMPolicyActionId::deny, QMEventActionType::execute},
                                           {QMPolicyActionId::denyWithRequest, QMEventActionType::write},
                                           {QMPolicyActionId::pinFolded, QMEventActionType::delete_}};
    makeHub();
    size_t expected = 0;
    for (const auto& item : cases) {
        auto fileInfo = sampleNotificationFileInfo("/Volumes/USB/report.pdf", item.actionType);
        fileInfo.setActionId(item.actionId);
        fileInfo.setProcessName("/Applications/Preview.app/Contents/MacOS/Preview");
        hub->doNotShow("/Volumes/USB", fileInfo);
        // Each case adds one call, so waiting for the next count makes sure that back() below is
        // this case's call.
        ASSERT_TRUE(waitForLink(++expected));
        // Order of the fields: path, user, raw action id, raw action type, process.
        EXPECT_EQ(link->calls().back(), "doNotShow /Volumes/USB ann " +
                                            std::to_string(rawValue(item.actionId)) + " " +
                                            std::to_string(rawValue(item.actionType)) +
                                            " /Applications/Preview.app/Contents/MacOS/Preview");
    }
    EXPECT_TRUE(logged("info",
                       "Application Control: Do not show notifications for /Volumes/USB/report.pdf, process "
                       "/Applications/Preview.app/Contents/MacOS/Preview and username ann"));
}

TEST_F(AppControlManagerTest, DontShowAgainOnABlockedNotificationPutsTheItemOnTheAgentsList) {
    makeHub();
    const std::string path = "/Volumes/USB/report.pdf";
    hub->showBlockedNotification(
        blockedData(path, QMEventActionType::read, false, QMPolicyActionId::denyWithRequest));
    const auto banner = postedBanner();
    ASSERT_TRUE(banner);
    driver.pressButton(banner->identifier, "Don't Show Again");
    ASSERT_TRUE(waitForLink(1));
    // The numbers are written out: 3 is the raw value of denyWithRequest and 11 that of read, the
    // two given to blockedData above. Renumbering either enum makes this fail, which matters
    // because the numbers are what the agent is sent.
    EXPECT_EQ(link->calls(), Lines{"doNotShow " + path + " ann 3 11 tool"});
}

// ---- Run Now ----

TEST_F(AppControlManagerTest, RunNowOpensTheInnermostApplicationBundleAndStartsEverythingElse) {
    makeHub();
    struct Opened {
        std::string path;
        std::string bundle;
    };
    const std::vector<Opened> opened{
        {"/Applications/Tool.app/Contents/MacOS/tool", "/Applications/Tool.app"},
        {"/Applications/Tool.app", "/Applications/Tool.app"},
        {"/Applications/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/inner",
         "/Applications/Outer.app/Contents/Helpers/Inner.app"},
    };
    for (const auto& item : opened) {
        SCOPED_TRACE(item.path);
        markLines();
        hub->runApprovedFile(item.path);
        // No wait is needed, as the workspace has to be called before runApprovedFile() returns.
        EXPECT_EQ(events.calls().back(), "openFile " + item.bundle);
        EXPECT_EQ(lines("info"), Lines{"Application Control: Running application from path: " + item.bundle});
    }

    // A framework inside an application, a bare program: started themselves.
    const auto started = {folder.path() / "Tool.app/Contents/Frameworks/Kit.framework/Versions/A/Kit",
                          folder.path() / "Tool.app/Contents/PlugIns/Filter.bundle/Contents/MacOS/Filter",
                          folder.path() / "bin/tool"};
    int index = 0;
    for (const auto& program : started) {
        SCOPED_TRACE(program.string());
        markLines();
        // A marker of its own for each program, ran-0 to ran-2, so that the file left by an
        // earlier one cannot satisfy the wait below.
        const auto marker = folder.path() / ("ran-" + std::to_string(index++));
        writeScript(program, marker);
        hub->runApprovedFile(program.string());
        EXPECT_EQ(lines("info"),
                  Lines{"Application Control: Running executable from path: " + program.string()});
        // The program runs as a separate process, so its marker may appear some time after the
        // call has returned.
        EXPECT_TRUE(qm::test::runEventsUntil([&] { return std::filesystem::exists(marker); }, bound));
        EXPECT_THAT(lines("error"), IsEmpty());
    }
    // Still the three openings from the first loop: none of the programs started directly went
    // through the workspace.
    EXPECT_EQ(events.calls().size(), opened.size());
}

// Three ways to fail: a file that does not exist, a file without the execute bit, and a folder.
// Each still logs the "Running executable" line first and then exactly one error.
TEST_F(AppControlManagerTest, RunNowOfAProgramThatCannotStartLogsWhy) {
    makeHub();
    const auto notExecutable = folder.path() / "notes.txt";
    std::ofstream(notExecutable) << "text\n";
    const auto directory = folder.path() / "folder";
    std::filesystem::create_directories(directory);
    for (const auto& path :
         {(folder.path() / "missing").string(), notExecutable.string(), directory.string()}) {
        SCOPED_TRACE(path);
        markLines();
        hub->runApprovedFile(path);
        EXPECT_EQ(lines("info"), Lines{"Application Control: Running executable from path: " + path});
        const auto errors = lines("error");
        ASSERT_EQ(errors.size(), 1u);
        const std::string lead = "Application Control: Could not execute file " + path + ". ";
        EXPECT_TRUE(errors[0].starts_with(lead)) << errors[0];
        // The reason depends on the system and the case, so the test asks for some text after the
        // fixed lead without fixing its wording.
        EXPECT_GT(errors[0].size(), lead.size()) << "the reason is missing";
    }
    EXPECT_THAT(events.calls(), IsEmpty());
}

TEST_F(AppControlManagerTest, RunNowOnAnApprovedNotificationOpensTheApplication) {
    makeHub();
    hub->showApprovedNotification("/Applications/Tool.app/Contents/MacOS/tool", QMNotificationType::execute);
    const auto banner = postedBanner();
    ASSERT_TRUE(banner);
    EXPECT_EQ(banner->title, "Application Approved");
    // The file approved is the program inside the bundle, yet the expected opening is of
    // "/Applications/Tool.app", by the same bundle rule as in runApprovedFile().
    driver.pressButton(banner->identifier, "Run Now");
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_EQ(events.calls(), Lines{"openFile /Applications/Tool.app"});
}

// ---- The notification permission at each connection of the agent ----

TEST_F(AppControlManagerTest, EveryConnectionOfTheAgentChecksTheNotificationPermission) {
    const std::string failedText = "Register notifications error.. Re-login to recover from this error.";
    const std::string failedAlert =
        "alert Notification cannot be shown on this computer | " + failedText + " | warning | main";
    const std::string refusedAlert =
        "alert Notification approval required | Please allow Quillmark Notifications in order to receive "
        "alerts "
        "when Application is being blocked. | critical | main";
    struct PermissionCase {
        std::string name;
        UNAuthorizationStatus status;
        std::function<bool()> answer;  // none: the centre's
        std::string alert;             // "" when none
    };
    const std::vector<PermissionCase> cases{
        {"granted", UNAuthorizationStatus::authorized, {}, ""},
        {"not yet asked", UNAuthorizationStatus::notDetermined, {}, ""},
        {"denied by the user", UNAuthorizationStatus::denied, {}, failedAlert},
        {"not allowed", UNAuthorizationStatus::authorized, [] { return false; }, refusedAlert},
        {"the question fails", UNAuthorizationStatus::authorized,
         []() -> bool {
             // The message of this exception has to come out at the start of the alert text,
             // followed by the advice to log in again.
             throw NotificationManagerError::customError("Notification center is not available");
         },
         "alert Notification cannot be shown on this computer | Notification center is not available. "
         "Re-login to "
         "recover from this error. | warning | main"},
    };
    makeHub();
    // Removes the categories registered by the fixture's constructor. Otherwise the last check of
    // this test would pass without agentConnected() having registered anything.
    center->setNotificationCategories({});
    for (const auto& permission : cases) {
        SCOPED_TRACE(permission.name);
        center->setAuthorizationStatus(permission.status);
        notifications->answer = permission.answer;
        const size_t before = events.calls().size();
        // Three connections, three checks: the alert comes back each time.
        for (int connection = 0; connection < 3; ++connection) hub->agentConnected();
        ASSERT_TRUE(hub->waitUntilIdle(bound));
        if (permission.alert.empty()) {
            // Gives an unwanted alert the chance to be recorded before the count is compared.
            qm::test::processEvents();
            EXPECT_EQ(events.calls().size(), before);
            continue;
        }
        // Three connections with two entries each, the alert and the opened URL, make 6.
        ASSERT_TRUE(waitForEvents(before + 6));
        const Lines all = events.calls();
        const Lines seen(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        // The order matters as well: each alert comes before the opening of the settings that
        // belongs to it.
        EXPECT_EQ(seen, (Lines{permission.alert, "openURL " + kSettingsURL, permission.alert,
                               "openURL " + kSettingsURL, permission.alert, "openURL " + kSettingsURL}));
    }
    // A granted permission registered the buttons of the notifications.
    EXPECT_FALSE(center->notificationCategories().empty());
}

TEST_F(AppControlManagerTest, TheNotificationPermissionAlertsScreenshot) {
    makeHub();
    center->setAuthorizationStatus(UNAuthorizationStatus::denied);
    hub->agentConnected();
    // One alert and one opened URL. Waiting for both before the second connection keeps the two
    // alerts in a known order for the screenshots.
    ASSERT_TRUE(waitForEvents(2));
    // The scripted answer takes the place of the question to the centre, so the denied status set
    // above no longer plays a part.
    notifications->answer = [] { return false; };
    hub->agentConnected();
    ASSERT_TRUE(waitForEvents(4));
    const auto shown = alerts->alerts();
    ASSERT_EQ(shown.size(), 2u);
    expectAlertScreenshot(shown[0], "alert-notification-cannot-be-shown");
    expectAlertScreenshot(shown[1], "alert-notification-approval-required");
}

// ---- The link's other events ----

TEST_F(AppControlManagerTest, TheHubIsTheDelegateOfItsCollaboratorsAndHandsLinkEventsBack) {
    makeHub();
    // The cast yields the address of the hub's delegate base, which need not be the address of the
    // hub itself, so that two pointers of the same type are compared.
    EXPECT_EQ(link->delegate().get(), static_cast<UIAgentCommunicationDelegate*>(hub.get()));
    EXPECT_EQ(hub->captchaWindow()->delegate.lock().get(), static_cast<CaptchaWindowDelegate*>(hub.get()));
    hub->agentConnectionInterrupted();
    hub->agentConnectionFailed();
    EXPECT_EQ(link->calls(), (Lines{"resendEndpointAfterInterruption", "restartAfterFailure"}));
}

TEST_F(AppControlManagerTest, TheThirdWrongCaptchaAnswerIsLogged) {
    makeHub();
    // Calls the window's own report of failure directly; no answers are typed in.
    hub->captchaWindow()->captchaFailed();
    EXPECT_TRUE(logged("error", "Application Control: CAPTCHA reached max retry limit. Canceled."));
}

// ---- Settings hand-over and the update manager's hand-over ----

TEST_F(AppControlManagerTest, TheSettingsHandOverSendsTheSessionsSettings) {
    makeHub();
    hub->sendSettingsToAgent();
    ASSERT_TRUE(waitForLink(1));
    EXPECT_EQ(link->calls(), Lines{"saveSettings user@example.com hash-1"});
}

TEST_F(AppControlManagerTest, SettingsThatCannotBeEncodedAreNotSent) {
    makeHub();
    // Each pair has one field that is not valid UTF-8: a stray 0xff in the address, then a lone
    // 0xc3, which opens a two-byte character that never ends.
    for (const auto& settings : {UIAgentSettings{std::string("ann\xff@example.com"), "hash-1"},
                                 UIAgentSettings{"ann@example.com", std::string("\xc3", 1)}}) {
        markLines();
        storage->setUIAgentSettings(settings);
        bool done = false;
        hub->sendSettingsToAgent([&] { done = true; });
        // The completion has to run on failure too, and before the call returns, or a caller
        // waiting for it would be stuck.
        EXPECT_TRUE(done);
        EXPECT_EQ(lines("error"), Lines{"Application Control: Cannot encode UIAgent settings"});
    }
    // The storage still holds the second broken pair. This call also shows that the completion may
    // be left out.
    hub->sendSettingsToAgent();
    ASSERT_TRUE(hub->waitUntilIdle(bound));
    EXPECT_THAT(link->calls(), IsEmpty());
}

TEST_F(AppControlManagerTest, ASavedUpdateHashIsHandedOverBeforeTheLinkStops) {
    makeHub();
    link->holdCompletions();
    // On a thread of its own, because saveUpdateHash() does not return until the agent has
    // confirmed, and the confirmation is being held back.
    std::thread update([&] { hub->saveUpdateHash("hash-2"); });
    ASSERT_TRUE(link->waitFor(1));
    // While the confirmation is held, no "stop" may be in the list. The address is kept and just
    // the hash is replaced.
    EXPECT_EQ(link->calls(), Lines{"saveSettings user@example.com hash-2"});
    EXPECT_EQ(storage->uiAgentSettings(), (UIAgentSettings{"user@example.com", "hash-2"}));
    EXPECT_EQ(hub->savedUpdateHash(), "hash-2");
    // The link stops only once the agent has the new hash.
    link->releaseCompletions();
    // The last call, "stop", is certain to be recorded only after saveUpdateHash() has returned.
    update.join();
    EXPECT_EQ(link->calls(), (Lines{"saveSettings user@example.com hash-2", "stop"}));
}

TEST_F(AppControlManagerTest, TheUpdateHandOverAnswersWhatTheAgentAnswered) {
    makeHub();
    for (const bool answer : {true, false}) {
        link->setUpdateAnswer(answer);
        EXPECT_EQ(
            hub->updateApplication("/tmp/QuillmarkUpdate/Quillmark.app", VersionCompareResult::downgrade),
            answer);
    }
    EXPECT_EQ(link->calls(), (Lines{"updateQuillmarkApp /tmp/QuillmarkUpdate/Quillmark.app downgrade",
                                    "updateQuillmarkApp /tmp/QuillmarkUpdate/Quillmark.app downgrade"}));
}

TEST_F(AppControlManagerTest, TheUpdateManagerIsStoppedAndRestartedOnTheMainQueue) {
    makeHub();
    // Picks the update manager's two lines out of the info log in the order they were written.
    // There is no mark in this test, so the counts below run from its start: 2 after the restart,
    // 3 after the stop.
    const auto updateLines = [&] {
        Lines found;
        for (const auto& line : lines("info"))
            if (line == "Update Manager: Stopping..." || line == "Update Manager: Starting...")
                found.push_back(line);
        return found;
    };
    // Called from a worker and joined before any event runs, so the call must hand its work to the
    // main queue without waiting for it. Waiting would block both threads for good.
    std::thread([&] { hub->restartUpdateManager(); }).join();
    ASSERT_TRUE(qm::test::runEventsUntil([&] { return updateLines().size() >= 2; }, bound));
    EXPECT_EQ(updateLines(), (Lines{"Update Manager: Stopping...", "Update Manager: Starting..."}));

    std::thread([&] { hub->stopUpdateManager(); }).join();
    ASSERT_TRUE(qm::test::runEventsUntil([&] { return updateLines().size() >= 3; }, bound));
    EXPECT_EQ(updateLines(), (Lines{"Update Manager: Stopping...", "Update Manager: Starting...",
                                    "Update Manager: Stopping..."}));
    // Stopping anywhere but on the main thread would have said so.
    EXPECT_THAT(lines("error"), IsEmpty());
}

// ---- The windows' requests, through the hub to the server ----

TEST_F(AppControlManagerTest, ASentRequestAccessFormReachesTheServerAndTheAgentsList) {
    makeHub();
    const auto fileInfo = sampleNotificationFileInfo("/Applications/Tool.app/Contents/MacOS/tool");
    hub->showRequestAccessWindow(fileInfo, AccessType::application);
    ASSERT_TRUE(qm::test::runEventsUntil([&] { return hub->requestAccessWindow()->window().isVisible(); }));
    hub->requestAccessWindow()->data().setEmail("ann@example.com");
    hub->requestAccessWindow()->data().setMessage("Needed for the audit");
    hub->requestAccessWindow()->sendRequest();

    // The server refuses the connection: the alert; the address is kept all the same.
    ASSERT_TRUE(waitForEvents(1));
    // The middle of the line is the text of the network error, which is not fixed here, so just
    // the title, the style and the thread are compared.
    EXPECT_TRUE(events.calls()[0].starts_with("alert Error sending Request Access | ")) << events.calls()[0];
    EXPECT_TRUE(events.calls()[0].ends_with(" | critical | main")) << events.calls()[0];
    ASSERT_TRUE(waitForLink(2));
    // Two calls in either order: the typed address saved beside the unchanged hash, and the item
    // put on the list, with 3 and 5 being the raw action id and type of the default sample.
    EXPECT_THAT(link->calls(),
                ::testing::UnorderedElementsAre("saveSettings ann@example.com hash-1",
                                                "doNotShow " + fileInfo.fullPath() + " ann 3 5 tool"));
    EXPECT_TRUE(qm::test::runEventsUntil([&] { return !hub->requestAccessWindow()->window().isVisible(); }));
}

TEST_F(AppControlManagerTest, ASolvedCaptchaSendsTheSelfApprovalRequest) {
    makeHub();
    hub->selfApprove(sampleNotificationFileInfo("/Applications/Tool.app/Contents/MacOS/tool"));
    // The request is made for the item the window holds, so that item has to be there before the
    // captcha counts as solved.
    ASSERT_TRUE(
        qm::test::runEventsUntil([&] { return hub->captchaWindow()->blockedFileInfo().has_value(); }));
    hub->captchaWindow()->captchaVerified();
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_TRUE(events.calls()[0].starts_with("alert Error sending Self-Approve request | "))
        << events.calls()[0];
}

TEST_F(AppControlManagerTest, TheRequestErrorAlertsScreenshot) {
    makeHub();
    const auto fileInfo = sampleNotificationFileInfo("/Applications/Tool.app/Contents/MacOS/tool");
    hub->sendRequestAccess(fileInfo, "ann@example.com", "Needed", false);
    // The first alert has to be in before the second request is sent, since the pictures below are
    // matched by position.
    ASSERT_TRUE(waitForEvents(1));
    hub->sendSelfApproveRequest(fileInfo);
    ASSERT_TRUE(waitForEvents(2));
    const auto shown = alerts->alerts();
    ASSERT_EQ(shown.size(), 2u);
    expectAlertScreenshot(shown[0], "alert-error-sending-request-access");
    expectAlertScreenshot(shown[1], "alert-error-sending-self-approve-request");
}

// ---- The agent's fatal error ----

TEST_F(AppControlManagerTest, TheFatalErrorAlertIsQueuedAndItsTextWrappedInTheScreenshot) {
    FatalErrorAgentMessage::show();
    // Queued: nothing is shown until the main queue runs.
    EXPECT_THAT(alerts->alerts(), IsEmpty());
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_EQ(
        alerts->alerts(),
        (std::vector<Alert>{{"Quillmark Agent Fatal Error Occurred",
                             "Health Service detected that Quillmark Agent cannot function properly. It is "
                             "stopped from running for your system stability. Please contact your local "
                             "administrator or Tandrel for further assistance.",
                             AlertStyle::critical}}));
    expectAlertScreenshot(alerts->alerts().front(), "alert-fatal-error");
}

}  // namespace app_control_manager_tests
}  // namespace qm::uiagent
