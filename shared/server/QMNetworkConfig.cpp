/*
 * Joins hosts from the server settings to the fixed schemes, slashes and paths of the protocol.
 * The settings are read at each call, so a URL follows them as they change, whereas the
 * authorization message keeps its first value.
 */
#include "shared/server/QMNetworkConfig.h"

#include "shared/server/QMServerSettings.h"

namespace qm {

namespace {
std::string baseUrl(const std::string& host) {
    return "https://" + host + "/";
}
}  // namespace

std::string QMNetworkConfig::Urls::DefaultApiHostname() {
    return baseUrl(QMServerSettings::current()->apiHost);
}

std::string QMNetworkConfig::Urls::DefaultDevApiHostnameWithoutTrailingSlash() {
    return "https://" + QMServerSettings::current()->devApiHost;
}

std::string QMNetworkConfig::Urls::DefaultAppsHostname() {
    return baseUrl(QMServerSettings::current()->appsHost);
}

std::string QMNetworkConfig::Urls::DefaultDevAppsHostname() {
    return baseUrl(QMServerSettings::current()->devAppsHost);
}

std::string QMNetworkConfig::Urls::CheckUpdate() {
    return baseUrl(QMServerSettings::current()->updateHost);
}

std::string QMNetworkConfig::Urls::DownloadUpdate() {
    return CheckUpdate() + "repository/mac/";
}

std::string QMNetworkConfig::Urls::UploadFile() {
    return "https://" + QMServerSettings::current()->uploadHost + "/upload.ashx";
}

std::string QMNetworkConfig::Urls::QuillmarkURLSuffix() {
    return "." + QMServerSettings::current()->serviceDomain + "/";
}

const std::optional<std::vector<std::uint8_t>>& QMNetworkConfig::Params::AuthorizationHostAuthKeyData() {
    // A local static is initialised once even when threads race here, so the returned reference
    // stays valid and later settings do not alter it.
    static const std::optional<std::vector<std::uint8_t>> data = [] {
        const std::string word = QMServerSettings::current()->authorizationHostWord;
        return std::vector<std::uint8_t>(word.begin(), word.end());
    }();
    return data;
}

}  // namespace qm
