/*
 * Test doubles for the application's side of the agent link: the status menu, the audit window and
 * the receiver of the agent's calls. Each turns a call into one line of text in the CallLog it
 * inherits, so a test compares plain strings in order. What they answer is set by the test and may
 * be read from another thread.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/AppMessageDelegate.h"
#include "app/AppStatusMenuControl.h"
#include "tests/support/CallLog.h"

namespace qm::test {

// The status-bar menu: records each change.
class RecordingStatusMenu : public app::AppStatusMenuControl, public CallLog {
  public:
    void setSaveSystemLogsState(bool enabled, bool saving) override {
        // Both flags show independently: enabled false with saving true gives "saveLogs off
        // saving".
        add(std::string("saveLogs ") + (enabled ? "on" : "off") + (saving ? " saving" : ""));
    }
    void setMenuItemsEnabled(bool enabled) override { add(enabled ? "items on" : "items off"); }
    void setDebugItemsVisible(bool visible) override { add(visible ? "debug shown" : "debug hidden"); }
};

// The realtime audit window: shown or hidden as a test sets, records batches.
class RecordingRealtimeAuditWindow : public app::RealtimeAuditWindowControl, public CallLog {
  public:
    // Atomic, so a test can switch it while another thread asks isVisible().
    std::atomic<bool> visible{true};
    bool isVisible() const override { return visible; }
    void addEvents(const std::vector<RealtimeUnifiedAuditEventInfo>& events) override {
        std::string paths;
        // Each path brings its own leading space: events for /a and /b give "addEvents /a /b", an
        // empty batch just "addEvents".
        for (const auto& event : events) paths += " " + event.fullPath;
        add("addEvents" + paths);
    }
};

// The application's answers to the agent's calls back: records each.
class RecordingAppMessageDelegate : public app::AppMessageDelegate, public CallLog {
  public:
    // The link's thread reads it while a test sets it.
    void setCustomApiServer(std::optional<std::string> server) {
        std::lock_guard lock(serverMutex_);
        customApiServer_ = std::move(server);
    }

    void fullDiskAccessRequired() override { add("fullDiskAccessRequired"); }
    void endpointSecurityInitialized() override { add("endpointSecurityInitialized"); }
    void groupKeyRequired() override { add("groupKeyRequired"); }
    std::optional<std::string> getCustomApiServer() override {
        // Logged before the lock is taken, so serverMutex_ is held only while the answer is
        // copied; the copy is complete before the guard lets go.
        add("getCustomApiServer");
        std::lock_guard lock(serverMutex_);
        return customApiServer_;
    }
    void showDebugOptions(bool show) override {
        add(std::string("showDebugOptions ") + (show ? "true" : "false"));
    }
    void systemInfoLogsSaved(bool success) override {
        add(std::string("systemInfoLogsSaved ") + (success ? "true" : "false"));
    }
    void realtimeUnifiedAuditReceived(const std::vector<RealtimeUnifiedAuditEventInfo>& events) override {
        // Same layout as the audit window's entry: one line per batch, with the paths in the order
        // received.
        std::string paths;
        for (const auto& event : events) paths += " " + event.fullPath;
        add("realtimeUnifiedAuditReceived" + paths);
    }

  private:
    std::mutex serverMutex_;
    // Without a call to setCustomApiServer the answer is nullopt, meaning no custom server.
    std::optional<std::string> customApiServer_;
};

}  // namespace qm::test
