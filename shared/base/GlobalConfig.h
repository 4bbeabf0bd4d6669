#pragma once

#include <string>
#include <vector>

namespace qm {

// The fixed install paths of the product's programs, plug-ins and launch
// jobs, and the temporary folders, as the system knows them. They are
// compared as they are with paths from events and policies; only code that
// opens one of them on disk passes it through systemPath.
class GlobalConfig {
  public:
    GlobalConfig() = delete;

    static const std::string& resourcesPath();
    static const std::string& authPluginSourcePath();
    static const std::string& authModuleSourcePath();
    static const std::string& authPluginExecutablePath();
    static const std::vector<std::string>& productExecutablePaths();
    static const std::vector<std::string>& temporaryFolders();
    static const std::string& healthServicePlistPath();
    static const std::string& healthServicePlistSourcePath();
    static const std::string& appPlistPath();
    static const std::string& appPlistSourcePath();
    static const std::string& uiAgentPlistPath();
    static const std::string& uiAgentPlistSourcePath();
    static const std::string& uninstallerPath();
    static const std::string& logCollectorPath();
};

}  // namespace qm
