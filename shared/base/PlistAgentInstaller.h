#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace qm {

// The launch job files of the companion programs, as the install paths name
// them; the system root is applied where they are opened.
struct HealthServicePlistCommon {
    static const std::string& installedPlistPath();
    static const std::string& sourcePlistPath();
};
struct QuillmarkPlistCommon {
    static const std::string& installedPlistPath();
    static const std::string& sourcePlistPath();
};
struct UIAgentPlistCommon {
    static const std::string& installedPlistPath();
    static const std::string& sourcePlistPath();
};

// Puts a launch job file in place. The copy is made under a temporary name
// beside the destination, given to root with mode 0644 and only then renamed
// into place, so a failure at any step leaves no file behind (a half-made
// file would make every later install believe the job is installed). An
// existing job file is never touched.
class PlistAgentInstaller {
  public:
    PlistAgentInstaller() = delete;
    // True when the job file is in place; `name` only shapes the log lines.
    static bool install(const std::string& sourcePath, const std::string& destinationPath,
                        const std::string& name);

    // Waits the given time; the program's sleeps, a test's manual clock.
    using Pause = std::function<void(std::chrono::nanoseconds)>;
    // Deletes a job file (the job stays loaded) and pauses a second after
    // each deletion: a file that is back then is deleted again, three
    // deletions at most. A failed deletion is logged and ends it; `name` only
    // shapes the log lines.
    static void uninstall(const std::string& plistPath, const std::string& name, const Pause& pause);
};

// Unloads and loads a job with "/bin/launchctl" of the system root, started
// directly with the job file as an argument.
class PlistLaunchctlLoader {
  public:
    PlistLaunchctlLoader() = delete;
    // True when both runs end with status 0; no load after a failed unload.
    static bool load(const std::string& plistPath, const std::string& name);
    // One unload; its outcome, and a failure to start launchctl, are ignored.
    static void unload(const std::string& plistPath, const std::string& name);
};

void installHealthServicePlistIfMissing();
// The UI agent's job file, then the main application's, each when missing.
void installCompanionPlistsIfMissing();

}  // namespace qm
