#include "app/AppDelegate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "app/CommandLineArgs.h"
#include "app/testing/RecordingAppLink.h"
#include "platform/dispatch/Clock.h"
#include "platform/xpc/XPCListener.h"
#include "shared/base/InstalledPaths.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/ipc/AgentMessageProtocols.h"
#include "shared/server/QMNetworkConfig.h"
#include "shared/ui/testing/RecordingAlertPresenter.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::app {
namespace appdelegate_tests {

using namespace std::chrono_literals;

// Everything the delegate asks of its surroundings, each call recorded in
// one ordered log so a test sees the launch's order.
struct Surroundings : qm::test::CallLog {
    // Answer of FakeInstaller::isInstalled(), read when it is called, so a test may change it
    // between the launch and the step it examines.
    bool installed = false;
    // Empty makes the factory return a null check. A value makes it return a FakeGroupKeyCheck,
    // which reads this field again at each verify().
    std::optional<bool> keyVerifies;  // none: no group key check
    // Count of running instances including this one: 1 is a normal start, and from 2 on the launch
    // case expects the delegate to print its notice and terminate with status 0.
    int running = 1;
    std::optional<int> terminatedWith;
    std::vector<std::string> openedURLs;
    // Set by FakeSessionWatch::start(). A test calls these two itself to play the user switching
    // away and back.
    std::function<void()> becameInactive;
    std::function<void()> becameActive;
    // Link handed to the uninstall command. The delegate's communication() is null in that case,
    // so the test holds the link here and stops it itself.
    std::shared_ptr<AppCommunication> uninstallLink;
};

// Holds a reference to the fixture's log, as the other fakes here do, so a delegate that keeps one
// of them must not use it after the fixture is gone.
class FakeInstaller : public AgentExtensionInstaller {
  public:
    explicit FakeInstaller(Surroundings& log) : log_(log) {}
    void install() override { log_.add("install"); }
    void enableNetworkFilter() override { log_.add("enableNetworkFilter"); }
    bool isInstalled() const override { return log_.installed; }
    void setAppCommunication(std::weak_ptr<AppCommunication> link) override {
        // Writes whether the link could still be locked at this moment. "installer no link" would
        // mean the delegate passed a link that was already gone or not yet made, and the launch
        // lists would then differ.
        log_.add(link.lock() ? "installer link" : "installer no link");
    }

  private:
    Surroundings& log_;
};

class FakeGroupKeyCheck : public GroupKeyCheck {
  public:
    explicit FakeGroupKeyCheck(Surroundings& log) : log_(log) {}
    // Answers on the caller's stack before returning, so "verify" is in the log before whatever
    // the answer leads to. The dereference needs keyVerifies to hold a value. The factory sees to
    // that when it creates the check, and a test must not empty the field while a delegate can
    // still verify.
    void verify(std::function<void(bool)> done) override {
        log_.add("verify");
        done(*log_.keyVerifies);
    }
    void showGroupKeyWindow(bool uiRequestedByAgent) override {
        // The suffix tells who caused the window: "agent" when the agent asked for it, "launch"
        // otherwise. waitForLaunchVerified() relies on the "launch" form to recognise the end of a
        // start without a key.
        log_.add(std::string("group key window ") + (uiRequestedByAgent ? "agent" : "launch"));
    }

  private:
    Surroundings& log_;
};

class FakeUpdater : public CompanionUpdater {
  public:
    explicit FakeUpdater(Surroundings& log) : log_(log) {}
    void updateUIAgent(std::shared_ptr<AppCommunication>, const std::string& version,
                       const std::string& build, std::function<void(UIAgentCheckResult)> done) override {
        // Version and build go into the log entry, so one comparison proves both that the check
        // ran and which settings it was given, as in "updateUIAgent 3.1 31".
        log_.add("updateUIAgent " + version + " " + build);
        done(answer);
    }
    // Result given to the caller at once. A default-constructed value leaves the stored settings
    // as they were, while {true, "4.0", "40"} replaces them.
    UIAgentCheckResult answer;

  private:
    Surroundings& log_;
};

class FakeWindow : public AppAuditWindowControl {
  public:
    // The name prefixes each entry, which lets the blocked items window and the audit window share
    // this class and still be told apart in the log.
    FakeWindow(Surroundings& log, std::string name) : log_(log), name_(std::move(name)) {}
    void bringToFront() override { log_.add(name_ + " front"); }
    bool isVisible() const override { return false; }
    void addEvents(const std::vector<RealtimeUnifiedAuditEventInfo>&) override {
        log_.add(name_ + " events");
    }

  private:
    Surroundings& log_;
    std::string name_;
};

class FakeSessionWatch : public SessionActivityWatch {
  public:
    explicit FakeSessionWatch(Surroundings& log) : log_(log) {}
    void start(std::function<void()> inactive, std::function<void()> active) override {
        log_.add("session watch");
        // The callbacks are kept and not called here, so nothing happens to the session until a
        // test runs them.
        log_.becameInactive = std::move(inactive);
        log_.becameActive = std::move(active);
    }

  private:
    Surroundings& log_;
};

// The agent's service in the test process: counts what the application sends.
// What the connections call lives in an object of its own that a call in
// flight keeps alive: a case may end while the application is still
// connecting to it.
class EndpointCounter {
    // Serves as listener delegate and exported object in one, and must be owned by a shared_ptr
    // because accepting a connection calls shared_from_this().
    class Endpoint : public XPCListenerDelegate,
                     public XPCExportedObject,
                     public std::enable_shared_from_this<Endpoint> {
      public:
        bool listenerShouldAcceptNewConnection(const std::shared_ptr<XPCConnection>& connection) override {
            // The closed check and the push_back happen under one lock. A connection is therefore
            // either in the list that close() takes or refused; none can slip in between and
            // outlive the counter.
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            // Interface and object are set before activate(), since messages may be delivered from
            // then on and need something to answer them.
            connection->setExportedInterface(AgentMessageProtocols::appV2());
            connection->setExportedObject(shared_from_this());
            connection->activate();
            accepted_.push_back(connection);
            return true;
        }
        // Answers by the shape of the method's reply: none gets an empty reply, the settings and
        // log requests get what the test chose, and the rest get true. Calls may come on a
        // connection's own thread, hence the lock around the saved settings.
        void invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) override {
            if (method.selector == "saveSettingsWithSettings:withReply:") {
                const XPCData data = arguments.data(0);
                std::lock_guard lock(mutex_);
                // Stored before the selector is logged, so a test that has seen the save call in
                // the log can read the complete bytes.
                savedSettings_.assign(data.begin(), data.end());
            }
            if (method.reply.empty())
                reply();
            else if (method.selector == "loadSettingsWithReply:")
                reply({XPCValue(settingsReply)});
            else if (method.selector == "saveSystemLogsWithReply:")
                reply({saveLogsAnswer.load()});
            else
                reply({true});
            // Logged last, after the reply was given. A test that waits on this log knows the
            // agent's side of the call is done, though the application may still be handling the
            // answer.
            log.add(method.selector);
        }
        std::string savedSettings() const {
            std::lock_guard lock(mutex_);
            return savedSettings_;
        }
        // Ends every connection and takes no more: each holds this object.
        void close() {
            // The list is swapped out under the lock and the connections are ended after it is
            // released, so a handler that needs the same mutex during invalidation cannot
            // deadlock. Emptying accepted_ also breaks the ownership circle between this object
            // and its connections.
            std::vector<std::shared_ptr<XPCConnection>> accepted;
            {
                std::lock_guard lock(mutex_);
                closed_ = true;
                accepted.swap(accepted_);
            }
            for (const auto& connection : accepted) connection->invalidate();
        }

        qm::test::CallLog log;
        // Not guarded by a lock, so it has to be set before the application can connect. The
        // settings test does so before it launches.
        XPCData settingsReply;
        // Atomic because the test's thread writes it while a connection's thread may read it.
        std::atomic<bool> saveLogsAnswer{true};

      private:
        mutable std::mutex mutex_;
        bool closed_ = false;
        std::vector<std::shared_ptr<XPCConnection>> accepted_;
        std::string savedSettings_;
    };

  public:
    EndpointCounter() {
        // The delegate is in place before the listener is activated, so the first connection
        // already finds someone to accept it.
        listener->setDelegate(endpoint_);
        listener->activate();
    }
    ~EndpointCounter() {
        // The listener stops first so that no new connections are offered, then the accepted ones
        // are ended. One that is being accepted meanwhile is refused by the closed flag or ended
        // by close().
        listener->invalidate();
        endpoint_->close();
    }
    // A copy would share the endpoint and the listener, and the first of the two to be destroyed
    // would shut both down under the other.
    EndpointCounter(const EndpointCounter&) = delete;
    EndpointCounter& operator=(const EndpointCounter&) = delete;

    std::string savedSettings() const { return endpoint_->savedSettings(); }
    std::size_t count(const std::string& selector) const {
        // Works on a snapshot of the log, so calls that arrive during the count do not disturb it.
        // Wait for the expected call first, or the count may be taken too early.
        const auto calls = log.calls();
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), selector));
    }

  private:
    // Declared ahead of the references and the listener below. Members are initialised in
    // declaration order, and those references bind to fields of this object.
    const std::shared_ptr<Endpoint> endpoint_ = std::make_shared<Endpoint>();

  public:
    qm::test::CallLog& log = endpoint_->log;
    XPCData& settingsReply = endpoint_->settingsReply;
    std::atomic<bool>& saveLogsAnswer = endpoint_->saveLogsAnswer;
    // Listens on the name the application itself connects to. Two counters alive at once would
    // compete for it, so the tests that loop create one per case and let it go before the next.
    std::shared_ptr<XPCListener> listener =
        XPCListener::machService(AppCommunication::machServiceName, XPCServiceUsers::everyLocalUser);
};

// Reports no agent until a test puts a process id in its field; after that it reports that id as
// the running agent.
class NoAgentRunning : public AgentProcessFinder {
  public:
    std::optional<pid_t> runningAgentPid() const override { return running; }
    std::optional<pid_t> running;
};

// Log of a start that gets past the bundle location check, up to the installer receiving its link.
// What follows depends on registration and the administrator right, and steps() appends it.
const std::vector<std::string> kLaunchedSteps = {"menu",           "session watch", "group key check",
                                                 "blocked window", "audit window",  "installer link"};

class AppDelegateTest : public ::testing::Test {
  protected:
    // Builds a fresh set of collaborators bound to this fixture. The lambdas capture this and read
    // its fields when called, not when built, so a test can change the user's standing or the
    // right after the delegate exists. Delegates made from it must not call back once the fixture
    // is destroyed.
    AppDelegateCollaborators collaborators(std::vector<std::string> extraArguments = {}) {
        AppDelegateCollaborators made;
        // The executable path takes the first place, as in a process's argument vector, so that
        // the options under test begin at the second.
        made.arguments = {std::string(installed::applicationExecutable)};
        made.arguments.insert(made.arguments.end(), extraArguments.begin(), extraArguments.end());
        made.bundlePath = systemPath(installed::applicationBundle);
        made.runningApplicationCount = [this] { return log.running; };
        made.userName = [] { return std::string("ann"); };
        made.administrator.standing = [this] { return standing; };
        made.administrator.requestRight = [this] {
            log.add("administrator right");
            return rightGranted;
        };
        // Records the status and returns, so the test process lives on after a "termination". Code
        // after the call in the delegate does run here.
        made.terminate = [this](int status) { log.terminatedWith = status; };
        made.openURL = [this](const std::string& url) {
            log.openedURLs.push_back(url);
            return true;
        };
        made.mainQueue = mainQueue;
        made.makeExtensionInstaller = [this](std::weak_ptr<AppDelegate>) {
            return std::make_shared<FakeInstaller>(log);
        };
        made.makeGroupKeyCheck = [this](std::weak_ptr<AppDelegate>) -> std::shared_ptr<GroupKeyCheck> {
            // Logged before the null return, so the launch prefix is the same six steps with and
            // without a verifier.
            log.add("group key check");
            if (!log.keyVerifies) return nullptr;
            return std::make_shared<FakeGroupKeyCheck>(log);
        };
        made.companionUpdater = updater;
        made.makeBlockedItemsWindow = [this](std::weak_ptr<BlockedItemsModelDelegate> delegate) {
            // The "alone" form would show that the window was made with a model delegate that
            // could no longer be locked. The expected launch lists hold the plain form, so such an
            // order fails them.
            log.add(delegate.lock() ? "blocked window" : "blocked window alone");
            return std::make_shared<FakeWindow>(log, "blocked");
        };
        made.makeRealtimeUnifiedAuditWindow =
            [this](std::weak_ptr<RealtimeUnifiedAuditModelDelegate> delegate) {
                log.add(delegate.lock() ? "audit window" : "audit window alone");
                return std::make_shared<FakeWindow>(log, "audit");
            };
        made.makeStatusMenu = [this](std::weak_ptr<StatusMenuActions>) {
            log.add("menu");
            // The same menu object is handed to each delegate of the test, so its recorded calls
            // add up over the cases until menu->clear().
            return menu;
        };
        made.sessionWatch = std::make_shared<FakeSessionWatch>(log);
        made.runUninstallCommand = [this](std::shared_ptr<AppCommunication> link) {
            log.add("uninstall");
            log.uninstallLink = std::move(link);
        };
        // Time for the link stands still unless a test moves this clock, so waiting in a test does
        // not by itself make the link's timed work due.
        made.communication.clock = clock;
        made.communication.agentProcessFinder = agentFinder;
        made.communication.timerQueue = timerQueue;
        return made;
    }

    // Goes through the start as the system would and then settles. The log is not cleared here: a
    // test that launches in a loop does that itself when it compares lists or calls
    // waitForLaunchVerified().
    std::shared_ptr<AppDelegate> launch(std::vector<std::string> arguments = {}) {
        auto delegate = AppDelegate::create(collaborators(std::move(arguments)));
        // The second stage runs only if the first allows it. A first stage that returns false, as
        // when another instance runs, ends the start there.
        if (delegate->applicationWillFinishLaunching()) delegate->applicationDidFinishLaunching();
        settle();
        return delegate;
    }

    // The main queue ran what it was given (the background tasks are waited
    // for on what they do).
    void settle() {
        // Work hops between the background queue and the main queue, and one pass would miss a
        // step posted by the step it waited for. Three rounds follow a few such hops. Call this
        // from the test's thread: a sync onto mainQueue from a block running on it would wait for
        // itself.
        for (int round = 0; round < 3; ++round) {
            DispatchQueue::global(QualityOfService::background).sync([] {});
            mainQueue.sync([] {});
        }
    }

    // The launch's own registration check has ended: in an activation
    // request or in the group key window.
    void waitForLaunchVerified() {
        // Only this launch's steps may be in the log.
        const auto launched = log.calls();
        // Without this check a late entry from an earlier case could be taken for the end of this
        // launch. ASSERT leaves just this function, so the calling test goes on after a failure
        // here.
        ASSERT_TRUE(launched.size() >= kLaunchedSteps.size() &&
                    std::equal(kLaunchedSteps.begin(), kLaunchedSteps.end(), launched.begin()))
            << "the log holds more than this launch";
        // The check ends on the seventh or eighth entry. A registered start logs "install" seventh
        // and returns in the first round; a start with a verifier logs "verify" seventh, so a
        // second round waits for "install" or the window as the eighth.
        for (std::size_t count = kLaunchedSteps.size() + 1; count <= kLaunchedSteps.size() + 2; ++count) {
            ASSERT_TRUE(log.waitFor(count));
            const std::string last = log.calls().back();
            if (last == "install" || last == "group key window launch") return;
        }
        FAIL() << "the launch's registration check did not end";
    }

    // The save-logs item's own changes, without those of a lost link.
    std::vector<std::string> saveLogsCalls() const {
        std::vector<std::string> kept;
        // Keeps the two entries that the save-logs request makes, in their order. Changes the menu
        // records for other reasons are dropped.
        for (const auto& call : menu->calls())
            if (call == "saveLogs off saving" || call == "saveLogs on") kept.push_back(call);
        return kept;
    }

    // Each send of the identity writes its line, and an error line when the
    // link is found down (before the send, or while it goes out).
    std::size_t identitySends() const {
        // The larger count and not the sum: one send over a link that is down writes both lines, 1
        // and 1, and must count as 1. Clear the logger before the action examined, as earlier
        // sends would be counted too.
        return std::max(
            lines("info", "Sending computer register info to Quillmark Agent..."),
            lines("error",
                  "Communication: Failed to send set computer info to Quillmark Agent. Service is not "
                  "initialized."));
    }

    // Counts lines whose whole text equals the argument, at that level, since the logger was
    // created or last cleared. Tests that cannot clear it compare with a count taken earlier.
    std::size_t lines(const std::string& level, const std::string& text) const {
        const auto messages = logger->messages(level);
        return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), text));
    }

    // Members are destroyed in reverse order, so the temporary root, the logger and the scoped
    // replacements outlast the queues, fakes and log declared after them.
    qm::test::TemporarySystemRoot root;
    std::shared_ptr<qm::test::RecordingLogger> logger = std::make_shared<qm::test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<qm::test::RecordingAlertPresenter> alerts =
        std::make_shared<qm::test::RecordingAlertPresenter>();
    AlertDialogs::Scoped scopedAlerts{alerts};
    std::shared_ptr<AppGlobalSettings> settings = std::make_shared<AppGlobalSettings>("/Users/ann");
    ScopedAppGlobalSettings scopedSettings{settings};
    // Built from the settings object above, so a test can check both what the session holds and
    // what was stored through it.
    std::shared_ptr<SessionStorage> session = std::make_shared<SessionStorage>(settings);
    ScopedSessionStorage scopedSession{session};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    DispatchQueue timerQueue{"com.quillmark.tests.app-delegate-timers"};
    DispatchQueue mainQueue{"com.quillmark.tests.app-delegate-main"};
    std::shared_ptr<NoAgentRunning> agentFinder = std::make_shared<NoAgentRunning>();
    // Has to stay above the updater, which binds a reference to it while the fixture is being
    // constructed.
    Surroundings log;
    // Root by default, for whom the delegate asks no administrator right. Tests about other things
    // therefore see no "administrator right" entry in their lists.
    UserStanding standing = UserStanding::root;
    bool rightGranted = false;
    std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>(log);
    std::shared_ptr<qm::test::RecordingStatusMenu> menu = std::make_shared<qm::test::RecordingStatusMenu>();
};

// The common launch prefix followed by the given steps: steps({"verify", "install"}) is the six
// launch entries and then these two.
std::vector<std::string> steps(std::vector<std::string> more) {
    std::vector<std::string> all = kLaunchedSteps;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

// Inputs of one start and what it must leave behind. The bundle pointer is borrowed, so the string
// it points into has to outlive the table.
struct LaunchCase {
    const char* name;
    int running;
    const char* bundle;  // as the system names it
    std::vector<std::string> arguments;
    std::optional<bool> keyVerifies;
    bool registeredBefore;
    bool agentRuns;
    // The complete log, not a prefix. Its content also tells the test which other effects to
    // expect: just "menu" means the start was refused for its location, with an alert.
    std::vector<std::string> expected;
    // Whether the delegate holds a link afterwards. The uninstall case says false although a link
    // exists, because that one goes to the uninstall command.
    bool linked;
};

TEST_F(AppDelegateTest, LaunchRunsItsStepsInOrderAndStopsWhereTheCaseSays) {
    const std::string bundle(installed::applicationBundle);
    // The registration rows show the order of the shortcuts: a stored registration or a running
    // agent leads to "install" without "verify", even with a key check that would say no. The
    // location rows show that the bundle must lie inside the applications folder: neither
    // "/Applications Old/Quillmark.app" nor "/Applications" itself will do.
    const LaunchCase cases[] = {
        {"second instance of this user", 2, bundle.c_str(), {}, true, false, false, {}, false},
        {"registered before", 1, bundle.c_str(), {}, false, true, false, steps({"install"}), true},
        {"agent's extension runs", 1, bundle.c_str(), {}, false, false, true, steps({"install"}), true},
        {"key found", 1, bundle.c_str(), {}, true, false, false, steps({"verify", "install"}), true},
        {"no key",
         1,
         bundle.c_str(),
         {},
         false,
         false,
         false,
         steps({"verify", "group key window launch"}),
         true},
        {"no group key check", 1, bundle.c_str(), {}, std::nullopt, false, false, steps({"install"}), true},
        {"copied to a user's folder", 1, "/Users/ann/Quillmark.app", {}, true, false, false, {"menu"}, false},
        {"a folder named like it",
         1,
         "/Applications Old/Quillmark.app",
         {},
         true,
         false,
         false,
         {"menu"},
         false},
        {"the applications folder itself", 1, "/Applications", {}, true, false, false, {"menu"}, false},
        {"uninstall", 1, bundle.c_str(), {"-uninstall"}, true, false, false, {"uninstall"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so whatever a previous start left in the log is reset
        // first. Otherwise an old status or link would pass for this case's result.
        log.clear();
        log.uninstallLink.reset();
        log.terminatedWith.reset();
        log.running = c.running;
        log.keyVerifies = c.keyVerifies;
        session->setGroupKeyVerified(c.registeredBefore);
        agentFinder->running = c.agentRuns ? std::optional<pid_t>(4242) : std::nullopt;
        // The presenter keeps its alerts across cases, so each case counts from here.
        const std::size_t alertsBefore = alerts->alerts().size();

        auto made = collaborators(c.arguments);
        // Replaces the default location from collaborators() before the delegate is made.
        made.bundlePath = systemPath(c.bundle);
        const auto delegate = AppDelegate::create(std::move(made));
        ::testing::internal::CaptureStdout();
        // Output is captured around the two launch calls alone, so the comparison below sees just
        // what they print.
        if (delegate->applicationWillFinishLaunching()) delegate->applicationDidFinishLaunching();
        const std::string printed = ::testing::internal::GetCapturedStdout();
        // Waits for the last expected step, which may come from a background task, and then
        // settles so that a surplus step has a chance to appear before the exact comparison.
        ASSERT_TRUE(log.waitFor(c.expected.size()));
        settle();

        EXPECT_EQ(log.calls(), c.expected);
        EXPECT_EQ(delegate->communication() != nullptr, c.linked);
        const bool second = c.running >= 2;
        EXPECT_EQ(printed, second ? "Quillmark is already running\n" : "");
        EXPECT_EQ(log.terminatedWith, second ? std::optional<int>(0) : std::nullopt);
        // Derived from the expected list: a start that gets no further than the menu is the one
        // refused for its folder, and it alone shows an alert.
        const bool outside = c.expected == std::vector<std::string>{"menu"};
        const auto shown = alerts->alerts();
        EXPECT_EQ(shown.size() - alertsBefore, outside ? 1u : 0u);
        if (outside) {
            EXPECT_EQ(shown.back(), (Alert{"Error running Quillmark",
                                           "Quillmark cannot run outside '/Applications' folder. Please move "
                                           "Quillmark to '/Applications' folder",
                                           AlertStyle::critical}));
        }
        if (c.arguments == std::vector<std::string>{"-uninstall"}) {
            EXPECT_NE(log.uninstallLink, nullptr);
            EXPECT_EQ(delegate->statusMenu(), nullptr);
        }
        delegate->applicationWillTerminate();
        // The delegate does not hold this link, so ending the delegate is not relied on to stop it
        // before the next case starts.
        if (log.uninstallLink) log.uninstallLink->stop();
    }
    // Checked after the loop over the whole table: one case has a running count of 2, so the line
    // must appear once in total.
    EXPECT_EQ(lines("info", "Application: Quillmark is already running"), 1u);
}

// An option takes the argument after it, so one that stands last has no value and sets nothing. Of
// a repeated option the first wins: "-customApi first -customApi second" gives "first".
TEST_F(AppDelegateTest, OptionsReachTheSessionAndAValueMissingAtTheEndIsIgnored) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> custom;
        std::optional<std::string> registerServer;
    };
    const std::string suffix = QMNetworkConfig::Urls::QuillmarkURLSuffix();
    const Case cases[] = {
        {{}, std::nullopt, std::nullopt},
        {{"-customApi"}, std::nullopt, std::nullopt},
        {{"-customApi", "https://api.example.test/"}, "https://api.example.test/", std::nullopt},
        {{"-registerApiName", "acme"}, std::nullopt, "https://acme" + suffix},
        {{"-registerApiName"}, std::nullopt, std::nullopt},
        {{"-customApi", "first", "-customApi", "second"}, "first", std::nullopt},
    };
    for (const auto& c : cases) {
        // The session outlives each case. Without this reset, a start that sets nothing would show
        // the value of the case before.
        session->setCustomApiServer(std::nullopt);
        session->setRegisterApiServer(std::nullopt);
        const auto delegate = launch(c.arguments);
        EXPECT_EQ(session->customApiServer(), c.custom);
        EXPECT_EQ(session->registerApiServer(), c.registerServer);
        EXPECT_EQ(delegate->getCustomApiServer(), c.custom);
        delegate->applicationWillTerminate();
    }
}

TEST_F(AppDelegateTest, SessionAwayAndBackStopsOnceStartsOnceAndSendsOneEndpoint) {
    // Created before the delegate, so that it is listening when the application starts and is
    // destroyed after the delegate.
    EndpointCounter agent;
    // With a key that does not verify, the start ends in the group key window. The endpoint is
    // then the single call the agent receives in this test.
    log.keyVerifies = false;
    const auto delegate = launch();
    ASSERT_TRUE(log.becameInactive && log.becameActive);
    EXPECT_EQ(agent.count("reverseEndpointWithEndpoint:withReply:"), 0u);

    // Both are queued back to back, so the delegate handles going away and coming back in order,
    // with no pause for a link in between.
    mainQueue.async(log.becameInactive);
    mainQueue.async(log.becameActive);
    settle();
    // The endpoint travels over XPC, which settling the queues does not cover, so the agent's own
    // log is waited for.
    ASSERT_TRUE(agent.log.waitFor(1));
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(lines("info", "Application: Quillmark Application with PID " + pid +
                                " will stop communication because user session for 'ann' became inactive"),
              1u);
    EXPECT_EQ(lines("info", "Application: Quillmark Application with PID " + pid +
                                " will start communication because user session for 'ann' became active"),
              1u);
    // Compares the whole list, so a second endpoint or another request logged by now would fail as
    // well.
    EXPECT_EQ(agent.log.calls(), std::vector<std::string>{"reverseEndpointWithEndpoint:withReply:"});
    delegate->applicationWillTerminate();
}

TEST_F(AppDelegateTest, FullDiskAccessAskedFiveTimesShowsOneAlertAndOpensThePaneOnce) {
    const auto delegate = launch();
    // The agent may repeat its demand, but the user is to be bothered once. The repeated calls
    // come before settle(), so they may find the first still in progress.
    for (int ask = 0; ask < 5; ++ask) delegate->fullDiskAccessRequired();
    settle();
    EXPECT_EQ(alerts->alerts(),
              (std::vector<Alert>{{"Grant Full Disk Access",
                                   "For Quillmark to run properly, please check 'Full Disk Access' "
                                   "box for 'Quillmark Agent' in Preferences",
                                   AlertStyle::informational}}));
    EXPECT_EQ(
        log.openedURLs,
        std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"});
    delegate->applicationWillTerminate();
}

TEST_F(AppDelegateTest, AnOpenerThatRefusesTheTextLogsThatNoURLWasMade) {
    auto made = collaborators();
    // Refuses without recording anything, in place of the default opener that reports success.
    made.openURL = [](const std::string&) { return false; };
    const auto delegate = AppDelegate::create(std::move(made));
    delegate->fullDiskAccessRequired();
    settle();
    EXPECT_EQ(lines("error", "Can't create Full Disk Access url to open"), 1u);
}

TEST_F(AppDelegateTest, SavedLogsRestoreTheItemAndTellTheOutcome) {
    const auto delegate = AppDelegate::create(collaborators());
    // The status bar is set up on the main queue as in a real start. No launch is needed, because
    // restoring the item and showing the alert do not use the link.
    mainQueue.sync([&] { delegate->setupStatusBar(); });
    delegate->systemInfoLogsSaved(true);
    delegate->systemInfoLogsSaved(false);
    settle();
    EXPECT_EQ(
        alerts->alerts(),
        (std::vector<Alert>{
            {"System Logs was successfully saved",
             "Quillmark successfully saved System Logs to user desktop folder. Please send this "
             "logs to Quillmark Tandrel for further investigation.",
             AlertStyle::informational},
            {"Cannot save System Logs", "There was a problem saving System Logs. Please try again later.",
             AlertStyle::critical}}));
    // Both outcomes enable the item again. A failure that left it disabled would keep the user
    // from trying once more.
    EXPECT_EQ(menu->calls(), (std::vector<std::string>{"saveLogs on", "saveLogs on"}));
    delegate->applicationWillTerminate();
}

// The save-logs item through its request: the agent's answer, an agent
// that cannot be reached, and no link at all.
TEST_F(AppDelegateTest, SaveLogsPressedComesBackEnabledUnlessTheAgentIsCollecting) {
    // An agent can be reached only where one listens and the delegate is linked, hence the two
    // flags. The agent's answer matters in the first two rows alone.
    struct Case {
        const char* name;
        bool agentRuns;
        bool linked;
        bool agentAnswer;
        std::vector<std::string> menuCalls;
        std::size_t alertCount;
    };
    // While the agent collects, the item stays off, since systemInfoLogsSaved() restores it later.
    // In the other rows it comes back at once, and only a refusal by the agent shows an alert.
    const Case cases[] = {
        {"agent collects", true, true, true, {"saveLogs off saving"}, 0},
        {"agent refuses", true, true, false, {"saveLogs off saving", "saveLogs on"}, 1},
        {"agent unreachable", false, true, false, {"saveLogs off saving", "saveLogs on"}, 0},
        {"no link", false, false, false, {"saveLogs off saving", "saveLogs on"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made only for the cases with an agent, and declared before the delegate so that it is
        // still there while the delegate shuts down.
        std::optional<EndpointCounter> agent;
        if (c.agentRuns) {
            agent.emplace();
            agent->saveLogsAnswer = c.agentAnswer;
        }
        // A delegate that is created but not launched has no link. It has no status menu either,
        // which is why the next step sets one up by hand.
        const auto delegate = c.linked ? launch() : AppDelegate::create(collaborators());
        if (!c.linked) {
            delegate->setupStatusBar();
            ASSERT_EQ(delegate->communication(), nullptr);
        }
        // The launch may already have changed menu items, so recording starts afresh just before
        // the press.
        menu->clear();
        const std::size_t alertsBefore = alerts->alerts().size();
        mainQueue.sync([&] { delegate->saveSystemLogsPressed(); });
        if (c.agentRuns) {
            ASSERT_TRUE(agent->log.waitFor(1));
        }
        // Polls until the filtered list is long enough. The inner wait asks for 1000 calls, far
        // more than come, so it serves as a pause of up to 10 ms; 2000 rounds give a limit of
        // about 20 seconds.
        for (int round = 0; round < 2000 && saveLogsCalls().size() < c.menuCalls.size(); ++round)
            menu->waitFor(1000, 10ms);
        settle();
        EXPECT_EQ(saveLogsCalls(), c.menuCalls);
        EXPECT_EQ(alerts->alerts().size() - alertsBefore, c.alertCount);
        if (c.alertCount) {
            EXPECT_EQ(alerts->alerts().back().title, "Cannot save System Logs");
        }
        delegate->applicationWillTerminate();
    }
    // Across the four cases the refusal alone writes this line. An unreachable agent or an absent
    // link must not be reported as one.
    EXPECT_EQ(
        lines("error", "Application: Cannot save System Logs. The agent could not start collecting them."),
        1u);
}

// "Reset History" was sent without a grant whoever pressed it, and the
// agent refused it without a word; "Save System Logs" ended in "try again
// later" for a refusal that never changes. Root asks, an administrator (or,
// for the logs, anyone an administrator authenticates for) asks with the
// right, a standard user resets his own items; a right not given says that
// an administrator is needed.
TEST_F(AppDelegateTest, TheMenusDeviceWideRequestsAskForTheAdministratorRightWhereTheyNeedIt) {
    using S = UserStanding;
    struct Case {
        const char* name;
        bool saveLogs;  // else Reset History
        S standing;
        bool granted;
        // Entries the fixture's log must hold after the press: the administrator right asked once,
        // or nothing at all.
        std::vector<std::string> asked;  // of the engine
        bool sent;
        // Shown exactly when the request was not sent, so the user learns why nothing happened.
        std::optional<Alert> alert;
    };
    const Alert historyAlert{"Cannot reset History",
                             "Resetting the history of every user's blocked items needs an administrator's "
                             "name and password.",
                             AlertStyle::critical};
    const Alert logsAlert{"Cannot save System Logs",
                          "There was a problem saving System Logs. Saving them needs an administrator's name "
                          "and password.",
                          AlertStyle::critical};
    const std::vector<std::string> right{"administrator right"};
    // The same standing can differ by request: a standard user resets his history without being
    // asked, yet saving logs asks him for the right and goes ahead if it is given.
    const Case cases[] = {
        {"root resets", false, S::root, false, {}, true, std::nullopt},
        {"a standard user resets his own", false, S::standard, false, {}, true, std::nullopt},
        {"an administrator authenticated resets", false, S::administrator, true, right, true, std::nullopt},
        {"an administrator not authenticated", false, S::administrator, false, right, false, historyAlert},
        {"root saves", true, S::root, false, {}, true, std::nullopt},
        {"an administrator authenticated saves", true, S::administrator, true, right, true, std::nullopt},
        {"a standard user an administrator authenticated for", true, S::standard, true, right, true,
         std::nullopt},
        {"a standard user alone", true, S::standard, false, right, false, logsAlert},
        {"an administrator not authenticated saves not", true, S::administrator, false, right, false,
         logsAlert},
    };
    // Alerts come from a background step: each is waited for.
    struct ShownAlerts : AlertPresenter, qm::test::CallLog {
        // Flattens an alert to one string, title, text and style number joined by "|", so the call
        // log can both wait for it and compare it whole.
        void present(const Alert& alert) override {
            add(alert.title + "|" + alert.informativeText + "|" +
                std::to_string(static_cast<int>(alert.style)));
        }
    };
    const auto shown = std::make_shared<ShownAlerts>();
    // Takes the place of the fixture's presenter until the end of this test. Alerts shown here
    // therefore do not reach the fixture's list.
    const AlertDialogs::Scoped scopedShown{shown};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EndpointCounter agent;
        standing = c.standing;
        rightGranted = c.granted;
        log.clear();
        const auto delegate = launch();
        // The launch's last step has to be in the log before it is cleared. If it came later,
        // "install" would turn up among the entries that the menu request is judged by.
        waitForLaunchVerified();
        log.clear();
        menu->clear();
        shown->clear();
        const char* const request =
            c.saveLogs ? "saveSystemLogsWithReply:" : "resetBlockedItemsHistoryWithReply:";
        mainQueue.sync([&] {
            if (c.saveLogs)
                delegate->saveSystemLogsPressed();
            else
                delegate->resetHistoryPressed();
        });
        // Each case ends in a send or an alert, the last thing its steps do.
        if (c.sent) {
            ASSERT_TRUE(agent.log.waitFor(1));
        }
        if (c.alert) {
            ASSERT_TRUE(shown->waitFor(1));
        }
        settle();
        EXPECT_EQ(log.calls(), c.asked);
        // Counted by selector, so another message from the application to the agent does not pass
        // for the request. For a refused right the count must be 0.
        EXPECT_EQ(agent.count(request), c.sent ? 1u : 0u);
        // Built in the same form as ShownAlerts::present() writes it; the two have to change
        // together.
        std::vector<std::string> expectedAlerts;
        if (c.alert)
            expectedAlerts.push_back(c.alert->title + "|" + c.alert->informativeText + "|" +
                                     std::to_string(static_cast<int>(c.alert->style)));
        EXPECT_EQ(shown->calls(), expectedAlerts);
        // The logs' item comes back at once when nothing was asked of the agent.
        if (c.saveLogs && !c.sent) {
            EXPECT_EQ(saveLogsCalls(), (std::vector<std::string>{"saveLogs off saving", "saveLogs on"}));
        }
        delegate->applicationWillTerminate();
    }
}

// The agent takes a custom API server only from root or a process holding
// the administrator right when the application links: anyone else's
// application asks for the right first, before it links. A right not given
// was only a log line, and the application went on as if the server had
// been taken: the alert says it was not.
TEST_F(AppDelegateTest, ACustomAPIServerOfAUserOtherThanRootIsPrecededByTheAdministratorRight) {
    using S = UserStanding;
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        S standing;
        bool granted;
        std::vector<std::string> expected;
        // Number of refusals, 0 or 1. It serves both for the error line and for the alert, since
        // one is expected with the other.
        std::size_t refusedLines;
    };
    // A refusal does not stop the start: "install" follows "administrator right" in the refused
    // rows too, and the alert is the difference. Without a custom server an administrator is not
    // asked at all.
    const Case cases[] = {
        {"root", {"-customApi", "https://api.example.test/"}, S::root, false, steps({"install"}), 0},
        {"no custom server", {}, S::administrator, false, steps({"install"}), 0},
        {"an administrator",
         {"-customApi", "https://api.example.test/"},
         S::administrator,
         true,
         steps({"administrator right", "install"}),
         0},
        {"an administrator refused",
         {"-customApi", "https://api.example.test/"},
         S::administrator,
         false,
         steps({"administrator right", "install"}),
         1},
        {"a standard user refused",
         {"-customApi", "https://api.example.test/"},
         S::standard,
         false,
         steps({"administrator right", "install"}),
         1},
    };
    const std::string refused =
        "Application: An administrator's authorization was not given. Quillmark Agent will not take the "
        "custom API server.";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // No verifier, so that the start ends in "install" directly and the right is the one step
        // that varies between the cases.
        log.keyVerifies = std::nullopt;
        standing = c.standing;
        rightGranted = c.granted;
        // Neither the logger nor the presenter is cleared between cases, so both are judged by
        // their growth.
        const std::size_t refusedBefore = lines("error", refused);
        const std::size_t alertsBefore = alerts->alerts().size();
        const auto delegate = launch(c.arguments);
        ASSERT_TRUE(log.waitFor(c.expected.size()));
        settle();
        EXPECT_EQ(log.calls(), c.expected);
        EXPECT_EQ(lines("error", refused) - refusedBefore, c.refusedLines);
        const auto shown = alerts->alerts();
        ASSERT_EQ(shown.size() - alertsBefore, c.refusedLines);
        if (c.refusedLines) {
            EXPECT_EQ(shown.back().title, "Cannot use the custom API server");
            EXPECT_EQ(shown.back().informativeText,
                      "Quillmark Agent takes a custom API server only with an administrator's name and "
                      "password.");
            EXPECT_EQ(shown.back().style, AlertStyle::critical);
        }
        delegate->applicationWillTerminate();
    }
}

// The right obtained at the start lasts half a minute: an agent that linked
// later (its approval pending, it not yet started) ignored the server, and
// nobody was told. When the agent asks for the server the right is asked
// for once more (without a dialog while it is still kept), once per run;
// refused, the alert says that the server was not set.
TEST_F(AppDelegateTest, AnAgentThatLinksAfterTheRightLapsedHasTheRightAskedOnceMoreOrTheAlertShown) {
    for (const bool renewed : {true, false}) {
        SCOPED_TRACE(renewed ? "renewed" : "refused");
        log.clear();
        log.keyVerifies = std::nullopt;
        standing = UserStanding::administrator;
        // Granted during the start, so that the first request succeeds in both rounds. What
        // changes afterwards is the answer to the renewed one.
        rightGranted = true;
        const std::size_t alertsBefore = alerts->alerts().size();
        const auto delegate = launch({"-customApi", "https://api.example.test/"});
        ASSERT_TRUE(log.waitFor(steps({"administrator right", "install"}).size()));
        settle();
        // Stands in for the right having lapsed: from here on the fake answers as this round
        // wants, with no time passing.
        rightGranted = renewed;
        // Asked twice to show that the right is renewed once. Either way the server's address is
        // returned, also after a refusal.
        EXPECT_EQ(delegate->getCustomApiServer(), "https://api.example.test/");
        EXPECT_EQ(delegate->getCustomApiServer(), "https://api.example.test/");
        settle();
        // The first "administrator right" belongs to the start, the last to the first of the two
        // questions above. A third would mean the second question asked again.
        EXPECT_EQ(log.calls(), steps({"administrator right", "install", "administrator right"}));
        const auto shown = alerts->alerts();
        ASSERT_EQ(shown.size() - alertsBefore, renewed ? 0u : 1u);
        if (!renewed) {
            EXPECT_EQ(shown.back().title, "Cannot use the custom API server");
        }
        delegate->applicationWillTerminate();
    }
}

TEST_F(AppDelegateTest, RegistrationCheckAnswersByFlagAgentAndKey) {
    // Flags and stored state that go in, then the answer, the steps it took and whether the
    // identity went to the agent.
    struct Case {
        const char* name;
        bool uiRequestedByAgent;
        bool registered;
        bool agentRuns;
        std::optional<bool> keyVerifies;
        bool answer;
        std::vector<std::string> calls;
        bool identitySent;
    };
    // When the agent asks, the shortcuts do not count: registered and with a running agent, the
    // check still goes to "verify". When it does not ask, either of them answers true without a
    // step. A delegate with no key check answers true in both situations.
    const Case cases[] = {
        {"registered", false, true, false, false, true, {}, false},
        {"agent runs", false, false, true, false, true, {}, false},
        {"key verifies", false, false, false, true, true, {"verify"}, false},
        {"no key", false, false, false, false, false, {"verify", "group key window launch"}, false},
        {"no check", false, false, false, std::nullopt, true, {}, false},
        {"agent asks, registered", true, true, true, true, true, {"verify"}, true},
        {"agent asks, no key", true, true, true, false, false, {"verify", "group key window agent"}, false},
        {"agent asks, no check", true, false, false, std::nullopt, true, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.keyVerifies = c.keyVerifies;
        session->setGroupKeyVerified(c.registered);
        agentFinder->running = c.agentRuns ? std::optional<pid_t>(4242) : std::nullopt;
        session->setComputerRegisterInfo({"C0MPUTER-ID-7", "AUTH-KEY-7"});
        log.clear();
        const auto delegate = launch();
        // The start runs a registration check of its own with the same fakes. It has to end before
        // the logs are cleared, or its steps would mix with those of the check made here.
        waitForLaunchVerified();
        settle();
        log.clear();
        logger->clear();
        // The callback sets this by reference and may run on another queue. It must be called
        // once: a second set_value() would throw.
        std::promise<bool> answered;
        delegate->verifyRegistration(c.uiRequestedByAgent,
                                     [&](bool allowed) { answered.set_value(allowed); });
        auto future = answered.get_future();
        // A bounded wait, so a check that drops its callback fails the test and does not hang it.
        ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(future.get(), c.answer);
        settle();
        EXPECT_EQ(log.calls(), c.calls);
        EXPECT_EQ(identitySends(), c.identitySent ? 1u : 0u);
        delegate->applicationWillTerminate();
    }
    // The identity crosses the link and is never written to a line.
    for (const auto& line : logger->lines()) {
        EXPECT_EQ(line.message.find("C0MPUTER-ID-7"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("AUTH-KEY-7"), std::string::npos) << line.message;
    }
}

TEST_F(AppDelegateTest, GroupKeyRequiredClearsTheStoredRegistrationOnlyWithAVerifier) {
    struct Case {
        const char* name;
        ComputerRegisterInfo identity;
        std::optional<bool> keyVerifies;
        // Whether the stored registration is expected to be wiped. That takes both an incomplete
        // identity and a verifier to ask for a new key.
        bool cleared;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"complete identity", {"computer", "key"}, true, false, {}},
        {"empty key, verifier", {"computer", ""}, false, true, {"verify", "group key window agent"}},
        {"empty key, no verifier", {"computer", ""}, std::nullopt, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.keyVerifies = c.keyVerifies;
        session->setGroupKeyVerified(true);
        // Stored as well as held in the session, so the checks below can tell a real wipe from
        // values that were not there to begin with.
        session->setApplicationSettings({"2.0", "20"});
        session->saveApplicationSettings();
        session->setComputerRegisterInfo(c.identity);
        log.clear();
        const auto delegate = launch();
        waitForLaunchVerified();
        settle();
        log.clear();
        delegate->groupKeyRequired();
        // An empty list offers nothing to wait for. Those cases rely on the queue passes below to
        // let an unwanted step show itself.
        if (!c.calls.empty()) {
            ASSERT_TRUE(log.waitFor(c.calls.size()));
        }
        DispatchQueue::global(QualityOfService::background).sync([] {});
        settle();
        EXPECT_EQ(log.calls(), c.calls);
        EXPECT_EQ(settings->groupKeyVerified(), std::optional<bool>(!c.cleared));
        // Wiped values are empty strings in the settings, not absent ones, while the verified flag
        // is stored as false.
        EXPECT_EQ(settings->lastKnownUIAgentVersion(), std::optional<std::string>(c.cleared ? "" : "2.0"));
        EXPECT_EQ(settings->lastKnownUIAgentBuild(), std::optional<std::string>(c.cleared ? "" : "20"));
        // An identity that is not wiped stays as it was, even an incomplete one: without a
        // verifier {"computer", ""} is kept.
        EXPECT_EQ(session->computerRegisterInfo(), c.cleared ? ComputerRegisterInfo{} : c.identity);
        delegate->applicationWillTerminate();
    }
}

TEST_F(AppDelegateTest, SettingsExchangeKeepsTheSessionsValuesUnlessTheAgentOrTheCheckGivesNew) {
    // Turns text into the byte form in which the agent answers, so a case can state its reply as
    // readable JSON.
    const auto json = [](const std::string& text) { return XPCData(text.begin(), text.end()); };
    struct Case {
        const char* name;
        std::optional<XPCData> agentSettings;  // none: no agent
        UIAgentCheckResult check;
        // The log entry of the update check. It shows which version and build were in force after
        // the agent's answer and before the check's own result.
        std::string checkedWith;
        ApplicationSettings stored;
    };
    // Two sources can replace the session's 1.0 and 10, the agent first and the check after it. An
    // empty answer, or one whose version is a number and not a string, leaves them alone, and so
    // does a check that reports no update.
    const Case cases[] = {
        {"no agent", std::nullopt, {}, "updateUIAgent 1.0 10", {"1.0", "10"}},
        {"agent's settings",
         json(R"({"lastKnownUIAgentVersion":"3.1","lastKnownUIAgentBuild":"31"})"),
         {},
         "updateUIAgent 3.1 31",
         {"3.1", "31"}},
        {"empty answer", XPCData{}, {}, "updateUIAgent 1.0 10", {"1.0", "10"}},
        {"undecodable answer",
         json(R"({"lastKnownUIAgentVersion":3})"),
         {},
         "updateUIAgent 1.0 10",
         {"1.0", "10"}},
        {"check updated", std::nullopt, {true, "4.0", "40"}, "updateUIAgent 1.0 10", {"4.0", "40"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        session->setApplicationSettings({"1.0", "10"});
        // Saved too, so that the stored values start equal to the session's in each case.
        session->saveApplicationSettings();
        updater->answer = c.check;
        std::optional<EndpointCounter> agent;
        if (c.agentSettings) {
            agent.emplace();
            // Set before the launch, because the connection's thread reads it without a lock.
            agent->settingsReply = *c.agentSettings;
        }
        log.keyVerifies = std::nullopt;
        log.clear();
        const auto delegate = launch();
        waitForLaunchVerified();
        settle();
        log.clear();
        std::promise<void> finished;
        // Reports its end through the callback, maybe from another thread, so the test waits for
        // it with a limit before it compares anything.
        delegate->installComponents([&] { finished.set_value(); });
        ASSERT_EQ(finished.get_future().wait_for(20s), std::future_status::ready);
        EXPECT_EQ(log.calls(), std::vector<std::string>{c.checkedWith});
        EXPECT_EQ(session->applicationSettings(), c.stored);
        EXPECT_EQ(settings->lastKnownUIAgentVersion(), c.stored.lastKnownUIAgentVersion);
        EXPECT_EQ(settings->lastKnownUIAgentBuild(), c.stored.lastKnownUIAgentBuild);
        if (agent) {
            // Load comes first and save last: what is sent back already includes the agent's
            // values and the result of the check.
            ASSERT_TRUE(agent->log.waitFor(2));
            EXPECT_EQ(agent->log.calls(), (std::vector<std::string>{"loadSettingsWithReply:",
                                                                    "saveSettingsWithSettings:withReply:"}));
            // The agent receives the session's final settings, byte for byte as their JSON text.
            EXPECT_EQ(agent->savedSettings(), session->applicationSettings().toJSON().dump());
        }
        delegate->applicationWillTerminate();
    }
}

TEST_F(AppDelegateTest, SettingsThatCannotBeEncodedAreNotSentAndEndNothing) {
    // The user's own defaults file can hold a version that is no UTF-8.
    settings->setLastKnownUIAgentVersion(std::string("1.0\xff"));
    settings->setLastKnownUIAgentBuild("10");
    // A new session is built because the fixture's was constructed before the settings were
    // changed. The assertion below makes sure that the odd byte really got into it.
    session = std::make_shared<SessionStorage>(settings);
    // Puts the new session in force for the rest of this test. It goes out of scope before the
    // fixture's own replacement does.
    ScopedSessionStorage undecodable{session};
    ASSERT_EQ(session->applicationSettings().lastKnownUIAgentVersion, std::string("1.0\xff"));
    EndpointCounter agent;
    log.keyVerifies = std::nullopt;
    const auto delegate = launch();
    waitForLaunchVerified();
    settle();
    std::promise<void> finished;
    // The exchange has to finish even though the save cannot be made, so a hanging callback would
    // fail here.
    delegate->installComponents([&] { finished.set_value(); });
    ASSERT_EQ(finished.get_future().wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(agent.log.waitFor(1));
    settle();
    // The load request is sent as usual. No save follows it, since there is no encoded text to
    // send.
    EXPECT_EQ(agent.log.calls(), std::vector<std::string>{"loadSettingsWithReply:"});
    const auto debug = logger->messages("debug");
    EXPECT_EQ(
        std::count_if(debug.begin(), debug.end(),
                      [](const std::string& line) {
                          // The line must be longer than its fixed beginning, which proves that it
                          // carries a reason without tying the test to the wording of that reason.
                          return line.starts_with("Application: Cannot encode application settings. ") &&
                                 line.size() >
                                     std::string("Application: Cannot encode application settings. ").size();
                      }),
        1);
    delegate->applicationWillTerminate();
}

TEST_F(AppDelegateTest, InstallComponentsWithoutALinkLogsItsLineAndDoesNothingElse) {
    // Created but not launched, so there is no link yet.
    const auto delegate = AppDelegate::create(collaborators());
    // A plain bool is enough: without a link the callback runs before installComponents() returns,
    // and the check follows directly.
    bool finished = false;
    delegate->installComponents([&] { finished = true; });
    EXPECT_TRUE(finished);
    EXPECT_EQ(lines("error", "Application: Communication is not initialized. Cannot install components"), 1u);
    EXPECT_EQ(log.calls(), std::vector<std::string>{});
}

TEST_F(AppDelegateTest, AVerifiedKeyActivatesTheExtensionOnlyWhenNotInstalledAndSendsTheIdentityWhenAsked) {
    // The two inputs act independently: installed decides on the activation, uiRequestedByAgent on
    // sending the identity. The four rows cover their combinations.
    struct Case {
        bool installed;
        bool uiRequestedByAgent;
        std::vector<std::string> calls;
        std::size_t sent;
    };
    const Case cases[] = {
        {false, false, {"install"}, 0},
        {true, false, {}, 0},
        {true, true, {}, 1},
        {false, true, {"install"}, 1},
    };
    for (const auto& c : cases) {
        log.keyVerifies = false;
        log.clear();
        const auto delegate = launch();
        waitForLaunchVerified();
        settle();
        log.clear();
        logger->clear();
        // Set once the start has ended, so it governs the call below.
        log.installed = c.installed;
        delegate->groupKeyVerified(c.uiRequestedByAgent);
        settle();
        EXPECT_EQ(log.calls(), c.calls);
        // Counts attempts to send, as no agent listens in this test. The logger was cleared after
        // the start so that its lines do not count.
        EXPECT_EQ(identitySends(), c.sent);
        delegate->applicationWillTerminate();
    }
}

TEST_F(AppDelegateTest, EndpointSecurityReadyEnablesTheNetworkFilter) {
    const auto delegate = AppDelegate::create(collaborators());
    // The filter is enabled without a launch and without a link, so the one log entry can come
    // from nothing else.
    delegate->endpointSecurityInitialized();
    ASSERT_TRUE(log.waitFor(1));
    EXPECT_EQ(log.calls(), std::vector<std::string>{"enableNetworkFilter"});
}

// Uses no fixture, because the start lines are written by a static function that needs a logger
// and nothing more.
TEST(AppDelegateStartLines, ThirtyHyphensThenTheVersionOrItsErrorTexts) {
    const auto logger = std::make_shared<qm::test::RecordingLogger>();
    Logger::Scoped scoped(logger);
    AppDelegate::logStartLines("1.2.3", "45");
    // Version and build are replaced separately, each by its own error text, so a bundle that
    // lacks one of them still reports the other.
    AppDelegate::logStartLines(std::nullopt, std::nullopt);
    EXPECT_EQ(
        logger->messages("info"),
        (std::vector<std::string>{"------------------------------",
                                  "Application: Starting Quillmark application. Version: 1.2.3, build 45",
                                  "------------------------------",
                                  "Application: Starting Quillmark application. Version: error getting "
                                  "Quillmark application version, "
                                  "build error getting Quillmark application build number"}));
}

}  // namespace appdelegate_tests
}  // namespace qm::app
