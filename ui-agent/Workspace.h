#pragma once

#include <memory>
#include <string>

namespace qm::uiagent {

// Opens files and URLs as the user's desktop would. The program uses
// LocalWorkspace; tests record what was opened.
class Workspace {
  public:
    virtual ~Workspace() = default;
    // An application bundle is started; false when nothing could open it.
    virtual bool openFile(const std::string& path) = 0;
    // Opens the URL with its handler; false when it has none.
    virtual bool openURL(const std::string& url) = 0;
};

// This system's desktop: an application bundle is opened by starting the
// executable its Info.plist names, as this user, detached, without
// arguments. No other file kind and no URL scheme has a handler here: such
// a request is logged and answered false.
class LocalWorkspace final : public Workspace {
  public:
    bool openFile(const std::string& path) override;
    bool openURL(const std::string& url) override;
};

// The system's notification settings page.
class NotificationAccessHelper {
  public:
    static constexpr const char* notificationSettingsURL =
        "x-apple.systempreferences:com.apple.preference.notifications";

    static void openNotificationSettings(Workspace& workspace);
};

}  // namespace qm::uiagent
