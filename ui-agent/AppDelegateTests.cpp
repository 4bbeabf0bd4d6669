/*
 * Drives the application delegate through launch, check-ins, session switches, agent messages and
 * SIGTERM, and checks what reaches a recording hub, the session storage, the log and the alerts.
 * Session switches are made by rewriting login records below a temporary root, which the
 * delegate's default console user provider and watch then notice. Work posted to the main queue
 * runs when a test processes events, so the tests wait by pumping events until a condition holds.
 * The last two tests run the real application loop and end it with a signal.
 */
#include "ui-agent/AppDelegate.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "platform/dispatch/RunLoop.h"
#include "platform/ui/testing/QtTestApplication.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/server/QMServerFinder.h"
#include "shared/ui/testing/RecordingAlertPresenter.h"
#include "tests/support/TemporarySystemRoot.h"
#include "ui-agent/CaptchaViewModel.h"
#include "ui-agent/MaintenanceModesListModel.h"
#include "ui-agent/MaintenancePopUpWindow.h"
#include "ui-agent/SessionStorage.h"
#include "ui-agent/UIAgentApplication.h"
#include "ui-agent/testing/SeededCaptchaRandomSource.h"

namespace qm::uiagent {
namespace app_delegate_tests {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Calls = std::vector<std::string>;

// The hub as the delegate drives it: every call written down, with whether it
// came on the main thread.
class RecordingHub : public AppDelegateHub {
  public:
    // Answers at once on the calling thread, so startUpdateManager can follow in the record
    // without a real agent. Launch passes an empty function, which must not be called.
    void connectLink(std::function<void()> sent) override {
        add("connectLink");
        if (sent) sent();
    }
    void stopLink() override { add("stopLink"); }
    void startUpdateManager() override { add("startUpdateManager"); }
    void stopUpdateManagerNow() override { add("stopUpdateManagerNow"); }
    void stopUpdateManager() override { add("stopUpdateManager"); }
    void restartUpdateManager() override { add("restartUpdateManager"); }
    std::shared_ptr<AppControlCommands> commands() override { return nullptr; }

    Calls calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The calls made since the last take.
    Calls take() {
        // Reading and clearing under one lock means a call from a worker lands either in this
        // result or in the next, never in neither. The off-main record is left as it is.
        std::lock_guard lock(mutex_);
        return std::exchange(calls_, {});
    }
    bool allOnMainThread() const {
        std::lock_guard lock(mutex_);
        return offMainThread_.empty();
    }
    Calls offMainThread() const {
        std::lock_guard lock(mutex_);
        return offMainThread_;
    }

  private:
    // The thread check has to be made here, in the thread of the caller, because the record is
    // read later from the test's own thread.
    void add(const std::string& call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        if (!isMainThread()) offMainThread_.push_back(call);
    }

    mutable std::mutex mutex_;
    Calls calls_;
    Calls offMainThread_;
};

// Counts how often the delegate re-selects the API server.
class CountingServerFinder : public QMServerFinder {
  public:
    // Counts and then passes the list on, so the real choice of server still happens and the
    // stored API server can be checked.
    void updateApiServers(std::vector<QMApiServer> apiServers) override {
        ++updates;
        QMServerFinder::updateApiServers(std::move(apiServers));
    }
    std::atomic<int> updates{0};
};

// The members form a chain: the finder goes into the storage, and the storage and hub go into the
// delegate. Those scoped replacements are destroyed before the logger and presenter they were made
// from, as destruction runs in reverse order of declaration.
class AppDelegateTest : public ::testing::Test {
  protected:
    // Two sessions share one seat: c1 belongs to ann, the user of the delegate under test, and c2
    // to bob. With c1 active, the delegate starts out with its session active.
    void SetUp() override {
        qm::test::testApplication();
        record("sessions/c1", "USER=ann\nTYPE=x11\n");
        record("sessions/c2", "USER=bob\nTYPE=x11\n");
        seat("c1");
    }
    void TearDown() override {
        // The delegate goes first, while the fixture's logger, storage and hub still exist. Events
        // are processed afterwards so that blocks it left on the main queue run now and not in the
        // next test.
        delegate.reset();
        qm::test::processEvents();
    }

    void record(const std::string& relative, const std::string& contents) {
        const fs::path path = root.path() / "run/systemd" / relative;
        fs::create_directories(path.parent_path());
        // The contents go to a side file that is then renamed over the record, so the watch sees
        // the old or the new record, never a half-written one. The temporary stream is closed at
        // the end of this statement, before the rename.
        std::ofstream(path.string() + ".new") << contents;
        fs::rename(path.string() + ".new", path);
    }
    void seat(const std::string& active) { record("seats/seat0", "SESSIONS=c1 c2\nACTIVE=" + active + "\n"); }

    void make() {
        AppDelegate::Collaborators collaborators;
        // Reads the hub member when the delegate launches, so a test may put another hub there
        // first. The message is kept to compare it with the delegate's own.
        collaborators.makeHub = [this](std::shared_ptr<UIAgentMessage> message) {
            hubMessage = std::move(message);
            return hub;
        };
        // The console user provider and both queues are left out, so the tests run with the
        // session records, the real main queue and a global worker queue.
        collaborators.userName = "ann";
        collaborators.sessionStorage = storage;
        delegate = AppDelegate::create(std::move(collaborators));
    }
    void launch() {
        make();
        delegate->applicationDidFinishLaunching();
    }
    std::vector<std::string> infoLines() const { return logger->messages("info"); }
    bool waitForCalls(const Calls& expected) {
        // Compares the whole record and not just its end, so an extra or misplaced call makes the
        // wait run out after 20 seconds and fail.
        return qm::test::runEventsUntil([&] { return hub->calls() == expected; }, 20s);
    }

    qm::test::TemporarySystemRoot root;
    std::shared_ptr<qm::test::RecordingLogger> logger = std::make_shared<qm::test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<qm::test::RecordingAlertPresenter> alerts =
        std::make_shared<qm::test::RecordingAlertPresenter>();
    AlertDialogs::Scoped scopedAlerts{alerts};
    std::shared_ptr<CountingServerFinder> finder = std::make_shared<CountingServerFinder>();
    std::shared_ptr<SessionStorage> storage = std::make_shared<SessionStorage>(std::nullopt, finder);
    std::shared_ptr<RecordingHub> hub = std::make_shared<RecordingHub>();
    std::shared_ptr<UIAgentMessage> hubMessage;
    std::shared_ptr<AppDelegate> delegate;
};

TEST_F(AppDelegateTest, LaunchMakesTheHubWithTheExportedMessageAndConnectsWithoutTheUpdateManager) {
    make();
    // Creating the delegate must not make the hub; that is left to launch.
    EXPECT_EQ(delegate->hub(), nullptr);
    EXPECT_EQ(delegate->appControlManager(), nullptr) << "a command before launch reaches nothing";
    EXPECT_EQ(delegate->cachedCheckinInfo(), CheckinInfo{});
    ASSERT_NE(delegate->maintenancePopUp(), nullptr);
    EXPECT_FALSE(delegate->applicationShouldTerminate());
    EXPECT_FALSE(delegate->applicationSupportsSecureRestorableState());

    delegate->applicationDidFinishLaunching();
    EXPECT_EQ(hubMessage, delegate->agentMessage());
    EXPECT_EQ(delegate->hub(), hub);
    // The lone connectLink also shows that launch does not start the update manager, even with
    // ann's session active.
    EXPECT_EQ(hub->calls(), Calls{"connectLink"});
    EXPECT_TRUE(hub->allOnMainThread());

    delegate->applicationWillTerminate();
    EXPECT_EQ(hub->calls(), (Calls{"connectLink", "stopLink", "stopUpdateManagerNow"}));
    EXPECT_TRUE(hub->allOnMainThread());
}

// Each step sends a full check-in and differs from the one before in one respect, so the expected
// hub calls, log lines and server updates belong to that difference alone. The delegate and
// storage are kept across steps, which makes their order part of the test.
TEST_F(AppDelegateTest, CheckinDataActsOnlyOnWhatChangedAndNeverLogsTheKey) {
    launch();
    hub->take();
    const std::vector<QMApiServer> servers{{"https://a.example/", 1}, {"https://b.example/", 2}};
    struct Checkin {
        std::string computerId = "computer-1", authKey = "secret-key-1";
        std::vector<QMApiServer> apiServers;
        std::string customApiServer, updatePath, updateHash = "hash-1", requestEmail = "ann@example.com";
    };
    // The baseline that later steps copy. Since each copy starts again from it, earlier changes
    // such as hash-2 have to be repeated, or they would be undone and count as a second change.
    const Checkin first = [&] {
        Checkin c;
        c.apiServers = servers;
        return c;
    }();
    const struct {
        const char* step;
        Checkin checkin;
        Calls hubCalls;
        std::vector<std::string> lines;
        int serverUpdates;
    } steps[] = {
        {"first data: nothing of the update path, which was already empty", first, {}, {}, 1},
        {"the same again changes nothing", first, {}, {}, 0},
        {"only the hash",
         [&] {
             auto c = first;
             c.updateHash = "hash-2";
             return c;
         }(),
         {},
         {},
         0},
        {"only the key",
         [&] {
             auto c = first;
             c.updateHash = "hash-2";
             c.authKey = "secret-key-2";
             return c;
         }(),
         {},
         {},
         0},
        {"servers in another order",
         [&] {
             // Same two servers, swapped: the lists compare unequal, so the finder is updated
             // once, although the chosen server stays the same.
             auto c = first;
             c.updateHash = "hash-2";
             c.authKey = "secret-key-2";
             c.apiServers = {servers[1], servers[0]};
             return c;
         }(),
         {},
         {},
         1},
        {"updates off",
         [&] {
             // The path goes from empty to noupdate, which is the turn-off value, so the hub gets
             // a stop and not a restart.
             auto c = first;
             c.updateHash = "hash-2";
             c.authKey = "secret-key-2";
             c.apiServers = {servers[1], servers[0]};
             c.updatePath = "noupdate";
             return c;
         }(),
         {"stopUpdateManager"},
         {"UIAgent: Setting update path to noupdate"},
         0},
        {"updates on again with an empty path",
         [&] {
             // Going back from noupdate to the empty path is a change too, and any path but the
             // turn-off value restarts. The very first step had the same empty path but caused
             // nothing, because storage already held it.
             auto c = first;
             c.updateHash = "hash-2";
             c.authKey = "secret-key-2";
             c.apiServers = {servers[1], servers[0]};
             return c;
         }(),
         {"restartUpdateManager"},
         {"UIAgent: Setting update path to "},
         0},
    };
    for (const auto& step : steps) {
        // The logger keeps the lines of all steps, so the count taken here marks where this step's
        // own lines begin.
        const auto before = infoLines().size();
        const auto& c = step.checkin;
        // Reset for each step so that the count shows this check-in's updates, not the running
        // total.
        finder->updates = 0;
        delegate->saveCheckinData(c.computerId, c.authKey, c.apiServers, c.customApiServer, c.updatePath,
                                  c.updateHash, c.requestEmail);
        EXPECT_EQ(hub->take(), step.hubCalls) << step.step;
        const auto lines = infoLines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()),
                  step.lines)
            << step.step;
        EXPECT_EQ(finder->updates, step.serverUpdates) << step.step;
        // Checked after steps that changed neither id nor key as well, so a skipped write must
        // leave the earlier pair standing.
        EXPECT_EQ(storage->computerRegisterInfo(), (ComputerRegisterInfo{c.computerId, c.authKey}))
            << step.step;
        EXPECT_EQ(storage->uiAgentSettings(), (UIAgentSettings{c.requestEmail, c.updateHash})) << step.step;
        EXPECT_EQ(storage->updatePath(), c.updatePath) << step.step;
        EXPECT_EQ(delegate->cachedCheckinInfo(),
                  (CheckinInfo{c.computerId, c.authKey, c.apiServers, c.customApiServer}))
            << step.step;
    }
    // After the swap the list starts with b.example at 2, yet a.example at 1 is still chosen.
    EXPECT_EQ(storage->apiServer(), "https://a.example/") << "the cheaper server, whatever the order";
    EXPECT_EQ(storage->customApiServer(), std::nullopt) << "never sent, never stored";

    // A custom server set and then cleared: the empty one is stored as present.
    delegate->saveCheckinData("computer-1", "secret-key-2", {}, "https://custom.example/", "", "hash-2", "");
    EXPECT_EQ(storage->customApiServer(), "https://custom.example/");
    EXPECT_EQ(storage->uiAgentSettings(), (UIAgentSettings{"", "hash-2"})) << "only the e-mail changed";
    delegate->saveCheckinData("computer-1", "secret-key-2", {}, "", "", "hash-2", "");
    // An optional holding an empty string differs from no value: the cache held the custom
    // address, so the empty one counted as a change and was written.
    EXPECT_EQ(storage->customApiServer(), std::optional<std::string>(""));

    // Goes through the lines of every level, not just info, and looks for the part shared by both
    // keys used above.
    for (const auto& line : logger->lines())
        EXPECT_EQ(line.message.find("secret-key"), std::string::npos) << line.message;
}

TEST_F(AppDelegateTest, ASwitchAwayStopsLinkAndUpdatesOnTheMainThreadAndBackRestartsThem) {
    launch();
    ASSERT_EQ(hub->take(), Calls{"connectLink"});
    const std::string pid = std::to_string(::getpid());
    const std::string resigned = "Application: Quillmark UI Agent with PID " + pid +
                                 " will stop Communication and Update Manager because user session for 'ann' "
                                 "became inactive";
    const std::string activated = "Application: Quillmark UI Ageent with PID " + pid +
                                  " will start Communication and Update Manager because user session for "
                                  "'ann' became active";

    // Makes bob's session the active one, so the console user stops being ann.
    seat("c2");
    ASSERT_TRUE(waitForCalls({"stopLink", "stopUpdateManagerNow"})) << ::testing::PrintToString(hub->calls());
    EXPECT_TRUE(hub->allOnMainThread()) << "resignation is synchronous on the main thread";
    // One line exactly: the switch must be reported once, however often the watch looks at the
    // records.
    EXPECT_EQ(infoLines(), std::vector<std::string>{resigned});
    hub->take();

    // Another user's session in front of another: still not ann's, nothing happens.
    record("sessions/c2", "USER=carol\nTYPE=x11\n");
    // ann's own session record now names bob: ann's console is still not hers.
    record("sessions/c1", "USER=bob\nTYPE=x11\n");
    // c1 is in front again but its record names bob at this point, so the seat alone must not
    // reactivate ann. It is the next record, giving c1 back to her, that does.
    seat("c1");
    record("sessions/c1", "USER=ann\nTYPE=x11\n");
    // The record was emptied after the switch away, so an exact match also proves that the changes
    // between bob and carol reached the hub with nothing.
    ASSERT_TRUE(waitForCalls({"connectLink", "startUpdateManager"}))
        << ::testing::PrintToString(hub->calls());
    // The activation hands connectLink to the worker queue and posts startUpdateManager back to
    // the main one, so just the first may appear here.
    EXPECT_EQ(hub->offMainThread(), Calls{"connectLink"})
        << "the link waits for the agent off the main thread";
    EXPECT_EQ(infoLines(), (std::vector<std::string>{resigned, activated}));
}

TEST_F(AppDelegateTest, TheAgentsMaintenanceModesAndFatalErrorReachTheMainThread) {
    launch();
    MaintenanceMode mode;
    mode.maintenanceId = "m-1";
    mode.type = QMMaintenanceType::learning;
    mode.permitEnd = true;
    // Starts a minute ago and ends in an hour, so the mode is under way for the whole test.
    mode.startDate = std::chrono::system_clock::now() - 1min;
    mode.endDate = std::chrono::system_clock::now() + 1h;
    delegate->showMaintenanceModes({mode});
    delegate->showFatalErrorAgentMessage();
    // The test runs on the main thread and has not processed events since the two calls, so their
    // blocks must still be waiting.
    EXPECT_TRUE(alerts->alerts().empty()) << "queued, not shown on the caller's thread";
    ASSERT_TRUE(qm::test::runEventsUntil([&] { return !alerts->alerts().empty(); }, 20s));
    EXPECT_EQ(
        alerts->alerts(),
        (std::vector<Alert>{{"Quillmark Agent Fatal Error Occurred",
                             "Health Service detected that Quillmark Agent cannot function properly. It is "
                             "stopped from running for your system stability. Please contact your local "
                             "administrator or Tandrel for further assistance.",
                             AlertStyle::critical}}));
    // No separate wait is needed: the modes were queued on the main queue ahead of the alert,
    // which has already been shown.
    ASSERT_EQ(delegate->maintenancePopUp()->modes()->modes().size(), 1u);
    delegate->stopMaintenanceMode("m-1");
    ASSERT_TRUE(qm::test::runEventsUntil(
        [&] { return delegate->maintenancePopUp()->modes()->modes().empty(); }, 20s));
}

// Tells the two ways of ending apart: a quit request must be refused, while SIGTERM must leave the
// loop with exit code 0 after the hub has been stopped.
TEST_F(AppDelegateTest, AQuitRequestLeavesTheApplicationRunningAndSigtermEndsItWithZeroAfterTheStops) {
    // Comes before launch() creates the watch and its thread, and well before the SIGTERM below,
    // whose default action would end the test process.
    UIAgentApplication::holdTerminationSignal();
    launch();
    hub->take();
    // The application in force: a test program may hold more than one helper that made one.
    qm::test::testApplication();
    UIAgentApplication application(*qobject_cast<QApplication*>(QCoreApplication::instance()), delegate);
    bool quitAsked = false;
    // A zero timer fires once exec() is running, so the quit request meets a live loop. The signal
    // follows 20 ms later from a nested timer; if the quit were honoured, the loop would end
    // before it and the stops would be missing.
    QTimer::singleShot(0, [&] {
        QCoreApplication::quit();
        quitAsked = true;
        // Taken only after the quit request had its turn.
        QTimer::singleShot(20, [] { ::pthread_kill(::pthread_self(), SIGTERM); });
    });
    EXPECT_EQ(application.exec(), 0);
    EXPECT_TRUE(quitAsked);
    // The connectLink of launch was taken out above, so just the calls made at termination remain.
    EXPECT_EQ(hub->calls(), (Calls{"stopLink", "stopUpdateManagerNow"}))
        << "the loop ran on past the quit request until SIGTERM";
}

// A real captcha drawing, held at its start until let go, and telling
// whether it has ended.
class HeldRealCaptchaGenerator : public CaptchaImageGenerator {
  public:
    HeldRealCaptchaGenerator()
        : CaptchaImageGenerator(QSizeF(500, 200),
                                std::make_shared<windowtest::SeededCaptchaRandomSource>(9)) {}
    // Reports that it has started, then blocks its worker until release(). Waiting gives up the
    // mutex, so release() and ended() can take it. The painting itself runs unlocked, and the end
    // is noted after the image is complete.
    std::optional<QImage> generateCaptchaImage(const std::string& text) const override {
        {
            std::unique_lock lock(mutex_);
            started_ = true;
            changed_.notify_all();
            // The flag is tested before sleeping, so a release that came earlier is not lost and
            // the drawing goes straight on.
            changed_.wait(lock, [&] { return released_; });
        }
        auto image = CaptchaImageGenerator::generateCaptchaImage(text);
        std::lock_guard lock(mutex_);
        ended_ = true;
        return image;
    }
    bool waitUntilStarted() const {
        std::unique_lock lock(mutex_);
        // False means that no drawing began within 20 seconds. The flag stays set, so a start
        // before this call counts too.
        return changed_.wait_for(lock, 20s, [&] { return started_; });
    }
    // Const like the other methods, because the model and the hub share this object through
    // pointers to const; the state is mutable for that reason.
    void release() const {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    bool ended() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable bool started_ = false;
    mutable bool released_ = false;
    mutable bool ended_ = false;
};

// Lets the drawing go on as the delegate hears of the termination: it is
// still painting, for some milliseconds, when the loop is told to end.
class DrawingReleasingHub : public RecordingHub {
  public:
    explicit DrawingReleasingHub(std::shared_ptr<const HeldRealCaptchaGenerator> drawing)
        : drawing_(std::move(drawing)) {}
    // The delegate makes this call last in applicationWillTerminate(), after stopLink(), so the
    // drawing is let go as late as possible and the loop has to wait for real painting.
    void stopUpdateManagerNow() override {
        RecordingHub::stopUpdateManagerNow();
        drawing_->release();
    }

  private:
    std::shared_ptr<const HeldRealCaptchaGenerator> drawing_;
};

// The loop once ended while a captcha drawing still painted on its worker;
// main's objects and the application then went, and the drawing crashed the
// process in Qt's freed state.
TEST_F(AppDelegateTest, SigtermDuringACaptchaDrawingEndsTheLoopOnlyOnceTheDrawingHasEnded) {
    UIAgentApplication::holdTerminationSignal();
    const auto drawing = std::make_shared<HeldRealCaptchaGenerator>();
    // Must replace the fixture's hub before launch(), which is when the factory hands it to the
    // delegate.
    hub = std::make_shared<DrawingReleasingHub>(drawing);
    launch();
    qm::test::testApplication();
    const auto captcha = std::make_shared<CaptchaViewModel>(
        QSizeF(500, 200), std::make_shared<windowtest::SeededCaptchaRandomSource>(9), drawing);
    captcha->generateCaptcha();
    // Blocks the main thread until the worker is inside the drawing. Without this the signal could
    // come before any drawing had begun and the test would prove nothing.
    ASSERT_TRUE(drawing->waitUntilStarted());

    UIAgentApplication application(*qobject_cast<QApplication*>(QCoreApplication::instance()), delegate);
    // The signal is raised once the loop runs, with the drawing still held. Its handling stops the
    // hub, which releases the drawing, and exec() may return after that.
    QTimer::singleShot(0, [] { ::pthread_kill(::pthread_self(), SIGTERM); });
    EXPECT_EQ(application.exec(), 0);
    EXPECT_TRUE(drawing->ended()) << "the loop ended with the drawing still painting";
    // The launch record was not taken here, so connectLink stands ahead of the two stops.
    EXPECT_EQ(hub->calls(), (Calls{"connectLink", "stopLink", "stopUpdateManagerNow"}));
    // Its image still reaches the model, which is there.
    EXPECT_TRUE(qm::test::runEventsUntil([&] { return captcha->captchaImageChanged(); }, 20s));
}

}  // namespace app_delegate_tests
}  // namespace qm::uiagent
