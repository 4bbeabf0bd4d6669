/*
 * Stands in for the agent during an uninstall: each call is logged with its argument, then
 * answered on the caller's own stack from flags the test sets.
 */
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/Uninstaller.h"
#include "tests/support/CallLog.h"

namespace qm::test {

// The agent's answers to an uninstall as a test sets them; each call is
// recorded and completes at once.
class FakeUninstallLink : public app::UninstallAgentLink {
  public:
    explicit FakeUninstallLink(std::shared_ptr<CallLog> calls) : calls_(std::move(calls)) {}

    // Read at the moment of each call, so a test may change them between calls; by default an
    // uninstall is allowed, though not silently, and stopping succeeds.
    bool allowed = true;
    bool silentAllowed = false;
    bool stopped = true;

    void isUninstallAllowed(std::function<void(bool, bool)> done) override {
        // Logged before done runs, so whatever the completion logs comes after this entry.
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
    void uninstallFailed(std::function<void()> done) override {
        calls_->add("uninstallFailed");
        done();
    }

  private:
    // Shared with the test, which can thus check the order of these calls against others written
    // to the same log.
    std::shared_ptr<CallLog> calls_;
};

}  // namespace qm::test
