/*
 * Brings the UI agent's launch job in line with the agent found in the application bundle. A check
 * reads the bundle's version and build, then takes one of four ways: have missing job files
 * installed and load the job, load it when the agent is not running, leave an unchanged agent
 * alone, or unload and load it again. The loader, the process list and the user name are
 * replaceable, and each has a default for the real system. Under root the UI agent's job is
 * neither loaded nor unloaded.
 */
#include "app/Installer.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <utility>

#include "platform/root/SystemPath.h"
#include "shared/base/BundleHelper.h"
#include "shared/base/GlobalConfig.h"
#include "shared/base/InstalledPaths.h"
#include "shared/base/LibProc.h"
#include "shared/base/Logger.h"
#include "shared/base/PlistAgentInstaller.h"

namespace qm::app {

namespace {

// Puts PlistLaunchctlLoader behind the LaunchJobLoader interface, so a test can pass a recorder in
// its place.
class LaunchctlLoader final : public LaunchJobLoader {
  public:
    bool load(const std::string& plistPath, const std::string& name) override {
        return PlistLaunchctlLoader::load(plistPath, name);
    }
    void unload(const std::string& plistPath, const std::string& name) override {
        PlistLaunchctlLoader::unload(plistPath, name);
    }
};

// Goes by the real uid, not the effective one. The name is copied out because a later getpwuid()
// may overwrite the entry. A uid without an entry gives an empty name, which isRoot() takes as not
// root.
std::string realUserName() {
    if (const passwd* entry = getpwuid(getuid())) return entry->pw_name;
    return {};
}

// This overload of exists() reports errors instead of throwing, so a path that cannot be examined
// counts as missing.
bool fileExists(const std::string& installedPath) {
    std::error_code error;
    return std::filesystem::exists(systemPath(installedPath), error);
}

// "<bundle>/Contents/MacOS/<program>" → the bundle's identifier.
std::optional<std::string> bundleIdentifierOf(const std::string& executablePath) {
    // For /A/X.app/Contents/MacOS/X this is /A/X.app/Contents/MacOS, and two parents further up is
    // the bundle, /A/X.app. For /usr/bin/other the last name is bin, so no list is read.
    const std::filesystem::path macos = std::filesystem::path(executablePath).parent_path();
    if (macos.filename() != "MacOS" || macos.parent_path().filename() != "Contents") return std::nullopt;
    const auto info = BundleHelper::getInfoPlist(macos.parent_path().parent_path().string());
    return info ? info->bundleId : std::nullopt;
}

}  // namespace

// A null or empty collaborator is replaced by its default, so the other methods call all three
// without checking.
Installer::Installer(Collaborators collaborators)
    : loader_(collaborators.loader ? std::move(collaborators.loader) : std::make_shared<LaunchctlLoader>()),
      runningApplications_(collaborators.runningApplications ? std::move(collaborators.runningApplications)
                                                             : &Installer::runningApplicationsOfThisUser),
      userName_(collaborators.userName ? std::move(collaborators.userName) : &realUserName) {}

bool Installer::isRoot() const {
    return userName_() == "root";
}

std::vector<RunningApplication> Installer::runningApplicationsOfThisUser() {
    std::vector<RunningApplication> applications;
    const uid_t uid = getuid();
    for (const pid_t pid : LibProc::getAllPids()) {
        std::error_code error;
        struct stat info {};
        // A process can end after it was listed; stat() then fails and the process is passed over,
        // like those of other users.
        if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0 || info.st_uid != uid) continue;
        const auto executable = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
        if (error) continue;
        // A program outside a bundle stays in the list without an identifier, and
        // isApplicationRunning() skips it.
        applications.push_back({bundleIdentifierOf(executable.string()), executable.string()});
    }
    return applications;
}

bool Installer::isApplicationRunning(const std::vector<RunningApplication>& applications,
                                     const std::string& bundleIdentifier, const std::string& executablePath) {
    for (const auto& application : applications) {
        if (!application.bundleIdentifier || !application.executablePath) continue;
        if (*application.bundleIdentifier == bundleIdentifier &&
            *application.executablePath == executablePath)
            return true;
    }
    return false;
}

// The result is loaded only when the loader's load() returned true. Version and build are those of
// the bundle on every path, or the defaults where the bundle gives none.
Installer::UpdateResult Installer::updateUIAgent(const InstallComponents& communication,
                                                 const std::string& lastKnownVersion,
                                                 const std::string& lastKnownBuild) const {
    const auto info = BundleHelper::getInfoPlist(systemPath(installed::uiAgentBundle));
    const std::string version = info && info->versionShort ? *info->versionShort : noVersion;
    const std::string build = info && info->buildNumber ? *info->buildNumber : noBuild;
    const std::string uiAgentJob = GlobalConfig::uiAgentPlistPath();
    const std::string applicationJob = GlobalConfig::appPlistPath();
    const auto logger = Logger::shared();

    if (!fileExists(uiAgentJob) || !fileExists(applicationJob)) {
        logger->debug("Installer: Agent Plist is not installed. Installing and loading UI Agent and App...");
        return {installComponents(communication), version, build};
    }
    const bool running = isApplicationRunning(runningApplications_(), uiAgentBundleIdentifier,
                                              systemPath(installed::uiAgentExecutable));
    // For root the && stops before load(), so nothing runs and the result is false.
    if (!running) return {!isRoot() && loader_->load(uiAgentJob, uiAgentJobName), version, build};

    // An empty value becomes the default, and a default version never passes the equality test
    // below: 0.0 against 0.0 still restarts.
    const std::string lastVersion = lastKnownVersion.empty() ? noVersion : lastKnownVersion;
    const std::string lastBuild = lastKnownBuild.empty() ? noBuild : lastKnownBuild;
    logger->debug("Installer: Comparing UIAgent versions. Current " + version + " build " + build +
                  ", lastKnown: " + lastVersion + " build " + lastBuild);
    // Plain equality: any other version or build is a change, older ones too.
    if (version == lastVersion && build == lastBuild && version != noVersion && lastVersion != noVersion)
        return {false, version, build};

    logger->info("Installer: Updating Quillmark UIAgent...");
    const bool root = isRoot();
    if (!root) loader_->unload(uiAgentJob, uiAgentJobName);
    // The application's own job goes too, for every user, this process with it.
    loader_->unload(applicationJob, applicationJobName);
    if (root) return {false, version, build};
    return {loader_->load(uiAgentJob, uiAgentJobName), version, build};
}

void Installer::updateUIAgent(std::shared_ptr<AppCommunication> communication,
                              const std::string& lastKnownVersion, const std::string& lastKnownBuild,
                              std::function<void(UIAgentCheckResult)> done) {
    InstallComponents install;
    if (communication)
        install = [communication](std::function<void(bool)> answered) {
            communication->installComponents(std::move(answered));
        };
    const auto result = updateUIAgent(install, lastKnownVersion, lastKnownBuild);
    if (done) done({result.loaded, result.version, result.build});
}

bool Installer::installComponents(const InstallComponents& communication) const {
    // Turns the callback into a blocking wait. The promise is shared because std::function needs a
    // copyable callable, and it takes one answer only: a second set_value() would throw.
    auto answer = std::make_shared<std::promise<bool>>();
    auto installed = answer->get_future();
    if (communication)
        communication([answer](bool result) { answer->set_value(result); });
    else
        answer->set_value(false);
    // The wait comes before the root test, so root also has the files installed but loads nothing.
    if (!installed.get() || isRoot()) return false;
    return loader_->load(GlobalConfig::uiAgentPlistPath(), uiAgentJobName);
}

}  // namespace qm::app
