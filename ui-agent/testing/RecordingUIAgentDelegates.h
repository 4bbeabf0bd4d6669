/*
 * Turns calls into text lines, so that a test can compare order and arguments across several
 * objects in one sequence. RecordingMessageDelegate is itself the log: it passes itself to its
 * RecordingAppControl, which passes the same log on to its RecordingElevationNotifications. Those
 * two hold only a reference, so the log must outlive them. RecordingLinkDelegate stands apart and
 * keeps its own log.
 */
#pragma once

// Fakes of what the UI agent's link calls: the application delegate, the hub
// and its notifications, and the link's delegate. Each records its calls as
// lines a test waits for with a generous bound.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "shared/models/NotificationFileInfo.h"
#include "tests/support/CallLog.h"
#include "ui-agent/UIAgentCommunicationDelegate.h"
#include "ui-agent/UIAgentMessageDelegate.h"

namespace qm::uiagent::test {

using qm::test::CallLog;

// The switch has no default, so a compiler can warn when an enumerator is added without a name
// here; "?" answers for a value outside the enumeration.
inline std::string accessTypeName(AccessType type) {
    switch (type) {
        case AccessType::application:
            return "application";
        case AccessType::file:
            return "file";
        case AccessType::directory:
            return "directory";
        case AccessType::elevation:
            return "elevation";
    }
    return "?";
}

// Of the file info only the full path is recorded, so items with equal paths give equal lines.
class RecordingElevationNotifications : public ElevationNotifications {
  public:
    explicit RecordingElevationNotifications(CallLog& log) : log_(log) {}
    void showRequestElevationNotification(const NotificationFileInfo& fileInfo) override {
        log_.add("showRequestElevationNotification " + fileInfo.fullPath());
    }
    void showElevationAllowedNotification(const NotificationFileInfo& fileInfo) override {
        log_.add("showElevationAllowedNotification " + fileInfo.fullPath());
    }

  private:
    CallLog& log_;
};

class RecordingAppControl : public AppControlCommands {
  public:
    // The notifications get the same log, so their lines fall in order between those of the
    // commands.
    explicit RecordingAppControl(CallLog& log)
        : log_(log), notifications_(std::make_shared<RecordingElevationNotifications>(log)) {}
    void refreshApprovedNotifications() override { log_.add("refreshApprovedNotifications"); }
    void restartUpdateManager() override { log_.add("restartUpdateManager"); }
    void showRequestAccessWindow(const NotificationFileInfo& fileInfo, AccessType accessType) override {
        log_.add("showRequestAccessWindow " + fileInfo.fullPath() + " " + accessTypeName(accessType));
    }
    void showBlockedNotification(const XPCData& infoData) override {
        // The bytes are taken as text unchanged, by range, so they need no terminator; empty data
        // leaves the line ending in a space.
        log_.add("showBlockedNotification " + std::string(infoData.begin(), infoData.end()));
    }
    // Hands out the same object on each call.
    std::shared_ptr<ElevationNotifications> notificationsManager() override { return notifications_; }

  private:
    CallLog& log_;
    std::shared_ptr<RecordingElevationNotifications> notifications_;
};

class RecordingMessageDelegate : public UIAgentMessageDelegate, public CallLog {
  public:
    void saveCheckinData(const std::string& computerId, const std::string& authKey,
                         const std::vector<QMApiServer>& apiServers, const std::string& customApiServer,
                         const std::string& updatePath, const std::string& updateHash,
                         const std::string& requestEmail) override {
        std::string servers;
        // Only the names are kept, joined by commas: servers "a" and "b" give [a,b], and an empty
        // list gives [].
        for (const auto& server : apiServers) servers += (servers.empty() ? "" : ",") + server.name;
        // Fields are separated by single spaces without quoting, so an empty one shows as two
        // spaces in a row: with no custom server the line reads "[a,b]", two spaces, then the
        // update path.
        add("saveCheckinData " + computerId + " " + authKey + " [" + servers + "] " + customApiServer + " " +
            updatePath + " " + updateHash + " " + requestEmail);
    }
    void showMaintenanceModes(const std::vector<MaintenanceMode>& maintenanceModes) override {
        std::string ids;
        // Modes are reduced to their ids in the same way, so their other fields do not show in the
        // line.
        for (const auto& mode : maintenanceModes) ids += (ids.empty() ? "" : ",") + mode.maintenanceId;
        add("showMaintenanceModes [" + ids + "]");
    }
    void showFatalErrorAgentMessage() override { add("showFatalErrorAgentMessage"); }
    void stopMaintenanceMode(const std::string& maintenanceModeId) override {
        add("stopMaintenanceMode " + maintenanceModeId);
    }
    std::shared_ptr<AppControlCommands> appControlManager() override { return hub; }

    // The CallLog base is already constructed when this initializer runs, so the reference taken
    // from *this is valid. Whoever keeps a copy of the pointer must not call it after this
    // delegate is gone.
    std::shared_ptr<RecordingAppControl> hub = std::make_shared<RecordingAppControl>(*this);
};

// The calls carry no arguments, so each line is the bare method name.
class RecordingLinkDelegate : public UIAgentCommunicationDelegate, public CallLog {
  public:
    void agentConnected() override { add("agentConnected"); }
    void agentConnectionInterrupted() override { add("agentConnectionInterrupted"); }
    void agentConnectionFailed() override { add("agentConnectionFailed"); }
};

}  // namespace qm::uiagent::test
