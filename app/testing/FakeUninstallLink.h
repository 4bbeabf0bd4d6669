#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/Uninstaller.h"

namespace qm::test {

// Calls in order, from any thread, waited on with a generous bound.
class UninstallCalls {
  public:
    void add(std::string call) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        }
        changed_.notify_all();
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    bool waitUntil(const std::function<bool(const std::vector<std::string>&)>& done) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return done(calls_); });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> calls_;
};

// The agent's answers to an uninstall as a test sets them; each call is
// recorded and completes at once.
class FakeUninstallLink : public app::UninstallAgentLink {
  public:
    explicit FakeUninstallLink(std::shared_ptr<UninstallCalls> calls) : calls_(std::move(calls)) {}

    bool allowed = true;
    bool silentAllowed = false;
    bool stopped = true;

    void isUninstallAllowed(std::function<void(bool, bool)> done) override {
        calls_->add("isUninstallAllowed");
        done(allowed, silentAllowed);
    }
    void stopForUninstall(bool removeData, std::function<void(bool)> done) override {
        calls_->add(std::string("stopForUninstall ") + (removeData ? "true" : "false"));
        done(stopped);
    }
    void prepareUninstallProcess(bool enable, std::function<void()> done) override {
        calls_->add(std::string("prepareUninstallProcess ") + (enable ? "true" : "false"));
        done();
    }

  private:
    std::shared_ptr<UninstallCalls> calls_;
};

}  // namespace qm::test
