#pragma once

#include <functional>
#include <string>

namespace qm::app {

// The privacy pane where the user gives the agent Full Disk Access.
class FullDiskAccessHelper {
  public:
    FullDiskAccessHelper() = delete;

    static constexpr const char* settingsURL =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";

    // Opens the pane through `openURL`; logs its error line when the text
    // makes no URL (`openURL` answers false).
    static void openFullDiskAccessSettings(const std::function<bool(const std::string&)>& openURL);
};

}  // namespace qm::app
