#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/proc/Subprocess.h"
#include "tests/run/AgentRun.h"
#include "tests/run/StandardUser.h"
#include "tests/support/ScopedEnvironmentVariable.h"

namespace qm::test {

// The UI agent of one console user beside a run's agent, as a machine runs
// it: the bundle as the build lays it out, installed root-owned where the
// main application carries it, its launch job in "/Library/LaunchAgents/",
// the console user, a standard user (StandardUser), with a graphical
// session in front on the seat, and the launch runner, which starts the
// filter configuration daemon and the system extensions' record daemon from
// their jobs as root and the UI agent as that user, offscreen. Every banner the UI agent
// shows is written down in bannerFolder() (a line of "banners.log" and a
// picture each). Needs root: the agent takes a UI agent only from a
// root-owned program, and the runner starts it as another user.
class UIAgentSession {
  public:
    static constexpr const char* kUser = StandardUser::kName;
    static constexpr uid_t kUid = StandardUser::kUid;
    // The session's record on the seat, and another user's text session.
    static constexpr const char* kSession = "c1";
    static constexpr const char* kOtherSession = "c2";

    // Why a session cannot be had here; none when it can.
    static std::optional<std::string> unavailableBecause();

    // Lays everything out under the run's root; nothing starts yet.
    explicit UIAgentSession(AgentRun& run);
    // Ends the runner, which ends the UI agent first.
    ~UIAgentSession();
    UIAgentSession(const UIAgentSession&) = delete;
    UIAgentSession& operator=(const UIAgentSession&) = delete;

    // Before start(): a person at the screen of the UI agent, through the
    // user driver the run loads into it (tests/run/UserDriverPlugin.cpp);
    // make run has none.
    void driveAsUser();
    // Starts the launch runner; throws when it does not take requests or the
    // filter configuration service or the extensions' record service does
    // not come up.
    void start();
    // Puts the user's session (or the other user's) in front, or ends the
    // user's session.
    void switchTo(const std::string& session);
    void endUserSession();

    const std::filesystem::path& home() const { return home_; }
    const StandardUser& user() const { return user_; }
    std::filesystem::path uiAgentLog() const;
    const std::filesystem::path& runnerLog() const { return runnerLog_; }
    const std::filesystem::path& bannerFolder() const { return bannerFolder_; }
    // "title<TAB>body" of every banner shown so far, in order.
    std::vector<std::string> bannerLines() const;
    // The UI agent's pid as the runner started it; none before.
    std::optional<pid_t> uiAgentPid() const;

    // With driveAsUser(): every window the UI agent showed, in order.
    struct ShownWindow {
        std::chrono::system_clock::time_point at;
        std::string type;  // the widget's C++ type
        std::string objectName;
        std::string title;  // a banner's is its notification's title
    };
    std::vector<ShownWindow> shownWindows() const;
    // Waits until at least `count` shown windows have `name` as their object
    // name, title or type.
    bool waitForShown(const std::string& name, size_t count,
                      std::chrono::milliseconds bound = std::chrono::seconds(60));
    // A real click on a button of a window on screen, or key clicks into a
    // field (windows and buttons as UserDriverPlugin.cpp names them).
    struct UserAction {
        bool done = false;
        std::chrono::system_clock::time_point began;  // just before the click or the first key
        std::string report;                           // why not, and the windows on screen
    };
    UserAction click(const std::string& window, const std::string& button);
    UserAction type(const std::string& window, const std::string& field, const std::string& text);
    // The windows on screen with their labels, buttons and fields.
    std::string windowsOnScreen();
    // Whether driveAsUser() put a person at the screen.
    bool drivenAsUser() const { return !driverFolder_.empty(); }

    bool waitForUIAgentLine(const std::string& text, size_t count = 1,
                            std::chrono::milliseconds bound = std::chrono::seconds(60));
    // Until the runner's log holds `text` `count` times.
    bool waitForRunnerText(const std::string& text,
                           std::chrono::milliseconds bound = std::chrono::seconds(60), size_t count = 1);
    bool waitForBanners(size_t count, std::chrono::milliseconds bound = std::chrono::seconds(60));

  private:
    void seat(const std::string& text);
    UserAction act(const std::string& command);

    AgentRun& run_;
    StandardUser user_;
    std::filesystem::path home_;
    std::filesystem::path runnerLog_;
    std::filesystem::path bannerFolder_;
    std::filesystem::path driverFolder_;  // empty without a person at the screen
    int driverCommands_ = 0;
    std::vector<std::unique_ptr<ScopedEnvironmentVariable>> environment_;
    std::optional<Subprocess> runner_;
};

}  // namespace qm::test
