/*
 * Passes the hub's calls on to one UIAgentCommunication, on the caller's thread and in the order
 * they come. It adds no queue, state or error handling, so the promises AgentLink makes about
 * completions rest on that object.
 */
#include "ui-agent/AgentLink.h"

#include <utility>

namespace qm::uiagent {

// The pointer is used unchecked by the methods below, so it must not be null; it stays the same
// object across stop and a later connect.
UIAgentCommunicationLink::UIAgentCommunicationLink(std::shared_ptr<UIAgentCommunication> communication)
    : communication_(std::move(communication)) {}

// Stays weak all the way: the hub owns this link, and a strong pointer back would keep both alive
// for good.
void UIAgentCommunicationLink::setDelegate(std::weak_ptr<UIAgentCommunicationDelegate> delegate) {
    communication_->setDelegate(std::move(delegate));
}

void UIAgentCommunicationLink::connect() {
    communication_->connect();
}

void UIAgentCommunicationLink::stop() {
    communication_->stop();
}

// The completion is moved on and not kept, so nothing here can run it a second time.
void UIAgentCommunicationLink::sendReverseEndpoint(Completion done) {
    communication_->sendReverseEndpoint(std::move(done));
}

void UIAgentCommunicationLink::saveSettings(const UIAgentSettings& settings, Completion done) {
    communication_->saveSettings(settings, std::move(done));
}

void UIAgentCommunicationLink::doNotShow(const std::string& path, const std::string& username,
                                         QMPolicyActionId actionId, QMEventActionType actionType,
                                         const std::string& processPath, Completion done) {
    communication_->doNotShow(path, username, actionId, actionType, processPath, std::move(done));
}

void UIAgentCommunicationLink::removeDoNotShow(const std::string& filePath, Completion done) {
    communication_->removeDoNotShow(filePath, std::move(done));
}

void UIAgentCommunicationLink::updateQuillmarkApp(const std::string& updateFilePath,
                                                  VersionCompareResult compareResult,
                                                  std::function<void(bool)> done) {
    communication_->updateQuillmarkApp(updateFilePath, compareResult, std::move(done));
}

void UIAgentCommunicationLink::restartAfterFailure() {
    communication_->restartAfterFailure();
}

void UIAgentCommunicationLink::resendEndpointAfterInterruption() {
    communication_->resendEndpointAfterInterruption();
}

}  // namespace qm::uiagent
