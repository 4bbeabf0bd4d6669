/*
 * Passes a user name and a sudo flag to the Application's policy check and replies with its status
 * as a number, or with ignored (2) when the Application is gone.
 */
#include "agent/core/AuthModuleMessage.h"

namespace qm {

void AuthModuleMessage::invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) {
    if (method.selector != "isElevationAllowedWithUsername:isSudoProcess:withReply:") return;
    const auto application = communicationDelegate_.wrappedValue().lock();
    const auto status = application
                            ? application->checkModulePolicy(arguments.string(0), arguments.boolean(1))
                            : AuthorizationStatus::ignored;
    reply({static_cast<std::int64_t>(status)});
}

}  // namespace qm
