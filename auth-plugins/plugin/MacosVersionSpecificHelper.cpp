/*
 * Decides whether a denied elevation is answered with the plug-in's own view. The checks run from
 * the widest to the narrowest and the first match wins: shared right prefixes, lists for early
 * macOS 13 only, then rights and one settings pane that count on every version. Whatever matches
 * none of them gets false.
 */
#include "auth-plugins/plugin/MacosVersionSpecificHelper.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "shared/elevation/AuthorizationRightLists.h"

namespace qm::authplugin {

namespace {

constexpr std::array<std::string_view, 4> kRightsBefore13_3 = {
    "system.preferences.accounts",
    "system.preferences.datetime",
    "system.preferences.startupdisk",
    "system.preferences.security",
};

// These paths count only together with the right system.preferences, which many settings panes
// share and which therefore says too little alone.
constexpr std::array<std::string_view, 5> kClientPathsBefore13_3 = {
    "/System/Library/ExtensionKit/Extensions/DisplaysExt.appex",
    "/System/Library/ExtensionKit/Extensions/TimeMachineSettings.appex",
    "/System/Library/ExtensionKit/Extensions/SecurityPrivacyExtension.appex",
    "/System/Library/ExtensionKit/Extensions/LockScreen.appex",
    "/System/Library/ExtensionKit/Extensions/PrinterScannerSettings.appex",
};

constexpr std::array<std::string_view, 6> kEveryVersionRights = {
    "system.privilege.admin",
    "com.apple.ServiceManagement.blesshelper",
    "com.apple.desktopservices",
    "system.install.software",
    "system.install.app-store-software.standard-user",
    "system.install.apple-software.standard-user",
};

constexpr std::string_view kPreferencesRightName = "system.preferences";
constexpr std::string_view kNetworkPane = "/System/Library/ExtensionKit/Extensions/VPN.appex";

// Compares whole strings, so unlike the prefix check a longer right name does not match.
template <std::size_t N>
bool holds(const std::array<std::string_view, N>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// True for 13.0 to 13.2; 12.6, 13.3 and 14.0 all give false.
bool isFrom13Before13_3(const QMOperatingSystemVersion& version) {
    return version.major == 13 && version.minor < 3;
}

}  // namespace

bool MacosVersionSpecificHelper::needsCredentialsView(const std::string& authRight,
                                                      const std::string& clientPath,
                                                      const QMOperatingSystemVersion& version) {
    // The same rights the agent keeps for the plug-in, matched here as prefixes.
    for (const auto& prefix : rightsRequiringUI())
        if (authRight.starts_with(prefix)) return true;
    if (isFrom13Before13_3(version)) {
        if (holds(kRightsBefore13_3, authRight)) return true;
        if (authRight == kPreferencesRightName && holds(kClientPathsBefore13_3, clientPath)) return true;
    }
    if (holds(kEveryVersionRights, authRight)) return true;
    // Unless a prefix matched earlier, system.preferences from LockScreen.appex gives true on 13.2
    // but reaches this line on 13.3 and gives false, while VPN.appex gives true on both.
    return authRight == kPreferencesRightName && clientPath == kNetworkPane;
}

}  // namespace qm::authplugin
