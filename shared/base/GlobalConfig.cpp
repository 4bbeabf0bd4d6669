/*
 * Supplies the product's install paths as shared constant strings, built from the installed
 * constants, from a file name added to the resources folder, or from literals. Accessors return
 * references to statics, so callers may keep them while the program runs normally. An accessor may
 * call another while building its own value, since each static is set up when first asked for.
 */
#include "shared/base/GlobalConfig.h"

#include "shared/base/InstalledPaths.h"

namespace qm {
namespace {

// Function-local statics: built once, on first use, safely from any thread.
std::string resources(const char* name) {
    // Nothing is put between the two parts, so the resources path must end with a slash.
    return GlobalConfig::resourcesPath() + name;
}

}  // namespace

const std::string& GlobalConfig::resourcesPath() {
    static const std::string path(installed::resources);
    return path;
}

const std::string& GlobalConfig::authPluginSourcePath() {
    static const std::string path = resources("QuillmarkAuthPlugin.bundle");
    return path;
}

const std::string& GlobalConfig::authModuleSourcePath() {
    static const std::string path = resources("QuillmarkAuthModule.dylib");
    return path;
}

const std::string& GlobalConfig::authPluginExecutablePath() {
    static const std::string path(installed::authPluginExecutable);
    return path;
}

const std::vector<std::string>& GlobalConfig::productExecutablePaths() {
    // The order is part of the contract: GlobalConfigTests compares the whole list, with the
    // authorization plug-in's executable first.
    static const std::vector<std::string> paths{
        authPluginExecutablePath(),
        std::string(installed::authModule),
        std::string(installed::baselineScannerExecutable),
        std::string(installed::applicationExecutable),
        std::string(installed::logCollector),
        std::string(installed::uiAgentExecutable),
        std::string(installed::healthService),
        std::string(installed::uninstaller),
    };
    return paths;
}

const std::vector<std::string>& GlobalConfig::temporaryFolders() {
    // On macOS "/var" and "/tmp" are links into "/private", so each folder is listed under both
    // spellings for comparisons made on the text alone. The closing slash keeps a name such as
    // "/tmpfile" from matching "/tmp/" as a prefix.
    static const std::vector<std::string> folders{"/var/folders/", "/tmp/", "/private/var/folders/",
                                                  "/private/tmp/"};
    return folders;
}

const std::string& GlobalConfig::healthServicePlistPath() {
    // launchd takes system-wide jobs from LaunchDaemons and per-user jobs from LaunchAgents, which
    // is why this list's folder differs from that of the two below.
    static const std::string path =
        std::string("/Library/LaunchDaemons/") + "com.quillmark.app.HealthService.plist";
    return path;
}

const std::string& GlobalConfig::healthServicePlistSourcePath() {
    static const std::string path = resources("com.quillmark.app.HealthService.plist");
    return path;
}

const std::string& GlobalConfig::appPlistPath() {
    static const std::string path = std::string("/Library/LaunchAgents/") + "com.quillmark.app.plist";
    return path;
}

const std::string& GlobalConfig::appPlistSourcePath() {
    static const std::string path = resources("com.quillmark.app.plist");
    return path;
}

const std::string& GlobalConfig::uiAgentPlistPath() {
    static const std::string path = "/Library/LaunchAgents/com.quillmark.app.UIAgent.plist";
    return path;
}

const std::string& GlobalConfig::uiAgentPlistSourcePath() {
    // This list lies in the UI agent's own nested bundle, not directly in the application's
    // resources folder, so the resources helper does not fit.
    static const std::string path =
        std::string(installed::uiAgentBundle) + "/Contents/Resources/com.quillmark.app.UIAgent.plist";
    return path;
}

const std::string& GlobalConfig::uninstallerPath() {
    // This must stay the same text as the uninstaller entry in productExecutablePaths, which comes
    // from a separate constant.
    static const std::string path = resources("QuillmarkUninstaller");
    return path;
}

const std::string& GlobalConfig::logCollectorPath() {
    static const std::string path = resources("QuillmarkLogCollector");
    return path;
}

}  // namespace qm
