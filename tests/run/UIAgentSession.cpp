/*
 * Sets up a desktop login under a run's root and drives the UI agent in it. The constructor
 * installs the bundle, the system daemons and the job, and writes the session and seat records;
 * start() then spawns the launch runner and waits for its control socket and both services. From
 * there on the class works through files: it rewrites the seat record to switch sessions, reads
 * the logs to see what happened, and exchanges numbered command and answer files with the driver
 * plug-in. driveAsUser() has to come before start(), because the runner gets its environment when
 * it is spawned.
 */
#include "tests/run/UIAgentSession.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "platform/launchd/LaunchControl.h"
#include "platform/network-extension/NEConfigurationService.h"
#include "platform/root/UniqueFd.h"
#include "platform/system-extensions/SystemExtensionRecordService.h"
#include "platform/xpc/XPCListener.h"
#include "shared/base/GlobalConfig.h"
#include "shared/base/InstalledPaths.h"
#include "tests/run/SystemDaemons.h"
#include "tests/support/FileText.h"
#include "tests/support/FolderMaking.h"
#include "tests/support/FolderWait.h"

namespace qm::test {

namespace fs = std::filesystem;

namespace {

// Compares only the end of each line, so whatever a log puts before the message does not matter. A
// file that cannot be opened counts as zero lines.
size_t linesEndingWith(const fs::path& file, const std::string& text) {
    std::ifstream in(file);
    size_t count = 0;
    for (std::string line; std::getline(in, line);)
        if (line.ends_with(text)) ++count;
    return count;
}

// Replaced whole, as the login manager replaces its records.
void writeWhole(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
    makeFolders(path.parent_path());
    const fs::path making = path.string() + ".new";
    // The temporary stream closes at the end of this statement, so the text is written out and the
    // mode set before the rename shows the file under its real name. A reader sees the old text or
    // the new, not a part.
    std::ofstream(making, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(making, mode);
    fs::rename(making, path);
}

// Copied as root lays out an installation: owned by root, folders 0755,
// files 0755 when they are programs and 0644 otherwise.
void installRootOwned(const fs::path& from, const fs::path& to) {
    makeFolders(to);
    (void)!::chown(to.c_str(), 0, 0);
    fs::permissions(to, fs::perms(0755));
    for (const auto& entry : fs::directory_iterator(from)) {
        const fs::path target = to / entry.path().filename();
        if (entry.is_directory()) {
            installRootOwned(entry.path(), target);
            continue;
        }
        fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
        (void)!::chown(target.c_str(), 0, 0);
        // For root, access() grants X_OK as soon as one execute bit is set, so a program is
        // recognised whoever may run it in the source folder.
        fs::permissions(target, fs::perms(::access(entry.path().c_str(), X_OK) == 0 ? 0755 : 0644));
    }
}

}  // namespace

std::optional<std::string> UIAgentSession::unavailableBecause() {
    return StandardUser::unavailableBecause();
}

UIAgentSession::UIAgentSession(AgentRun& run) : run_(run), user_(run), home_(user_.home()) {
    const fs::path root = run_.root();
    const fs::path bundle = root / fs::path(installed::uiAgentBundle).relative_path();
    // Files that an earlier installation had and this bundle lacks would otherwise stay, as the
    // copy only adds and overwrites.
    fs::remove_all(bundle);
    installRootOwned(QM_UIAGENT_BUNDLE, bundle);
    // The copy sets modes from the bundle downwards only; the folders between it and the root have
    // to be opened as well for the user to reach it.
    for (fs::path folder = bundle.parent_path(); folder != root; folder = folder.parent_path())
        fs::permissions(folder, fs::perms(0755));
    // The system's daemons, which the runner starts from their jobs as root
    // at its own start: the filter configuration's and the record of the
    // active system extensions'.
    installSystemDaemon(root, QM_NE_CONFIGURATION_DAEMON, ne::ConfigurationNames::executable,
                        QM_NE_CONFIGURATION_JOB, ne::ConfigurationNames::jobFile);
    installSystemDaemon(root, QM_SYSTEM_EXTENSIONS_DAEMON, sysext::RecordServiceNames::executable,
                        QM_SYSTEM_EXTENSIONS_JOB, sysext::RecordServiceNames::jobFile);

    const fs::path job = root / fs::path(GlobalConfig::uiAgentPlistPath()).relative_path();
    makeFolders(job.parent_path());
    fs::copy_file(bundle / "Contents/Resources/com.quillmark.app.UIAgent.plist", job,
                  fs::copy_options::overwrite_existing);
    fs::permissions(job, fs::perms(0644));

    // The user's home as a login leaves it, the folder of the UI agent's log
    // already there, so that it can be watched before the UI agent writes.
    user_.own(uiAgentLog().parent_path());
    // The notification centre keeps the decision of a user the machine's
    // own user database does not know in the root's temporary folder.
    makeFolders(root / "tmp");
    // With the sticky bit, everyone may create files here but not remove those of others.
    fs::permissions(root / "tmp", fs::perms(01777));
    bannerFolder_ = run_.agentLog().parent_path() / "Banners";
    makeFolders(bannerFolder_);
    // The banners are written by programs of the user, while this folder is made by root, so it is
    // opened to all. The explicit mode also overrides a umask.
    fs::permissions(bannerFolder_, fs::perms(0777));
    runnerLog_ = run_.agentLog().parent_path() / "launch-runner.log";

    writeWhole(root / "run/systemd/sessions" / kSession, "USER=" + std::string(kUser) + "\nTYPE=x11\n");
    writeWhole(root / "run/systemd/sessions" / kOtherSession, "USER=guest\nTYPE=tty\n");
    // Comes last, so that the seat names sessions whose records are already written.
    switchTo(kSession);
}

UIAgentSession::~UIAgentSession() {
    if (!runner_) return;
    // The descriptor becomes readable when the runner exits, which allows a wait with a bound. It
    // is opened before the signal is sent. If it cannot be opened, or no exit is seen within 20
    // seconds, the runner is killed; waitUntilExit() then collects it in either case.
    UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, runner_->pid(), 0)));
    ::kill(runner_->pid(), SIGTERM);
    pollfd watched{ended.get(), POLLIN, 0};
    if (!ended || ::poll(&watched, 1, 20000) <= 0) ::kill(runner_->pid(), SIGKILL);
    runner_->waitUntilExit();
}

void UIAgentSession::driveAsUser() {
    // The plug-in root's, where the user reads it; the conversation in a
    // folder of the user's.
    const fs::path plugins = run_.root() / "user-driver";
    // The plug-in sits in a "generic" subfolder because Qt looks for plug-ins of that type there,
    // below each folder of QT_PLUGIN_PATH.
    const fs::path plugin = plugins / "generic" / fs::path(QM_USER_DRIVER_PLUGIN).filename();
    makeFolders(plugin.parent_path());
    fs::copy_file(QM_USER_DRIVER_PLUGIN, plugin, fs::copy_options::overwrite_existing);
    for (const fs::path& path : {plugins, plugin.parent_path(), plugin}) {
        (void)!::chown(path.c_str(), 0, 0);
        fs::permissions(path, fs::perms(0755));
    }
    // A set driverFolder_ also marks that the screen is being driven: act() and waitForShown()
    // throw while it is empty, and shownWindows() returns nothing. The folder is the user's
    // because the plug-in writes its events and answers there from within his program.
    driverFolder_ = run_.agentLog().parent_path() / "UserDriver";
    makeFolders(driverFolder_);
    (void)!::chown(driverFolder_.c_str(), kUid, kUid);
    fs::permissions(driverFolder_, fs::perms(0755));
    environment_.push_back(std::make_unique<ScopedEnvironmentVariable>("QT_PLUGIN_PATH", plugins.string()));
    environment_.push_back(std::make_unique<ScopedEnvironmentVariable>(
        "QT_QPA_GENERIC_PLUGINS", "qmuserdriver:" + driverFolder_.string()));
}

void UIAgentSession::start() {
    // The runner hands these on to the programs it starts.
    environment_.push_back(std::make_unique<ScopedEnvironmentVariable>("QT_QPA_PLATFORM", "offscreen"));
    environment_.push_back(
        std::make_unique<ScopedEnvironmentVariable>("QUILLMARK_BANNER_FOLDER", bannerFolder_.string()));
    environment_.push_back(
        std::make_unique<ScopedEnvironmentVariable>("QUILLMARK_CA_FILE", user_.authorityFile().string()));
    // The runner copies the environment as it stands now, including what driveAsUser() added. The
    // scoped variables are dropped right after, as this process has no further use for them.
    runner_.emplace(Subprocess::spawn(QM_LAUNCH_RUNNER, {"--log", runnerLog_.string()}));
    environment_.clear();
    const fs::path socket = run_.root() / fs::path(launchd::kControlSocket).relative_path();
    // Made here if need be, so that there is a folder to watch before the runner creates its
    // socket. Each failure below carries the runner's log, which tells why.
    makeFolders(socket.parent_path());
    if (!waitInFolder(
            socket.parent_path(), [&] { return fs::exists(socket); }, std::chrono::seconds(60)))
        throw std::runtime_error("the launch runner did not take requests: " + fileText(runnerLog_));
    // The user's programs save the filter's configuration, and have the
    // agent's extension replaced or deactivated, through them.
    if (!waitForSystemService(ne::ConfigurationNames::service))
        throw std::runtime_error("the filter configuration service did not start: " + fileText(runnerLog_));
    if (!waitForSystemService(sysext::RecordServiceNames::service))
        throw std::runtime_error("the system extensions' record service did not start: " +
                                 fileText(runnerLog_));
}

void UIAgentSession::seat(const std::string& text) {
    writeWhole(run_.root() / "run/systemd/seats/seat0", text);
}

void UIAgentSession::switchTo(const std::string& session) {
    seat("SESSIONS=" + std::string(kSession) + " " + kOtherSession + "\nACTIVE=" + session + "\n");
}

void UIAgentSession::endUserSession() {
    // The user's session is gone from the list here, not just inactive as after switchTo() to the
    // other one. Its own record file stays.
    seat("SESSIONS=" + std::string(kOtherSession) + "\nACTIVE=" + kOtherSession + "\n");
}

fs::path UIAgentSession::uiAgentLog() const {
    return home_ / "Library/Logs/Quillmark/Quillmark-UIAgent.log";
}

std::vector<std::string> UIAgentSession::bannerLines() const {
    std::vector<std::string> lines;
    std::ifstream in(bannerFolder_ / "banners.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::optional<pid_t> UIAgentSession::uiAgentPid() const {
    const std::string marker =
        "Launch runner: Started com.quillmark.app.UIAgent for " + std::string(kUser) + " (pid ";
    // The last match counts, so after a restart this is the newest process; it may have ended
    // since. For "(pid 4312)" the text from "4312)" on is parsed, and stol() stops at the bracket.
    // No match, or no number after it, gives none.
    const std::string text = fileText(runnerLog_);
    const auto at = text.rfind(marker);
    if (at == std::string::npos) return std::nullopt;
    try {
        return static_cast<pid_t>(std::stol(text.substr(at + marker.size())));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<UIAgentSession::ShownWindow> UIAgentSession::shownWindows() const {
    std::vector<ShownWindow> shown;
    if (driverFolder_.empty()) return shown;
    std::ifstream in(driverFolder_ / "events.log");
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::istringstream columns(line);
        for (std::string field; std::getline(columns, field, '\t');) fields.push_back(field);
        // A line holds the time in microseconds, the event, then the window's type, object name
        // and title, separated by tabs. Padding to five makes the indexing below valid for short
        // lines: the missing fields are empty, so an empty line is skipped as not "shown".
        fields.resize(5);
        if (fields[1] != "shown") continue;
        ShownWindow window;
        try {
            window.at =
                std::chrono::system_clock::time_point(std::chrono::microseconds(std::stoll(fields[0])));
        } catch (const std::exception&) {
            // A line whose time cannot be read is left out, and the rest of the log still counts.
            continue;
        }
        window.type = fields[2];
        window.objectName = fields[3];
        window.title = fields[4];
        shown.push_back(std::move(window));
    }
    return shown;
}

bool UIAgentSession::waitForShown(const std::string& name, size_t count, std::chrono::milliseconds bound) {
    if (driverFolder_.empty()) throw std::logic_error("no person at the screen: call driveAsUser() first");
    return run_.waitUntil(
        driverFolder_,
        [&] {
            // Counts from the start of the log, not from this call: to wait for a window to show
            // again, ask for one more than shown before. A window counts once even if the name
            // matches both its title and its type.
            size_t found = 0;
            for (const auto& window : shownWindows())
                if (window.objectName == name || window.title == name || window.type == name) ++found;
            return found >= count;
        },
        bound);
}

UIAgentSession::UserAction UIAgentSession::act(const std::string& command) {
    if (driverFolder_.empty()) throw std::logic_error("no person at the screen: call driveAsUser() first");
    // Each command gets a fresh number, even after one that went unanswered, so a late "answer-3"
    // cannot be taken for the reply to "command-4".
    const std::string number = std::to_string(++driverCommands_);
    writeWhole(driverFolder_ / ("command-" + number), command);
    const fs::path answer = driverFolder_ / ("answer-" + number);
    UserAction action;
    if (!run_.waitUntil(driverFolder_, [&] { return fs::exists(answer); })) {
        action.report = "the UI agent did not answer " + command;
        return action;
    }
    std::istringstream in(fileText(answer));
    // A success reads "ok", a tab, the time the action began in microseconds, then a newline and
    // the report. With "ok\t1500\nSaved", began is 1500 and the report "Saved"; the remainder of
    // the first line is dropped. With another outcome the whole answer becomes the report and done
    // is not set.
    std::string outcome;
    std::getline(in, outcome, '\t');
    long long began = 0;
    if (outcome == "ok") {
        in >> began;
        std::string rest;
        std::getline(in, rest);
        action.done = true;
        action.began = std::chrono::system_clock::time_point(std::chrono::microseconds(began));
    }
    action.report = outcome == "ok" ? std::string(std::istreambuf_iterator<char>(in), {}) : fileText(answer);
    return action;
}

UIAgentSession::UserAction UIAgentSession::click(const std::string& window, const std::string& button) {
    // The command's name and its arguments are joined by tabs, the same separator the answers and
    // the event log use.
    return act("click\t" + window + "\t" + button);
}

UIAgentSession::UserAction UIAgentSession::type(const std::string& window, const std::string& field,
                                                const std::string& text) {
    return act("type\t" + window + "\t" + field + "\t" + text);
}

std::string UIAgentSession::windowsOnScreen() {
    // A failure is not told apart here: if the UI agent does not answer, the text returned says so
    // in place of the windows.
    return act("windows").report;
}

bool UIAgentSession::waitForUIAgentLine(const std::string& text, size_t count,
                                        std::chrono::milliseconds bound) {
    // The log's folder has to exist to be watched, even if the UI agent has not run yet. The count
    // covers the whole log, so lines from before this call are included.
    makeFolders(uiAgentLog().parent_path());
    return run_.waitUntil(
        uiAgentLog().parent_path(), [&] { return linesEndingWith(uiAgentLog(), text) >= count; }, bound);
}

bool UIAgentSession::waitForRunnerText(const std::string& text, std::chrono::milliseconds bound,
                                       size_t count) {
    const auto occurrences = [&] {
        const std::string log = fileText(runnerLog_);
        size_t found = 0;
        // Counts occurrences anywhere in the log, several in a line included, unlike
        // waitForUIAgentLine(), which counts lines by their ending. The search goes on behind each
        // match, so matches do not overlap: "aa" is found twice in "aaaa".
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
            ++found;
        return found;
    };
    return run_.waitUntil(
        runnerLog_.parent_path(), [&] { return occurrences() >= count; }, bound);
}

bool UIAgentSession::waitForBanners(size_t count, std::chrono::milliseconds bound) {
    // Each line of the banner log counts as one banner, from the start of the log; while there is
    // no log yet the count is zero.
    return run_.waitUntil(
        bannerFolder_, [&] { return bannerLines().size() >= count; }, bound);
}

}  // namespace qm::test
