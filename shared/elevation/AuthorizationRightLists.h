#pragma once

#include <string>
#include <vector>

namespace qm {

// Authorization rights the elevation component treats apart, compared by
// exact name (trailing dots included).

// Rights that need the user interface.
inline const std::vector<std::string>& rightsRequiringUI() {
    static const std::vector<std::string> rights{
        "system.preferences.softwareupdate",
        "com.apple.wifi",
        "system.keychain.modify",
        "com.apple.trust-settings.admin",
        "com.apple.activitymonitor.sample",
        "com.apple.activitymonitor.kill",
        "com.apple.lldb.RootDebuggingXPCService",
        "com.apple.lldb.LaunchUsingXPC",
        "com.apple.system-migration.launch-password",
        "com.apple.ServiceManagement.daemons.modify",
        "com.cloudflare.1dot1dot1dot1.macos.sparkle2-auth",
        "com.apple.dt.Xcode.LicenseAgreementXPCServiceRights",
        "system.install.apple-software",
        "com.apple.AOSNotification.FindMyMac.modify",
        "com.apple.DiskManagement.internal.",
    };
    return rights;
}

// Left out on system versions earlier than 13.0.
inline const std::vector<std::string>& rightsExcludedBefore13() {
    static const std::vector<std::string> rights{"system.preferences"};
    return rights;
}

// Left out on system versions earlier than 13.3.
inline const std::vector<std::string>& rightsExcludedBefore13_3() {
    static const std::vector<std::string> rights{"system.sharepoints."};
    return rights;
}

}  // namespace qm
