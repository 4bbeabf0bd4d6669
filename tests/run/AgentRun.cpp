#include "tests/run/AgentRun.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "agent/elevation/KeychainManager.h"
#include "platform/endpoint-security/QMESFeedDriver.h"
#include "platform/root/UniqueFd.h"
#include "platform/security/keychain/Keychain.h"

namespace qm::test {

namespace fs = std::filesystem;

namespace {

const char* const kSampleNames[] = {"permitted-by-hash", "unknown-tool", "denied-by-path",
                                    "denied-with-request"};

fs::path makeRoot() {
    std::string pattern = (fs::temp_directory_path() / "quillmark-run-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary system root");
    return pattern;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool readable(int fd) {
    if (fd < 0) return false;
    pollfd watched{fd, POLLIN, 0};
    return ::poll(&watched, 1, 0) > 0;
}

}  // namespace

AgentRun::AgentRun() : AgentRun(Options{}) {}

AgentRun::AgentRun(Options options) : options_(options), root_(makeRoot()) {
    try {
        rootSettings_.emplace(std::make_shared<const SystemRootSettings>(SystemRootSettings{root_.string()}));
        fs::create_directories(root_ / "quillmark-samples");
        for (const char* name : kSampleNames)
            fs::copy_file(fs::path(QM_RUN_SAMPLE_FOLDER) / "files" / name,
                          root_ / "quillmark-samples" / name);
        fs::create_directories(agentLog().parent_path());

        TestServerProcess::Options serverOptions = TestServerProcess::Options::withHttps();
        serverOptions.stateJson = sampleStateJson();
        server_ = std::make_unique<TestServerProcess>(serverOptions);

        // Every server the agent may call is the test server: nothing leaves the machine.
        const std::string host = "127.0.0.1:" + std::to_string(server_->httpsPort());
        const std::pair<const char*, std::string> settings[] = {
            {"QUILLMARK_ROOT", root_.string()},   {"QUILLMARK_API_HOST", host},
            {"QUILLMARK_DEV_API_HOST", host},     {"QUILLMARK_APPS_HOST", host},
            {"QUILLMARK_DEV_APPS_HOST", host},    {"QUILLMARK_UPDATE_HOST", host},
            {"QUILLMARK_UPLOAD_HOST", host},      {"QUILLMARK_CA_FILE", server_->caFile().string()},
            {es::FeedDriver::kSettingName, "on"},
        };
        for (const auto& [name, value] : settings)
            environment_.push_back(std::make_unique<ScopedEnvironmentVariable>(name, value));

        KeychainManager keychain(std::make_shared<FileKeychain>(defaultKeychainFolder()));
        keychain.saveComputerId(kComputerId, false);
        keychain.saveAuthKey(kAuthKey, false);
    } catch (...) {
        server_.reset();
        std::error_code ignored;
        if (!options_.keepRoot) fs::remove_all(root_, ignored);
        throw;
    }
}

AgentRun::~AgentRun() {
    if (agent_) stopAgent();
    server_.reset();
    environment_.clear();
    rootSettings_.reset();
    std::error_code ignored;
    if (!options_.keepRoot) fs::remove_all(root_, ignored);
}

std::string AgentRun::sampleStateJson() {
    return readFile(fs::path(QM_RUN_SAMPLE_FOLDER) / "state.json");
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
    agent_.emplace(Subprocess::spawn(QM_AGENT_PROGRAM, {}));
}

void AgentRun::killAgent() {
    if (!agent_) return;
    ::kill(agent_->pid(), SIGKILL);
    agent_->waitUntilExit();
    agent_.reset();
}

int AgentRun::stopAgent(std::chrono::milliseconds bound) {
    if (!agent_) return -1;
    const pid_t pid = agent_->pid();
    UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    ::kill(pid, SIGTERM);
    pollfd watched{ended.get(), POLLIN, 0};
    if (!ended || ::poll(&watched, 1, static_cast<int>(bound.count())) <= 0) ::kill(pid, SIGKILL);
    const int status = agent_->waitUntilExit();
    agent_.reset();
    return status;
}

bool AgentRun::interrupted() const {
    return readable(options_.interruptFd);
}

std::vector<std::string> AgentRun::logLines() const {
    std::vector<std::string> lines;
    std::ifstream in(agentLog());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

size_t AgentRun::countLogLines(const std::string& text) const {
    const auto lines = logLines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const std::string& line) { return line.ends_with(text); }));
}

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
    // interruption; the condition is asked again only then.
    UniqueFd changes(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!changes ||
        ::inotify_add_watch(changes.get(), folder.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO) < 0)
        throw std::runtime_error("cannot watch " + folder.string());
    UniqueFd ended;
    if (agent_) ended.reset(static_cast<int>(::syscall(SYS_pidfd_open, agent_->pid(), 0)));
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (done()) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !agent_ || interrupted()) return false;
        pollfd watched[3] = {
            {changes.get(), POLLIN, 0}, {ended.get(), POLLIN, 0}, {options_.interruptFd, POLLIN, 0}};
        const int ready = ::poll(watched, 3, static_cast<int>(left.count()));
        if (ready > 0 && (watched[1].revents || watched[2].revents)) return done();
        char events[4096];
        while (::read(changes.get(), events, sizeof events) > 0) {
        }
    }
}

AgentRun::FeedResult AgentRun::feed(const std::vector<fs::path>& files, int passes,
                                    Subprocess::Output output) const {
    std::vector<std::string> arguments{"--passes", std::to_string(passes)};
    for (const auto& file : files) arguments.push_back(file.string());
    auto program = Subprocess::spawn(QM_FEED_PROGRAM, arguments, output);
    FeedResult result;
    if (output == Subprocess::Output::captured) result.output = program.readOutputToEnd();
    result.status = program.waitUntilExit();
    return result;
}

}  // namespace qm::test
