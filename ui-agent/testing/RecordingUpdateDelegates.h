#pragma once

// Fakes of what the update manager calls: the hub as its delegate, and the
// window system's view of the main application. Both record their calls.

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ui-agent/MainApplicationControl.h"
#include "ui-agent/UpdateManager.h"
#include "ui-agent/testing/RecordingUIAgentDelegates.h"

namespace qm::uiagent::test {

inline std::string versionCompareName(VersionCompareResult result) {
    switch (result) {
        case VersionCompareResult::same:
            return "same";
        case VersionCompareResult::upgrade:
            return "upgrade";
        case VersionCompareResult::downgrade:
            return "downgrade";
        case VersionCompareResult::downgradeWithV1Protocol:
            return "downgradeWithV1Protocol";
    }
    return "?";
}

// The hub: answers the hand-over with `handOverAnswer`, keeps the stored hash.
class RecordingUpdateManagerDelegate : public UpdateManagerDelegate, public CallLog {
  public:
    bool updateApplication(const std::string& path, VersionCompareResult compareResult) override {
        std::function<void(const std::string&)> action;
        {
            std::lock_guard lock(mutex_);
            action = onHandOver;
        }
        if (action) action(path);
        add("updateApplication " + path + " " + versionCompareName(compareResult));
        std::lock_guard lock(mutex_);
        return handOverAnswer;
    }
    std::optional<std::string> savedUpdateHash() override {
        std::lock_guard lock(mutex_);
        return savedHash;
    }
    void saveUpdateHash(const std::string& hash) override {
        {
            std::lock_guard lock(mutex_);
            savedHash = hash;
        }
        add("saveUpdateHash " + hash);
    }

    void setSavedHash(std::optional<std::string> hash) {
        std::lock_guard lock(mutex_);
        savedHash = std::move(hash);
    }
    std::optional<std::string> storedHash() const {
        std::lock_guard lock(mutex_);
        return savedHash;
    }
    void setHandOverAnswer(bool answer) {
        std::lock_guard lock(mutex_);
        handOverAnswer = answer;
    }
    // Runs with the handed path, while it still exists.
    void setOnHandOver(std::function<void(const std::string&)> action) {
        std::lock_guard lock(mutex_);
        onHandOver = std::move(action);
    }

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> savedHash;
    bool handOverAnswer = true;
    std::function<void(const std::string&)> onHandOver;
};

// The main application's instances: `listings` answers the listings in turn
// (the last one from then on); kills and launches are recorded.
class RecordingMainApplicationControl : public MainApplicationControl {
  public:
    explicit RecordingMainApplicationControl(std::vector<std::vector<pid_t>> listings = {{}})
        : listings_(std::move(listings)) {}

    std::vector<pid_t> runningInstances() const override {
        std::lock_guard lock(mutex_);
        const auto& listing = listings_[std::min(listed_, listings_.size() - 1)];
        ++listed_;
        log_.add("list");
        return listing;
    }
    void forceTerminate(pid_t pid) const override { log_.add("kill " + std::to_string(pid)); }
    bool launch() const override {
        log_.add("launch");
        return true;
    }

    std::vector<std::string> calls() const { return log_.calls(); }
    bool waitFor(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(20)) const {
        return log_.waitFor(count, bound);
    }

  private:
    mutable CallLog log_;
    mutable std::mutex mutex_;
    std::vector<std::vector<pid_t>> listings_;
    mutable std::size_t listed_ = 0;
};

}  // namespace qm::uiagent::test
