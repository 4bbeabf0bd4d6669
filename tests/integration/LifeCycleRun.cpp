/*
 * Gives the life-cycle tests their steps around the product: laying files out under a temporary
 * root, reading logs back, finding and awaiting the run's processes, and listing what is left.
 * Processes are found through /proc and awaited through pidfds, so they need not be children of
 * the test. installAsSystems() and leftoverListing() name paths alike, so a test can add the set
 * from the first to what it expects of the second. CommandLineSampler runs beside all this on a
 * thread of its own, sharing its findings and round count under one mutex.
 */
#include "tests/integration/LifeCycleRun.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/root/UniqueFd.h"

namespace qm::test::lifecycle_run {

namespace fs = std::filesystem;

// The fatal assertion returns from this function alone, so a caller that must stop has to wrap the
// call in ASSERT_NO_FATAL_FAILURE.
void installSealedBundle(const fs::path& root) {
    const std::string install = "BUILD='" + std::string(QM_BUILD_FOLDER) + "' '" + QM_INSTALL_BUNDLE_SCRIPT +
                                "' '" + root.string() + "' > /dev/null";
    ASSERT_EQ(std::system(install.c_str()), 0) << install;
}

std::set<std::string> installAsSystems(const fs::path& from, const fs::path& root,
                                       const std::string& systemTermsPath) {
    // Joining an absolute path would replace `root`, so the leading "/" goes first: "/usr/bin/x"
    // lands at root/usr/bin/x.
    const fs::path to = root / fs::path(systemTermsPath).relative_path();
    fs::create_directories(to.parent_path());
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    std::set<std::string> laidOut;
    const auto ownAsSystems = [&](const fs::path& path) {
        EXPECT_EQ(::chown(path.c_str(), 0, 0), 0) << path;
        const bool folder = fs::is_directory(path);
        // The owner's execute bit of the copy decides: a file of 0700 becomes 0755, one of 0600
        // becomes 0644. A caller that wants another mode sets it afterwards.
        const bool program = (fs::status(path).permissions() & fs::perms::owner_exec) != fs::perms::none;
        fs::permissions(path, fs::perms(folder || program ? 0755 : 0644));
        laidOut.insert(path.lexically_relative(root).string() + (folder ? "/" : ""));
    };
    ownAsSystems(to);
    if (fs::is_directory(to))
        for (const auto& entry : fs::recursive_directory_iterator(to)) ownAsSystems(entry.path());
    // For usr/local/bin/x this takes usr/local/bin, usr/local and usr, then stops at the root. The
    // second condition ends the climb at "/", whose parent is itself.
    for (fs::path folder = to.parent_path(); folder != root && folder.has_relative_path();
         folder = folder.parent_path())
        ownAsSystems(folder);
    return laidOut;
}

// A file that cannot be opened reads as empty text. Reading to the end, not by size, also suits
// /proc, whose files report a size of 0.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> messagesOf(const fs::path& log) {
    std::vector<std::string> messages;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        // Cut at the first "] ", so later brackets stay in the message: "a [b] c [d] e" gives "c
        // [d] e". A line without it is kept whole.
        const auto level = line.find("] ");
        messages.push_back(level == std::string::npos ? line : line.substr(level + 2));
    }
    return messages;
}

std::vector<std::string> flowOf(const std::vector<std::string>& messages) {
    std::vector<std::string> flow;
    for (const auto& message : messages)
        if (message.starts_with("Uninstaller: ") || message.starts_with("Starting Quillmark"))
            flow.push_back(message);
    return flow;
}

// `home` must be relative, as "root" or "home/alex": an absolute one would replace `root` in the
// join.
fs::path appLogUnder(const fs::path& root, const std::string& home) {
    return root / home / "Library/Logs/Quillmark/Quillmark-App.log";
}

namespace {

// The kernel ends each argument with a NUL: "a\0b\0" becomes "a b". A process that has ended gives
// an empty string.
std::string commandLineOf(const fs::path& process) {
    std::string text = readText(process / "cmdline");
    while (!text.empty() && text.back() == '\0') text.pop_back();
    for (char& c : text)
        if (c == '\0') c = ' ';
    return text;
}

}  // namespace

std::vector<RunProcess> processesOfRun(const fs::path& root) {
    std::vector<RunProcess> found;
    // The closing slash keeps a root /tmp/run1 from matching the processes of /tmp/run10.
    const std::string under = root.string() + "/";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        // The test's own command line may name the root, and counting it would keep
        // waitForRunProcessesToEnd() from ever succeeding.
        if (pid == ::getpid()) continue;
        std::error_code unreadable;
        // An unreadable link gives an empty path, and the command line alone then decides. A
        // program whose file was removed is still found, as Linux appends " (deleted)" to the old
        // path.
        const std::string executable = fs::read_symlink(entry.path() / "exe", unreadable).string();
        const std::string commandLine = commandLineOf(entry.path());
        if (executable.starts_with(under) || commandLine.find(under) != std::string::npos)
            found.push_back({pid, executable, commandLine});
    }
    return found;
}

bool waitForRunProcessesToEnd(const fs::path& root, std::chrono::milliseconds bound) {
    // One deadline covers all the processes, so waiting for them in turn takes no longer than
    // `bound` in total.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (const auto& process : processesOfRun(root)) {
        UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0)));
        if (!ended) continue;  // gone already
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd watched{ended.get(), POLLIN, 0};
        // A negative timeout would make poll() wait without limit, so a spent deadline is caught
        // first.
        if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0) return false;
    }
    // A second look catches processes started since the first; these are not waited for, and give
    // false at once.
    return processesOfRun(root).empty();
}

// A pidfd turns readable when its process ends, and the exit status stays there for the caller to
// collect afterwards.
bool waitForEnd(pid_t pid, std::chrono::milliseconds bound) {
    UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!ended) return true;
    pollfd watched{ended.get(), POLLIN, 0};
    return ::poll(&watched, 1, static_cast<int>(bound.count())) > 0;
}

std::set<std::string> leftoverListing(const fs::path& root) {
    std::set<std::string> listing;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        // An error ends the walk, so the listing holds what was read before it; a missing root
        // gives an empty one.
        if (error) break;
        const std::string relative = it->path().lexically_relative(root).string();
        // is_directory() follows links, so the second test is what lists a link to a folder
        // without the slash.
        listing.insert(it->is_directory() && !it->is_symlink() ? relative + "/" : relative);
    }
    return listing;
}

std::string listingDifference(const std::set<std::string>& left, const std::set<std::string>& expected) {
    std::string text;
    for (const auto& path : left)
        if (!expected.contains(path)) text += "\n  left, not expected: " + path;
    for (const auto& path : expected)
        if (!left.contains(path)) text += "\n  expected, missing: " + path;
    return text;
}

std::vector<std::string> secretsIn(const std::vector<std::pair<std::string, std::string>>& texts,
                                   const std::vector<std::string>& secrets) {
    std::vector<std::string> found;
    for (const auto& [where, text] : texts)
        for (const auto& secret : secrets)
            if (!secret.empty() && text.find(secret) != std::string::npos)
                found.push_back(where + ": " + secret);
    return found;
}

std::vector<std::pair<std::string, std::string>> filesUnder(const fs::path& folder) {
    std::vector<std::pair<std::string, std::string>> files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::none, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error) break;
        if (it->is_regular_file() && !it->is_symlink())
            files.emplace_back(it->path().string(), readText(it->path()));
    }
    return files;
}

CommandLineSampler::CommandLineSampler(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {
    thread_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        while (!stopped_) {
            // sampleOnce() takes the mutex itself to record a finding, so holding it here would
            // deadlock.
            lock.unlock();
            sampleOnce();
            lock.lock();
            ++rounds_;
            // A round every 20 ms: a process that lives longer than that is
            // seen, and the machine the other tests share is left its time.
            stopping_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stopped_; });
        }
    });
}

// The flag is set under the mutex so the wake-up cannot fall between the thread's check and its
// wait. The join comes after the release, as the thread needs the mutex to finish its round.
CommandLineSampler::~CommandLineSampler() {
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    stopping_.notify_all();
    thread_.join();
}

void CommandLineSampler::sampleOnce() {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string commandLine = commandLineOf(entry.path());
        for (const auto& secret : secrets_) {
            if (secret.empty() || commandLine.find(secret) == std::string::npos) continue;
            const std::lock_guard lock(mutex_);
            // The whole command line is kept, in a set, so a process seen in many rounds is
            // reported once.
            findings_.insert(commandLine);
        }
    }
}

std::vector<std::string> CommandLineSampler::findings() const {
    const std::lock_guard lock(mutex_);
    return {findings_.begin(), findings_.end()};
}

// Counts finished rounds; above zero, it shows that empty findings() come from a search that ran.
size_t CommandLineSampler::rounds() const {
    const std::lock_guard lock(mutex_);
    return rounds_;
}

}  // namespace qm::test::lifecycle_run
