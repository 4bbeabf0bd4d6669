#pragma once

// Fakes of the hub's link to the agent and of the desktop's workspace. Both
// record their calls as lines (see CallLog) that a test waits for.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shared/models/QMCodeTraits.h"
#include "ui-agent/AgentLink.h"
#include "ui-agent/Workspace.h"
#include "ui-agent/testing/RecordingUIAgentDelegates.h"
#include "ui-agent/testing/RecordingUpdateDelegates.h"

namespace qm::uiagent::test {

// The link: every send is recorded, then completed at once, or, while
// completions are held, when the test releases them. Settings are encoded
// as the real link encodes them, so texts it cannot send fail here too.
class RecordingAgentLink : public AgentLink, public CallLog {
  public:
    void setDelegate(std::weak_ptr<UIAgentCommunicationDelegate> delegate) override {
        std::lock_guard lock(mutex_);
        delegate_ = std::move(delegate);
    }
    std::shared_ptr<UIAgentCommunicationDelegate> delegate() const {
        std::lock_guard lock(mutex_);
        return delegate_.lock();
    }
    void connect() override { add("connect"); }
    void stop() override { add("stop"); }
    void sendReverseEndpoint(Completion done) override {
        add("sendReverseEndpoint");
        finish(std::move(done));
    }
    void saveSettings(const UIAgentSettings& settings, Completion done) override {
        (void)settings.toJSON().dump();
        add("saveSettings " + settings.requestEmail + " " + settings.updateHash);
        finish(std::move(done));
    }
    void doNotShow(const std::string& path, const std::string& username, QMPolicyActionId actionId,
                   QMEventActionType actionType, const std::string& processPath, Completion done) override {
        add("doNotShow " + path + " " + username + " " + std::to_string(rawValue(actionId)) + " " +
            std::to_string(rawValue(actionType)) + " " + processPath);
        finish(std::move(done));
    }
    void removeDoNotShow(const std::string& filePath, Completion done) override {
        add("removeDoNotShow " + filePath);
        finish(std::move(done));
    }
    void updateQuillmarkApp(const std::string& updateFilePath, VersionCompareResult compareResult,
                            std::function<void(bool)> done) override {
        add("updateQuillmarkApp " + updateFilePath + " " + versionCompareName(compareResult));
        bool answer;
        {
            std::lock_guard lock(mutex_);
            answer = updateAnswer_;
        }
        finish([done = std::move(done), answer] { done(answer); });
    }
    void restartAfterFailure() override { add("restartAfterFailure"); }
    void resendEndpointAfterInterruption() override { add("resendEndpointAfterInterruption"); }

    void setUpdateAnswer(bool answer) {
        std::lock_guard lock(mutex_);
        updateAnswer_ = answer;
    }
    // From now on completions wait for releaseCompletions().
    void holdCompletions() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    void releaseCompletions() {
        std::vector<Completion> held;
        {
            std::lock_guard lock(mutex_);
            holding_ = false;
            held.swap(held_);
        }
        for (auto& done : held)
            if (done) done();
    }

  private:
    void finish(Completion done) {
        {
            std::lock_guard lock(mutex_);
            if (holding_) {
                held_.push_back(std::move(done));
                return;
            }
        }
        if (done) done();
    }

    mutable std::mutex mutex_;
    std::weak_ptr<UIAgentCommunicationDelegate> delegate_;
    bool updateAnswer_ = true;
    bool holding_ = false;
    std::vector<Completion> held_;
};

// The workspace: records "openFile <path>" and "openURL <url>" in the log it
// is given and answers that it opened them.
class RecordingWorkspace : public Workspace {
  public:
    explicit RecordingWorkspace(CallLog& log) : log_(log) {}
    bool openFile(const std::string& path) override {
        log_.add("openFile " + path);
        return true;
    }
    bool openURL(const std::string& url) override {
        log_.add("openURL " + url);
        return true;
    }

  private:
    CallLog& log_;
};

}  // namespace qm::uiagent::test
