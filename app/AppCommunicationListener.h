#pragma once

#include <memory>

#include "app/AppMessage.h"
#include "shared/foundation/RWLockValue.h"
#include "shared/ipc/PeerIdentityResolver.h"
#include "shared/ipc/QMXPCCommunicationListener.h"

namespace qm::app {

class AppCommunication;

// Decides who may use the application's private listener: the agent alone,
// recognised from the kernel's record of the connection, never from a
// bundle identifier, which any user can write beside their own program.
class AppCommunicationListener : public QMXPCCommunicationListener {
  public:
    AppCommunicationListener(std::shared_ptr<AppMessage> appMessage,
                             std::shared_ptr<const PeerIdentityResolver> identityResolver);

    bool shouldAccept(const std::shared_ptr<XPCConnection>& newConnection) override;
    void setCommunication(std::weak_ptr<AppCommunication> communication) {
        appCommunication_ = std::move(communication);
    }

    const std::shared_ptr<AppMessage> appMessage;

  private:
    const std::shared_ptr<const PeerIdentityResolver> identityResolver_;
    RWLockValue<std::weak_ptr<AppCommunication>> appCommunication_;
};

}  // namespace qm::app
