#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/AppDelegateCollaborators.h"

namespace qm::app {

// A running application as the workspace lists it.
struct RunningApplication {
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> executablePath;
    bool operator==(const RunningApplication&) const = default;
};

// Loads and unloads launch jobs by their file.
class LaunchJobLoader {
  public:
    virtual ~LaunchJobLoader() = default;
    // True when the job was unloaded and loaded again.
    virtual bool load(const std::string& plistPath, const std::string& name) = 0;
    // The outcome is not reported.
    virtual void unload(const std::string& plistPath, const std::string& name) = 0;
};

// The check of the companions the application carries, run each time the
// link with the agent comes up: restarts the UI agent when the one in the
// bundle is not the one last recorded, loads it when it does not run, and
// asks the agent for the launch job files when one is missing. Blocks the
// calling thread (never the main one) while launchctl runs and while the
// agent answers.
class Installer : public CompanionUpdater {
  public:
    static constexpr const char* uiAgentBundleIdentifier = "com.quillmark.app.UIAgent";
    static constexpr const char* uiAgentJobName = "UIAgent";
    static constexpr const char* applicationJobName = "Quillmark";
    static constexpr const char* noVersion = "0.0";
    static constexpr const char* noBuild = "0";

    struct UpdateResult {
        bool loaded = false;
        std::string version;
        std::string build;
        bool operator==(const UpdateResult&) const = default;
    };

    struct Collaborators {
        std::shared_ptr<LaunchJobLoader> loader;  // none: launchctl of the system root
        // none: this real user's processes
        std::function<std::vector<RunningApplication>()> runningApplications;
        std::function<std::string()> userName;  // none: the real user's name
    };

    // The agent's installComponents call: answers once with its Bool (false
    // when it cannot be delivered).
    using InstallComponents = std::function<void(std::function<void(bool)>)>;

    explicit Installer(Collaborators collaborators = {});

    UpdateResult updateUIAgent(const InstallComponents& communication, const std::string& lastKnownVersion,
                               const std::string& lastKnownBuild) const;
    bool installComponents(const InstallComponents& communication) const;
    // The application delegate's check over its link with the agent.
    void updateUIAgent(std::shared_ptr<AppCommunication> communication, const std::string& lastKnownVersion,
                       const std::string& lastKnownBuild,
                       std::function<void(UIAgentCheckResult)> done) override;

    static bool isApplicationRunning(const std::vector<RunningApplication>& applications,
                                     const std::string& bundleIdentifier, const std::string& executablePath);

    // The processes of this real user with their bundle's identifier.
    static std::vector<RunningApplication> runningApplicationsOfThisUser();

  private:
    bool isRoot() const;

    std::shared_ptr<LaunchJobLoader> loader_;
    std::function<std::vector<RunningApplication>()> runningApplications_;
    std::function<std::string()> userName_;
};

}  // namespace qm::app
