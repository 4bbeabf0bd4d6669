#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The fixed values of the server protocol. The hosts of the URLs are the
// deployment's (QMServerSettings); their shapes are fixed here.
struct QMNetworkConfig {
    static constexpr int OsTypeValue = 2;
    static constexpr std::string_view UpdateCPUValue = "Mac";
    static constexpr double RequestTimeout3Minutes = 180;
    static constexpr double RequestTimeout5Minutes = 300;
    static constexpr double NACRequestTimeout = 50;
    static constexpr std::string_view GetRequestType = "GET";
    static constexpr std::string_view PostRequestType = "POST";
    static constexpr std::string_view PatchRequestType = "PATCH";
    static constexpr std::string_view ContentTypeKey = "Content-Type";
    static constexpr std::string_view ContentTypeJson = "application/json";
    static constexpr std::string_view ContentLengthKey = "Content-Length";
    static constexpr std::string_view UpdateFilename = "quillmark.app.zip";
    // The UI agent unpacks the update archive into this folder beside it,
    // the application under the name below; the agent finds the archive of a
    // handed application the same way.
    static constexpr std::string_view UpdateExtractionFolder = "QuillmarkUpdate";
    static constexpr std::string_view UpdateApplicationName = "Quillmark.app";
    static constexpr std::string_view UnauthorizedErrorStr = "\"unauthorized\"";
    static constexpr std::string_view AuthorizationHostHttpProtocolStartsWith = "http://";

    struct Urls {
        static std::string DefaultApiHostname();
        static std::string DefaultDevApiHostnameWithoutTrailingSlash();
        static std::string DefaultAppsHostname();
        static std::string DefaultDevAppsHostname();
        static std::string CheckUpdate();
        static std::string DownloadUpdate();
        static std::string UploadFile();
        static constexpr std::string_view HTTPSPrefix = "https://";
        static std::string QuillmarkURLSuffix();
    };

    struct Params {
        // The first pre-authorization message to an authorization host: the
        // UTF-8 bytes of the hosts' command word, made once on first use.
        static const std::optional<std::vector<std::uint8_t>>& AuthorizationHostAuthKeyData();
    };

    struct Values {
        static constexpr std::string_view TurnOffUpdatePath = "noupdate";
    };

    struct ProductNames {
        static constexpr std::string_view AppAudit = "appaudit";
        static constexpr std::string_view AppControl = "appcontrol";
        static constexpr std::string_view StorageAudit = "storageaudit";
        static constexpr std::string_view StorageControl = "storagecontrol";
        static constexpr std::string_view Elevation = "elevation";
        static constexpr std::string_view Platform = "platform";
        static constexpr std::string_view Korvesh = "korvesh";
        static constexpr std::string_view Lumistra = "lumistra";
        static constexpr std::string_view Tandrel = "tandrel";
        static constexpr std::string_view NetworkAccessControl = "networkaccesscontrol";
        static constexpr std::string_view DefaultDeny = "defaultdeny";
        static constexpr std::string_view Pinfolding = "pinfolding";
        static constexpr std::string_view EventLogAudit = "eventlogaudit";
    };

    struct OptionNames {
        static constexpr std::string_view Debug = "Debug";
        static constexpr std::string_view AllowSilentUninstall = "AllowSilentUninstall";
    };
};

}  // namespace qm
