/*
 * Drives the status bar menu through a real AppDelegate, with offscreen widgets, recorded alerts
 * and windows, and, where a link is wanted, an agent service run inside the test process. The
 * fixture's make() builds the delegate and keeps hold of the menu it creates; a test then changes
 * the delegate or triggers items and compares what the menu shows. Changes that cross the link or
 * the main queue arrive later, so they are awaited with settleUntil instead of being read at once.
 * A delegate has to be terminated before it is dropped, which the fixture's destructor and the
 * per-case teardown see to.
 */
#include "app/widgets/StatusBarMenu.h"

#include <gtest/gtest.h>

#include <QAction>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/AppDelegate.h"
#include "app/testing/OffscreenWidgets.h"
#include "app/testing/RecordingAppLink.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/xpc/XPCListener.h"
#include "shared/base/InstalledPaths.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/ipc/AgentMessageProtocols.h"
#include "shared/ui/testing/RecordingAlertPresenter.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::app {
namespace statusmenu_tests {

// The agent's service in the test process: answers the save-logs request as
// a test sets and records every request.
class MenuTestAgent : public XPCListenerDelegate, public XPCExportedObject {
  public:
    MenuTestAgent() {
        // The delegate is set before the listener is activated, so that no connection can arrive
        // with nobody there to accept it.
        listener->setDelegate(self_);
        listener->activate();
    }
    // The listener was given a pointer that does not own this object, so it is shut down before
    // the members go.
    ~MenuTestAgent() override { listener->invalidate(); }
    // Interface and exported object are in place before the connection is activated, so its first
    // message already finds a receiver. Keeping the connection in accepted_ gives it an owner for
    // as long as the agent lives.
    bool listenerShouldAcceptNewConnection(const std::shared_ptr<XPCConnection>& connection) override {
        connection->setExportedInterface(AgentMessageProtocols::appV2());
        connection->setExportedObject(self_);
        connection->activate();
        std::lock_guard lock(mutex_);
        accepted_.push_back(connection);
        return true;
    }
    // The answer is picked by the method: one without reply values gets a bare reply, the save
    // request gets the answer the test chose, the settings request gets empty data, and the rest
    // get true. The selector is logged after the reply, so a test that finds it in the log knows
    // the answer has already been handed over.
    void invoke(const XPCMethod& method, const XPCArguments&, XPCReply reply) override {
        if (method.reply.empty())
            reply();
        else if (method.selector == "saveSystemLogsWithReply:")
            reply({saveLogsAnswer.load()});
        else if (method.selector == "loadSettingsWithReply:")
            reply({XPCValue(XPCData{})});
        else
            reply({true});
        log.add(method.selector);
    }

    std::atomic<bool> saveLogsAnswer{true};
    qm::test::CallLog log;
    std::shared_ptr<XPCListener> listener =
        XPCListener::machService(AppCommunication::machServiceName, XPCServiceUsers::everyLocalUser);

  private:
    // Its deleter does nothing: the agent lives on a test's stack or in an optional, and this only
    // satisfies interfaces that take a shared pointer.
    const std::shared_ptr<MenuTestAgent> self_{this, [](MenuTestAgent*) {}};
    std::mutex mutex_;
    std::vector<std::shared_ptr<XPCConnection>> accepted_;
};

// Stands in for both windows the menu opens. Each instance writes its own name to a log shared
// with the other, so the log also shows the order in which they were brought forward.
class MenuTestWindow : public AppAuditWindowControl {
  public:
    explicit MenuTestWindow(qm::test::CallLog& log, std::string name) : log_(log), name_(std::move(name)) {}
    void bringToFront() override { log_.add(name_); }
    bool isVisible() const override { return false; }
    void addEvents(const std::vector<RealtimeUnifiedAuditEventInfo>&) override {}

  private:
    // Held by reference, so the log has to outlive the window; the fixture declares its log before
    // the delegate and therefore destroys it later.
    qm::test::CallLog& log_;
    std::string name_;
};

// One line per item: its title ("-" for a separator), tag, and hidden, or
// shown and enabled or not (a hidden action reads as disabled whatever it
// will be when shown).
std::vector<std::string> menuTree(QMenu& menu) {
    // The list keeps the menu's order, so comparing two lists also catches an item that was moved,
    // added or lost.
    std::vector<std::string> items;
    for (QAction* item : menu.actions()) {
        const std::string title = item->isSeparator() ? "-" : item->text().toStdString();
        items.push_back(title + " | " + std::to_string(StatusBarMenu::tag(*item)) + " | " +
                        (!item->isVisible()  ? "hidden"
                         : item->isEnabled() ? "on"
                                             : "off"));
    }
    return items;
}

// Matches the whole title and gives null when there is none. A title can change while its item
// works, so a test looks the item up first and keeps the pointer.
QAction* itemTitled(QMenu& menu, const QString& title) {
    for (QAction* item : menu.actions())
        if (item->text() == title) return item;
    return nullptr;
}

class StatusBarMenuTest : public ::testing::Test {
  protected:
    StatusBarMenuTest() {
        qm::test::offscreenApplication();
        // The icon must be a readable image, because StatusBarMenu::make gives no menu without
        // one.
        const QString icon = QString::fromStdString((root.path() / "StatusBar-icon-black.png").string());
        QImage image(40, 40, QImage::Format_ARGB32);
        image.fill(Qt::black);
        image.save(icon, "PNG");
        iconPath = icon.toStdString();
    }
    ~StatusBarMenuTest() override {
        // The delegate is null when a test has already torn it down. Settling afterwards runs
        // queued work while the fixture's members still exist.
        if (delegate) delegate->applicationWillTerminate();
        qm::test::settleWidgets();
    }

    // The delegate with this menu; linked: with the link made at launch.
    void make(bool linked) {
        AppDelegateCollaborators collaborators;
        collaborators.arguments = {std::string(installed::applicationExecutable)};
        collaborators.bundlePath = systemPath(installed::applicationBundle);
        // The delegate is told of one running application and gets a terminate that does nothing,
        // so it cannot end the test process.
        collaborators.runningApplicationCount = [] { return 1; };
        collaborators.terminate = [](int) {};
        // The menu is stored on its way to the delegate, so that the tests inspect the very object
        // the delegate changes.
        collaborators.makeStatusMenu = [this](std::weak_ptr<StatusMenuActions> actions) {
            menu = StatusBarMenu::make(iconPath, std::move(actions));
            return menu;
        };
        collaborators.makeBlockedItemsWindow = [this](std::weak_ptr<BlockedItemsModelDelegate>) {
            return std::make_shared<MenuTestWindow>(windows, "blocked items shown");
        };
        collaborators.makeRealtimeUnifiedAuditWindow =
            [this](std::weak_ptr<RealtimeUnifiedAuditModelDelegate>) {
                return std::make_shared<MenuTestWindow>(windows, "audit shown");
            };
        collaborators.communication.clock = clock;
        collaborators.communication.agentProcessFinder = std::make_shared<NoAgentFinder>();
        delegate = AppDelegate::create(std::move(collaborators));
        // The linked form goes through both launch steps; the other only sets up the status bar,
        // so the menu can be watched without a launch.
        if (linked) {
            ASSERT_TRUE(delegate->applicationWillFinishLaunching());
            delegate->applicationDidFinishLaunching();
        } else {
            delegate->setupStatusBar();
        }
        qm::test::settleWidgets();
        ASSERT_NE(menu, nullptr);
    }

    // Waits at most 10 ms in each of 2000 rounds, so about 20 seconds of waiting pass before it
    // gives up with false. The condition is evaluated many times and must not change anything.
    bool settleUntil(const std::function<bool()>& done) {
        for (int round = 0; round < 2000; ++round) {
            qm::test::settleWidgets();
            if (done()) return true;
            // Wakes as soon as a main block is queued.
            runMainLoopUntil(done, std::chrono::milliseconds(10));
        }
        return false;
    }

    class NoAgentFinder : public AgentProcessFinder {
      public:
        std::optional<pid_t> runningAgentPid() const override { return std::nullopt; }
    };

    // Members are destroyed in reverse order: the delegate and menu go first, while the log,
    // alerts, session and temporary root they may use are still there.
    qm::test::TemporarySystemRoot root;
    std::shared_ptr<qm::test::RecordingLogger> logger = std::make_shared<qm::test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<qm::test::RecordingAlertPresenter> alerts =
        std::make_shared<qm::test::RecordingAlertPresenter>();
    AlertDialogs::Scoped scopedAlerts{alerts};
    std::shared_ptr<SessionStorage> session =
        std::make_shared<SessionStorage>(std::make_shared<AppGlobalSettings>("/Users/ann"));
    ScopedSessionStorage scopedSession{session};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::string iconPath;
    qm::test::CallLog windows;
    std::shared_ptr<StatusBarMenu> menu;
    std::shared_ptr<AppDelegate> delegate;
};

// The menu without link or debug options. The separator tagged 4 hides together with the debug
// items, while the one tagged 0 stays on throughout.
const std::vector<std::string> kFreshMenu = {
    "Debug Option Enabled | 4 | hidden",
    "Save System Logs | 5 | hidden",
    "- | 4 | hidden",
    "Blocked Items | 2 | off",
    "Reset History | 2 | off",
    "Rapid Check-in | 2 | off",
    "- | 0 | on",
    "Realtime Unified Audit | 2 | off",
};

// All steps act on one delegate, each starting from the state the previous one left. "debug off"
// therefore ends at kFreshMenu only because "link lost" has already disabled the other items.
TEST_F(StatusBarMenuTest, ItemsFollowTheLinkAndTheDebugOptions) {
    make(false);
    EXPECT_EQ(menu->menu().title(), "Quillmark Menu");
    EXPECT_EQ(menuTree(menu->menu()), kFreshMenu);

    struct Step {
        const char* name;
        std::function<void(AppDelegate&)> change;
        std::vector<std::string> expected;
    };
    // "Save System Logs" needs both conditions: debug options make it visible, the link makes it
    // enabled. "Debug Option Enabled" is a mere label and stays off even when shown.
    const Step steps[] = {
        {"linked",
         [](AppDelegate& d) { d.setMenuItemsEnabled(true); },
         {"Debug Option Enabled | 4 | hidden", "Save System Logs | 5 | hidden", "- | 4 | hidden",
          "Blocked Items | 2 | on", "Reset History | 2 | on", "Rapid Check-in | 2 | on", "- | 0 | on",
          "Realtime Unified Audit | 2 | on"}},
        {"debug on",
         [](AppDelegate& d) { d.showDebugOptions(true); },
         {"Debug Option Enabled | 4 | off", "Save System Logs | 5 | on", "- | 4 | on",
          "Blocked Items | 2 | on", "Reset History | 2 | on", "Rapid Check-in | 2 | on", "- | 0 | on",
          "Realtime Unified Audit | 2 | on"}},
        {"link lost",
         [](AppDelegate& d) { d.linkSide()->communicationInvalidated(); },
         {"Debug Option Enabled | 4 | off", "Save System Logs | 5 | off", "- | 4 | on",
          "Blocked Items | 2 | off", "Reset History | 2 | off", "Rapid Check-in | 2 | off", "- | 0 | on",
          "Realtime Unified Audit | 2 | off"}},
        {"debug off", [](AppDelegate& d) { d.showDebugOptions(false); }, kFreshMenu},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change(*delegate);
        // The link's side hands menu changes to the main queue.
        ASSERT_TRUE(settleUntil([&] { return menuTree(menu->menu()) == step.expected; }))
            << ::testing::PrintToString(menuTree(menu->menu()));
    }
}

TEST_F(StatusBarMenuTest, SaveLogsPressedReadsSavingUntilTheOutcome) {
    struct Case {
        const char* name;
        bool agentRuns;
        bool answer;
        const char* titleAfter;
        bool enabledAfter;
        std::size_t alertsAfter;
    };
    // An agent that answers true leaves the item saving, with no alert yet; one that answers false
    // restores the title and raises one alert; without a link the title comes back with no alert.
    const Case cases[] = {
        {"agent collects", true, true, "Saving System Logs...", false, 0},
        {"agent refuses", true, false, "Save System Logs", true, 1},
        {"no link", false, false, "Save System Logs", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<MenuTestAgent> agent;
        // The service must be listening before make() launches the delegate, which looks for it
        // then.
        if (c.agentRuns) {
            agent.emplace();
            agent->saveLogsAnswer = c.answer;
        }
        make(c.agentRuns);
        // Set by hand, so that the item can be pressed in the case without a link too.
        delegate->setMenuItemsEnabled(true);
        delegate->setDebugItemsVisible(true);
        // The recorder serves all cases, and the first one ends with an alert of its own, so only
        // the difference counts.
        const std::size_t alertsBefore = alerts->alerts().size();
        QAction* save = itemTitled(menu->menu(), "Save System Logs");
        ASSERT_NE(save, nullptr);
        save->trigger();
        if (c.agentRuns) {
            // Checked with no settling in between: the title and the disabled state must change
            // within trigger() itself.
            ASSERT_EQ(save->text(), "Saving System Logs...");
            ASSERT_FALSE(save->isEnabled());
            ASSERT_TRUE(agent->log.waitFor(1));
            // Other requests may be logged before this one, so the selector is searched for
            // instead of taken from a fixed place.
            ASSERT_TRUE(settleUntil([&] {
                const auto calls = agent->log.calls();
                return std::find(calls.begin(), calls.end(), "saveSystemLogsWithReply:") != calls.end();
            }));
        }
        ASSERT_TRUE(settleUntil([&] { return alerts->alerts().size() - alertsBefore == c.alertsAfter; }));
        // Where no alert is expected the wait above ends at once; settling lets queued work run
        // before the title is read.
        qm::test::settleWidgets();
        EXPECT_EQ(save->text().toStdString(), c.titleAfter);
        EXPECT_EQ(save->isEnabled(), c.enabledAfter);
        if (c.alertsAfter) {
            EXPECT_EQ(alerts->alerts().back().title, "Cannot save System Logs");
        }

        if (c.agentRuns && c.answer) {
            // The agent's report ends the saving.
            delegate->systemInfoLogsSaved(true);
            ASSERT_TRUE(settleUntil([&] { return save->isEnabled(); }));
            EXPECT_EQ(save->text(), "Save System Logs");
            EXPECT_EQ(alerts->alerts().back().title, "System Logs was successfully saved");
        }
        // Each case takes its delegate down while its agent still exists. The reset also tells the
        // fixture's destructor that nothing is left to terminate.
        delegate->applicationWillTerminate();
        delegate.reset();
        menu.reset();
        qm::test::settleWidgets();
    }
}

TEST_F(StatusBarMenuTest, ItemsReachTheirWindowsAndTheAgent) {
    MenuTestAgent agent;
    make(true);
    delegate->setMenuItemsEnabled(true);
    for (const char* title : {"Blocked Items", "Realtime Unified Audit", "Reset History", "Rapid Check-in"}) {
        QAction* item = itemTitled(menu->menu(), title);
        ASSERT_NE(item, nullptr) << title;
        item->trigger();
    }
    // Read without waiting, since the windows are brought forward inside trigger(). The two agent
    // requests cross the link and are awaited below, one of each.
    EXPECT_EQ(windows.calls(), (std::vector<std::string>{"blocked items shown", "audit shown"}));
    ASSERT_TRUE(settleUntil([&] {
        const auto calls = agent.log.calls();
        return std::count(calls.begin(), calls.end(), "resetBlockedItemsHistoryWithReply:") == 1 &&
               std::count(calls.begin(), calls.end(), "rapidCheckinWithReply:") == 1;
    }));
}

TEST_F(StatusBarMenuTest, NoImageMeansNoStatusItem) {
    EXPECT_EQ(StatusBarMenu::make((root.path() / "missing.png").string(), {}), nullptr);
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // make() reads the file.
    std::ofstream(root.path() / "broken.png") << "not an image";
    EXPECT_EQ(StatusBarMenu::make((root.path() / "broken.png").string(), {}), nullptr);
}

}  // namespace statusmenu_tests
}  // namespace qm::app
