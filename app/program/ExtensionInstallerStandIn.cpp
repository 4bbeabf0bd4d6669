/*
 * Marks the extension installed at once, then starts the delegate's communication from a
 * background queue if the delegate still exists.
 */
#include "app/program/ExtensionInstallerStandIn.h"

#include "platform/dispatch/DispatchQueue.h"

namespace qm::app {

void ExtensionInstallerStandIn::install() {
    installed_ = true;
    DispatchQueue::global(QualityOfService::background).async([delegate = delegate_] {
        if (const auto self = delegate.lock()) self->startCommunication();
    });
}

}  // namespace qm::app
