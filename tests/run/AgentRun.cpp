/*
 * Prepares a temporary system root with an installation laid out in it, starts a test server,
 * points this process's environment at both, and runs the agent as a child process against them.
 * The constructor makes all of this ready but starts no agent; startAgent comes next, and a wait
 * made without an agent asks its condition once and gives up. The start, stop and wait methods
 * share agent_, which is set by startAgent and cleared once killAgent or stopAgent has reaped the
 * child. Log waits read the whole log again at each wake-up of waitUntil. The destructor ends the
 * agent before the server and the root go.
 */
#include "tests/run/AgentRun.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/endpoint-security/QMESFeedDriver.h"
#include "platform/root/UniqueFd.h"
#include "platform/security/keychain/Keychain.h"
#include "shared/base/InstalledPaths.h"
#include "shared/elevation/KeychainManager.h"
#include "tests/support/FolderMaking.h"
#include "tests/support/FolderWait.h"

namespace qm::test {

namespace fs = std::filesystem;

namespace {

// Each name needs a file in the sample folder's "files", or the constructor's copy throws.
// sampleFiles returns them in this order.
const char* const kSampleNames[] = {"permitted-by-hash", "unknown-tool", "denied-by-path",
                                    "denied-with-request"};

// The longest socket path under the root: the agent's message service.
constexpr std::string_view kLongestSocket = "/var/run/xpc/com.quillmark.app.agent.xpc";

// An empty TMPDIR counts as unset. The folder check takes an error code so that a path that cannot
// be looked up ends in the message below too, not in a filesystem_error.
fs::path temporaryFolder() {
    const char* setting = std::getenv("TMPDIR");
    if (!setting || !*setting) return "/tmp";
    std::error_code error;
    if (!fs::is_directory(setting, error))
        throw std::runtime_error(std::string("TMPDIR is \"") + setting +
                                 "\", which is not a folder: set TMPDIR to an existing folder, or unset it "
                                 "to use /tmp");
    return setting;
}

fs::path makeRoot() {
    const fs::path folder = temporaryFolder();
    std::string pattern = (folder / "quillmark-run-XXXXXX").string();
    // A socket's path holds at most sizeof sun_path - 1 bytes.
    const size_t longest = sizeof(sockaddr_un{}.sun_path) - 1;
    // With Linux's sun_path of 108 bytes, longest is 107. Under /tmp the pattern has 25 characters
    // and the socket adds 40, 65 in all, which fits. The 21 in the message is the slash and the 20
    // characters of the folder's name, so the limit it names is 107 - 40 - 21 = 46.
    if (pattern.size() + kLongestSocket.size() > longest)
        throw std::runtime_error("the temporary folder " + folder.string() +
                                 " (TMPDIR) is too long: the agent's "
                                 "sockets under a system root there would pass the " +
                                 std::to_string(longest) +
                                 " bytes a socket path may have; set TMPDIR to a "
                                 "folder of at most " +
                                 std::to_string(longest - kLongestSocket.size() - 21) + " characters");
    // mkdtemp replaces the six X in the string itself, so pattern holds the real path afterwards.
    // It makes the folder with mode 0700, so a run with programs of another user has to widen the
    // permissions first.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a temporary system root in " + folder.string() +
                                 " (TMPDIR): " + std::strerror(errno));
    return pattern;
}

void writeFile(const fs::path& path, const std::string& text, fs::perms permissions = fs::perms(0644)) {
    makeFolders(path.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the text is written
    // out before the permissions are set. Setting them explicitly keeps the umask from deciding
    // them.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, permissions);
}

// The entries go in unescaped, so callers must pass well-formed XML.
std::string plist(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + entries +
           "</dict>\n</plist>\n";
}

// What an installation puts on the machine, as far as the agent reads it:
// its bundle with its version, the application's resources with the launch
// jobs, the folders they are installed into, and the system programs and
// files it asks, as they answer on this system (no integrity protection).
void layOutInstallation(const fs::path& root, const fs::path& agentProgram) {
    const fs::path bundle = agentProgram.parent_path().parent_path();
    makeFolders(agentProgram.parent_path());
    std::error_code linked;
    // A link spares a copy of the program but cannot cross file systems, hence the fallback to
    // copying. A linked program is the same file as the built one: writing to it or changing its
    // mode under the root would change the build's too.
    fs::create_hard_link(QM_AGENT_PROGRAM, agentProgram, linked);
    if (linked) fs::copy_file(QM_AGENT_PROGRAM, agentProgram);
    writeFile(bundle / "Info.plist",
              plist(std::string("<key>CFBundleIdentifier</key><string>com.quillmark.app.agent</string>\n") +
                    "<key>CFBundleExecutable</key><string>com.quillmark.app.agent</string>\n" +
                    "<key>CFBundleShortVersionString</key><string>" + AgentRun::kAgentVersion +
                    "</string>\n<key>CFBundleVersion</key><string>" + AgentRun::kAgentBuild + "</string>\n"));

    const fs::path resources = root / "Applications/Quillmark.app/Contents/Resources";
    // The program's path stays as the installed system names it, without the temporary root in
    // front.
    const auto launchJob = [](const std::string& label, const std::string& program) {
        return plist("<key>Label</key><string>" + label + "</string>\n<key>Program</key><string>" + program +
                     "</string>\n<key>RunAtLoad</key><true/>\n");
    };
    writeFile(resources / "com.quillmark.app.HealthService.plist",
              launchJob("com.quillmark.app.HealthService", std::string(installed::healthService)));
    writeFile(resources / "com.quillmark.app.plist",
              launchJob("com.quillmark.app", std::string(installed::applicationExecutable)));
    writeFile(resources / "Quillmark UIAgent.app/Contents/Resources/com.quillmark.app.UIAgent.plist",
              launchJob("com.quillmark.app.UIAgent", std::string(installed::uiAgentExecutable)));
    for (const char* folder : {"Library/LaunchDaemons", "Library/LaunchAgents"}) makeFolders(root / folder);

    // The agent's shell commands go to the root's shell; this system's answers them.
    makeFolders(root / "bin");
    fs::create_symlink("/bin/sh", root / "bin/zsh");
    const auto script = fs::perms(0755);
    writeFile(root / "usr/bin/csrutil", "#!/bin/sh\necho 'System Integrity Protection status: disabled.'\n",
              script);
    writeFile(root / "usr/bin/sudo",
              "#!/bin/sh\necho 'sudo: the stand-in of a temporary system root runs nothing' >&2\nexit 1\n",
              script);
    writeFile(root / "etc/pam.d/sudo",
              "#%PAM-1.0\n\n@include common-auth\n@include common-account\n"
              "@include common-session-noninteractive\n");
    writeFile(root / "etc/sudoers",
              "Defaults\tenv_reset\nroot\tALL=(ALL:ALL) ALL\n%sudo\tALL=(ALL:ALL) ALL\n"
              "@includedir /etc/sudoers.d\n");
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Asks without waiting and without taking anything from the descriptor. A negative descriptor
// means there is none. A hang-up or an error counts as readable too, since poll reports those
// unasked.
bool readable(int fd) {
    if (fd < 0) return false;
    pollfd watched{fd, POLLIN, 0};
    return ::poll(&watched, 1, 0) > 0;
}

}  // namespace

AgentRun::AgentRun() : AgentRun(Options{}) {}

// A constructor that throws gets no destructor call, so the catch block at the end must itself
// stop the server and remove the root.
AgentRun::AgentRun(Options options) : options_(options), root_(makeRoot()) {
    try {
        rootSettings_.emplace(std::make_shared<const SystemRootSettings>(SystemRootSettings{root_.string()}));
        layOutInstallation(root_, agentProgram());
        makeFolders(root_ / "quillmark-samples");
        for (const char* name : kSampleNames)
            fs::copy_file(fs::path(QM_RUN_SAMPLE_FOLDER) / "files" / name,
                          root_ / "quillmark-samples" / name);
        // Made before the agent first logs, so that waitForLogLine has a folder to watch from the
        // start.
        makeFolders(agentLog().parent_path());

        TestServerProcess::Options serverOptions = TestServerProcess::Options::withHttps();
        serverOptions.stateJson = sampleStateJson();
        try {
            server_ = std::make_unique<TestServerProcess>(serverOptions);
        } catch (const std::exception& error) {
            const std::string what = error.what();
            // Only an error that names the state request is blamed on the sample file; other
            // server failures go on unchanged.
            if (what.find("/_control/state") == std::string::npos) throw;
            throw std::runtime_error(sampleStateFile().string() + ": the test server refused it: " + what);
        }

        // Every server the agent may call is the test server: nothing leaves the machine.
        const std::string host = "127.0.0.1:" + std::to_string(server_->httpsPort());
        // The host needs the server's port, so this comes after the server's start. It must also
        // come before startAgent, which hands the agent no settings of its own.
        const std::pair<const char*, std::string> settings[] = {
            {"QUILLMARK_ROOT", root_.string()},   {"QUILLMARK_API_HOST", host},
            {"QUILLMARK_DEV_API_HOST", host},     {"QUILLMARK_APPS_HOST", host},
            {"QUILLMARK_DEV_APPS_HOST", host},    {"QUILLMARK_UPDATE_HOST", host},
            {"QUILLMARK_UPLOAD_HOST", host},      {"QUILLMARK_CA_FILE", server_->caFile().string()},
            {es::FeedDriver::kSettingName, "on"},
        };
        for (const auto& [name, value] : settings)
            environment_.push_back(std::make_unique<ScopedEnvironmentVariable>(name, value));

        if (options_.registered) {
            // Made here, Library/Keychains would take the run's umask.
            makeFolders(fs::path(defaultKeychainFolder()).parent_path());
            KeychainManager keychain(std::make_shared<FileKeychain>(defaultKeychainFolder()));
            keychain.saveComputerId(kComputerId, false);
            keychain.saveAuthKey(options_.authKey, false);
        }
    } catch (...) {
        server_.reset();
        std::error_code ignored;
        if (!options_.keepRoot) fs::remove_all(root_, ignored);
        throw;
    }
}

AgentRun::~AgentRun() {
    // The agent goes first because it may still call the server and write under the root. Errors
    // in removing the root are ignored, as a destructor must not throw.
    if (agent_) stopAgent();
    server_.reset();
    environment_.clear();
    rootSettings_.reset();
    std::error_code ignored;
    if (!options_.keepRoot) fs::remove_all(root_, ignored);
}

fs::path AgentRun::sampleStateFile() {
    return fs::path(QM_RUN_SAMPLE_FOLDER) / "state.json";
}

fs::path AgentRun::feedProgram() {
    return QM_FEED_PROGRAM;
}

// Checks the file before the server sees it, so that a syntax error or a top level that is no
// object is reported with the file's name. The text is returned as it was read, not written anew
// from the parsed value.
std::string AgentRun::sampleStateJson() {
    const fs::path file = sampleStateFile();
    std::string text = readFile(file);
    try {
        if (!nlohmann::json::parse(text).is_object()) throw std::runtime_error("it is no JSON object");
    } catch (const std::exception& error) {
        throw std::runtime_error(file.string() + ": not the server's state: " + error.what());
    }
    return text;
}

// relative_path drops the leading slash. Without that, joining "/tmp/x" and "/Library/y" would
// give "/Library/y", outside the root.
fs::path AgentRun::agentProgram() const {
    // Where the system keeps an activated extension, which is where the
    // companions look for the agent at the other end of their links.
    return root_ / fs::path(installed::agentExecutable).relative_path();
}

std::vector<fs::path> AgentRun::sampleFiles() const {
    std::vector<fs::path> files;
    for (const char* name : kSampleNames) files.push_back(root_ / "quillmark-samples" / name);
    return files;
}

fs::path AgentRun::agentLog() const {
    return root_ / "Library/Logs/Quillmark/Quillmark-Agent.log";
}

void AgentRun::startAgent() {
    if (agent_) throw std::logic_error("the agent already runs");
    agent_.emplace(Subprocess::spawn(agentProgram().string(), {}));
}

// SIGKILL leaves the agent no chance to tidy up, so its files stay in the root as they were.
// Waiting before the reset means startAgent can follow at once on the same root.
void AgentRun::killAgent() {
    if (!agent_) return;
    ::kill(agent_->pid(), SIGKILL);
    agent_->waitUntilExit();
    agent_.reset();
}

int AgentRun::stopAgent(std::chrono::milliseconds bound) {
    if (!agent_) return -1;
    const pid_t pid = agent_->pid();
    // The pidfd turns readable when the agent ends, which gives the wait a time limit. The child
    // is not reaped until waitUntilExit, so its pid cannot pass to another process before the
    // second signal.
    UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    ::kill(pid, SIGTERM);
    pollfd watched{ended.get(), POLLIN, 0};
    // Without a pidfd there is nothing to wait on, so the agent is killed at once instead of after
    // the bound.
    if (!ended || ::poll(&watched, 1, static_cast<int>(bound.count())) <= 0) ::kill(pid, SIGKILL);
    const int status = agent_->waitUntilExit();
    agent_.reset();
    return status;
}

// Nothing is read from the descriptor here, so an interruption stays visible to later waits as
// well.
bool AgentRun::interrupted() const {
    return readable(options_.interruptFd);
}

// A log that does not exist yet gives an empty list, not an error. A last line without its newline
// is included.
std::vector<std::string> AgentRun::logLines() const {
    std::vector<std::string> lines;
    std::ifstream in(agentLog());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> AgentRun::lastErrorLines(size_t count) const {
    std::vector<std::string> errors;
    for (auto& line : logLines())
        if (line.find(" [ERROR] ") != std::string::npos) errors.push_back(std::move(line));
    // Keeps the newest: of 7 errors with a count of 5, the first 2 are erased.
    if (errors.size() > count)
        errors.erase(errors.begin(), errors.end() - static_cast<std::ptrdiff_t>(count));
    return errors;
}

// Compares line ends, so what the log puts in front does not matter: ". Is rapid checkin false"
// matches whatever precedes it. Text that stops short of the line's end does not match.
size_t AgentRun::countLogLines(const std::string& text) const {
    const auto lines = logLines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const std::string& line) { return line.ends_with(text); }));
}

// The count is of the whole log, not of lines new since the call. A caller waiting for a second
// occurrence must ask for 2, or the first one satisfies it at once.
bool AgentRun::waitForLogLine(const std::string& text, size_t count, std::chrono::milliseconds bound) {
    return waitUntil(
        agentLog().parent_path(), [&] { return countLogLines(text) >= count; }, bound);
}

fs::path AgentRun::storeFolder() const {
    return root_ / "Library/Application Support/Quillmark";
}

bool AgentRun::waitUntil(const fs::path& folder, const std::function<bool()>& done,
                         std::chrono::milliseconds bound) {
    // Woken by every change in the folder, by the agent's end and by an
    // interruption. A change no file event reports (a commit into an open
    // database ends in its shared-memory index; a process starting) is seen
    // by asking again at a short interval all the same, and so is every
    // change when no watch can be made (the user's inotify instances are
    // machine-wide, and other programs may hold them all).
    UniqueFd changes(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    // The watch is set before the condition is first asked, so a change made between asking and
    // polling still wakes the loop.
    if (changes &&
        ::inotify_add_watch(changes.get(), folder.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO) < 0)
        changes.reset();
    UniqueFd ended;
    if (agent_) ended.reset(static_cast<int>(::syscall(SYS_pidfd_open, agent_->pid(), 0)));
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // Asked before the time is checked, so even a bound of zero gets one answer.
        if (done()) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !agent_ || interrupted()) return false;
        pollfd watched[3] = {
            {changes.get(), POLLIN, 0}, {ended.get(), POLLIN, 0}, {options_.interruptFd, POLLIN, 0}};
        // poll skips entries with a negative descriptor, so a missing watch, agent or interruption
        // needs no case of its own.
        const int ready =
            ::poll(watched, 3, static_cast<int>(std::min(left, kFolderWaitReaskInterval).count()));
        // Asks once more, because the agent may have met the condition with its last writes before
        // it ended.
        if (ready > 0 && (watched[1].revents || watched[2].revents)) return done();
        char events[4096];
        // Empties the queue, or the next poll would return at once and the loop would spin. The
        // descriptor does not block, so the read fails when nothing is left. The events' content
        // is not needed, as the condition is asked anew.
        while (changes && ::read(changes.get(), events, sizeof events) > 0) {
        }
    }
}

AgentRun::FeedResult AgentRun::feed(const std::vector<fs::path>& files, int passes, Subprocess::Output output,
                                    std::optional<uid_t> uid) const {
    std::vector<std::string> arguments{"--passes", std::to_string(passes)};
    if (uid) arguments.insert(arguments.end(), {"--uid", std::to_string(*uid)});
    for (const auto& file : files) arguments.push_back(file.string());
    auto program = Subprocess::spawn(QM_FEED_PROGRAM, arguments, output);
    FeedResult result;
    // Read to the end before waiting: a program that fills the pipe would block and never exit.
    // For any other output mode result.output stays empty.
    if (output == Subprocess::Output::captured) result.output = program.readOutputToEnd();
    result.status = program.waitUntilExit();
    return result;
}

}  // namespace qm::test
