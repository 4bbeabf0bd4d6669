#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shared/models/NotificationFileInfo.h"
#include "ui-agent/ApprovalRequestsDelegate.h"

namespace qm::uiagent::approval_testing {

// Records what the approval-request flows ask of the hub, in order, as
// lines: "settings <request e-mail at that moment>", "approved <path> <type>",
// "removeDoNotShow <path>". The permission request it makes carries the
// item's path, hash and name, enough to tell requests apart.
class RecordingApprovalRequestsDelegate : public ApprovalRequestsDelegate {
  public:
    // Read when the settings are handed over.
    std::function<std::string()> currentRequestEmail;

    QMPermissionRequest makePermissionRequest(const NotificationFileInfo& fileInfo, bool sendNotification,
                                              std::string requestorReason, std::string requestorEmailAddress,
                                              bool isSelfApproval, int64_t osType) override {
        QMPermissionAction action(fileInfo.fullPath(), fileInfo.policyId(), fileInfo.username(), 0,
                                  fileInfo.sha256(), fileInfo.processName(), {}, fileInfo.applicationId(),
                                  fileInfo.dateTime(), false, "", "", "", fileInfo.applicationName(),
                                  fileInfo.sha256(), osType);
        return QMPermissionRequest(sendNotification, std::move(requestorReason),
                                   std::move(requestorEmailAddress), isSelfApproval, std::move(action));
    }
    void sendSettingsToAgent() override {
        record("settings " + (currentRequestEmail ? currentRequestEmail() : std::string()));
    }
    void showApprovedNotification(const std::string& filePath, QMNotificationType type) override {
        record("approved " + filePath + " " + std::to_string(static_cast<int>(type)));
    }
    void removeDoNotShow(const std::string& filePath, std::function<void()> done) override {
        record("removeDoNotShow " + filePath);
        if (done) done();
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Waits (at most `bound`) until `count` calls were recorded.
    bool waitForCalls(size_t count, std::chrono::milliseconds bound = std::chrono::seconds(30)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return calls_.size() >= count; });
    }

  private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> calls_;
};

}  // namespace qm::uiagent::approval_testing
