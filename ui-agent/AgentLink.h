#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shared/models/QMEventActionType.h"
#include "shared/models/QMPolicyActionId.h"
#include "shared/models/UIAgentSettings.h"
#include "ui-agent/UIAgentCommunication.h"

namespace qm::uiagent {

class UIAgentCommunicationDelegate;

// The UI agent's link with the agent as its hub uses it. The program's link
// is UIAgentCommunicationLink; tests put a recording link in its place.
// Every send completes exactly once (a failed send too), never on the
// caller's stack when it waits for the agent.
class AgentLink {
  public:
    using Completion = std::function<void()>;

    virtual ~AgentLink() = default;

    virtual void setDelegate(std::weak_ptr<UIAgentCommunicationDelegate> delegate) = 0;
    // A new listener and connection; the endpoint must be sent afterwards.
    virtual void connect() = 0;
    virtual void stop() = 0;

    virtual void sendReverseEndpoint(Completion done) = 0;
    virtual void saveSettings(const UIAgentSettings& settings, Completion done) = 0;
    virtual void doNotShow(const std::string& path, const std::string& username, QMPolicyActionId actionId,
                           QMEventActionType actionType, const std::string& processPath, Completion done) = 0;
    virtual void removeDoNotShow(const std::string& filePath, Completion done) = 0;
    // `done` gets whether the agent replaced the installed application.
    virtual void updateQuillmarkApp(const std::string& updateFilePath, VersionCompareResult compareResult,
                                    std::function<void(bool)> done) = 0;

    // After a failure: connect again once the restart delay passed.
    virtual void restartAfterFailure() = 0;
    // After an interruption that brought a new agent: the endpoint again.
    virtual void resendEndpointAfterInterruption() = 0;
};

// The link over the platform's message service.
class UIAgentCommunicationLink final : public AgentLink {
  public:
    explicit UIAgentCommunicationLink(std::shared_ptr<UIAgentCommunication> communication);

    void setDelegate(std::weak_ptr<UIAgentCommunicationDelegate> delegate) override;
    void connect() override;
    void stop() override;
    void sendReverseEndpoint(Completion done) override;
    void saveSettings(const UIAgentSettings& settings, Completion done) override;
    void doNotShow(const std::string& path, const std::string& username, QMPolicyActionId actionId,
                   QMEventActionType actionType, const std::string& processPath, Completion done) override;
    void removeDoNotShow(const std::string& filePath, Completion done) override;
    void updateQuillmarkApp(const std::string& updateFilePath, VersionCompareResult compareResult,
                            std::function<void(bool)> done) override;
    void restartAfterFailure() override;
    void resendEndpointAfterInterruption() override;

    const std::shared_ptr<UIAgentCommunication>& communication() const { return communication_; }

  private:
    const std::shared_ptr<UIAgentCommunication> communication_;
};

}  // namespace qm::uiagent
