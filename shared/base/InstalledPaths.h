#pragma once

#include <array>
#include <cstddef>
#include <string_view>

// Where each of the product's programs is installed, as the system names it.
// These are compared as they are with paths from events, policies and the
// kernel's record of a peer; code that opens one of them on disk passes it
// through qm::systemPath first.
namespace qm::installed {

namespace detail {
// One path made of several at compile time, so every location is spelled
// once and the longer ones are built from it.
template <const std::string_view&... parts>
struct Joined {
    static constexpr auto storage = [] {
        std::array<char, (parts.size() + ... + 0) + 1> out{};
        std::size_t at = 0;
        for (std::string_view part : {parts...})
            for (char c : part) out[at++] = c;
        return out;
    }();
    static constexpr std::string_view value{storage.data(), storage.size() - 1};
};
template <const std::string_view&... parts>
inline constexpr std::string_view join = Joined<parts...>::value;

inline constexpr std::string_view contentsMacOS = "/Contents/MacOS/";
inline constexpr std::string_view contentsResources = "/Contents/Resources/";
inline constexpr std::string_view uiAgentName = "Quillmark UIAgent";
inline constexpr std::string_view uiAgentApp = "Quillmark UIAgent.app";
inline constexpr std::string_view scannerName = "Quillmark Baseline Scanner";
inline constexpr std::string_view scannerApp = "Quillmark Baseline Scanner.app";
inline constexpr std::string_view healthServiceName = "Quillmark Health Service";
inline constexpr std::string_view uninstallerName = "QuillmarkUninstaller";
inline constexpr std::string_view logCollectorName = "QuillmarkLogCollector";
inline constexpr std::string_view applicationName = "Quillmark";
inline constexpr std::string_view pluginName = "QuillmarkAuthPlugin";
inline constexpr std::string_view slash = "/";
inline constexpr std::string_view moduleName = "QuillmarkAuthModule.dylib";
inline constexpr std::string_view agentBundleName = "com.quillmark.app.agent.systemextension";
}  // namespace detail

// The agent: a system extension whose executable is named after its identifier.
inline constexpr std::string_view systemExtensionsFolder = "/Library/SystemExtensions";
inline constexpr std::string_view agentIdentifier = "com.quillmark.app.agent";
inline constexpr std::string_view agentBundle =
    detail::join<systemExtensionsFolder, detail::slash, detail::agentBundleName>;
inline constexpr std::string_view agentExecutable =
    detail::join<agentBundle, detail::contentsMacOS, agentIdentifier>;

// The main application's bundle, which carries every other program.
inline constexpr std::string_view applicationBundle = "/Applications/Quillmark.app";
inline constexpr std::string_view applicationExecutable =
    detail::join<applicationBundle, detail::contentsMacOS, detail::applicationName>;
inline constexpr std::string_view resources = detail::join<applicationBundle, detail::contentsResources>;

inline constexpr std::string_view uiAgentBundle = detail::join<resources, detail::uiAgentApp>;
inline constexpr std::string_view uiAgentExecutable =
    detail::join<uiAgentBundle, detail::contentsMacOS, detail::uiAgentName>;
inline constexpr std::string_view baselineScannerBundle = detail::join<resources, detail::scannerApp>;
inline constexpr std::string_view baselineScannerExecutable =
    detail::join<baselineScannerBundle, detail::contentsMacOS, detail::scannerName>;
inline constexpr std::string_view healthService = detail::join<resources, detail::healthServiceName>;
inline constexpr std::string_view uninstaller = detail::join<resources, detail::uninstallerName>;
inline constexpr std::string_view logCollector = detail::join<resources, detail::logCollectorName>;

// The authorization plug-in and the PAM module, where the agent installs them.
inline constexpr std::string_view authPluginBundle =
    "/Library/Security/SecurityAgentPlugins/QuillmarkAuthPlugin.bundle";
inline constexpr std::string_view authPluginExecutable =
    detail::join<authPluginBundle, detail::contentsMacOS, detail::pluginName>;
inline constexpr std::string_view authModuleFolder = "/usr/local/lib/pam";
inline constexpr std::string_view authModule =
    detail::join<authModuleFolder, detail::slash, detail::moduleName>;

}  // namespace qm::installed
