/*
 * Lays out the companions' files under a run's root, then passes one flow through the agent's
 * filter and scans /proc for leftover programs. The three functions share no state in memory, only
 * the root on disk. The installation comes before the agent starts, the flow needs the agent
 * running, and the scan is meaningful once everything has been stopped.
 */
#include "tests/run/RunCompanions.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/network-extension/NEFilterManager.h"
#include "platform/network-extension/NEFlowFeedDriver.h"
#include "platform/root/testing/FeedSocketClient.h"
#include "platform/system-extensions/SystemExtensionRecordBackend.h"
#include "shared/base/GlobalConfig.h"
#include "shared/base/InstalledPaths.h"
#include "tests/support/FolderMaking.h"

namespace qm::test {

namespace fs = std::filesystem;

namespace {

// A word a shell takes as it is.
std::string shellWord(const std::string& word) {
    std::string quoted = "'";
    for (const char c : word) {
        // Nothing is special to a shell inside single quotes except the quote itself, so each one
        // closes the word, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// A failed copy or mode change throws, but the result of the ownership change is dropped: without
// the right to give files away, the copy keeps its creator as owner.
void copyRootOwned(const fs::path& from, const fs::path& to, fs::perms mode) {
    makeFolders(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    (void)!::chown(to.c_str(), 0, 0);
    fs::permissions(to, mode);
}

}  // namespace

void installCompanions(AgentRun& run) {
    const fs::path root = run.root();
    const std::string install = "BUILD=" + shellWord(QM_BUILD_FOLDER) + " " +
                                shellWord(QM_INSTALL_BUNDLE_SCRIPT) + " " + shellWord(root.string()) +
                                " > /dev/null";
    if (std::system(install.c_str()) != 0)
        throw std::runtime_error("scripts/install-bundle did not install the application under " +
                                 root.string());
    // An absolute right-hand path would replace the root when joined, so its leading slash is
    // dropped: /a/b under /tmp/r gives /tmp/r/a/b.
    const fs::path application = root / fs::path(installed::applicationBundle).relative_path();
    const auto carried =
        sysext::RecordBackend::bundledExtension(application.string(), "com.quillmark.app.agent");
    if (!carried || !sysext::RecordBackend::setActiveExtension("com.quillmark.app.agent", *carried))
        throw std::runtime_error("the agent's system extension could not be recorded active");
    copyRootOwned(QM_LAUNCHCTL, root / "bin/launchctl", fs::perms(0755));
    copyRootOwned(application / "Contents/Resources/com.quillmark.app.plist",
                  root / fs::path(GlobalConfig::appPlistPath()).relative_path(), fs::perms(0644));
}

JudgedFlow judgeFlow(AgentRun& run, const std::string& flow) {
    const fs::path preferences = run.root() / "Library/Preferences";
    makeFolders(preferences);
    // Each of the three waits has its own default bound of 60 s and also gives up when the agent
    // ends or the run is interrupted, so the failure text names the stage reached, not the cause.
    if (!run.waitUntil(preferences, [] {
            const auto record = NEFilterManager::storedRecord();
            return record && record->isEnabled;
        }))
        return {std::nullopt, "the main application did not turn the network filter on"};
    if (!run.waitForLogLine("Network Extension Manager: Starting network filter..."))
        return {std::nullopt, "the agent did not start its network filter"};
    const fs::path runFolder = run.root() / "var/run";
    if (!run.waitUntil(runFolder, [] { return fs::is_socket(ne::FlowFeedDriver::socketPath()); }))
        return {std::nullopt, "the agent's flow feed did not open"};
    FeedSocketClient feed(ne::FlowFeedDriver::socketPath());
    if (!feed.connected()) return {std::nullopt, "the agent's flow feed took no connection"};
    return {feed.ask(flow), {}};
}

std::vector<std::string> processesUnder(const fs::path& root) {
    std::vector<std::string> found;
    // The closing slash keeps a sibling out: /tmp/r/ does not match /tmp/r2/agent.
    const std::string prefix = root.string() + "/";
    std::error_code failed;
    for (const auto& entry : fs::directory_iterator("/proc", failed)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code unreadable;
        // A process may end between the listing and this read, or its link may be unreadable;
        // either way it is skipped.
        const fs::path executable = fs::read_symlink(entry.path() / "exe", unreadable);
        if (!unreadable && executable.string().starts_with(prefix))
            found.push_back(pid + " " + executable.string());
    }
    return found;
}

}  // namespace qm::test
