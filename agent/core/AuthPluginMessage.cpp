/*
 * Answers the authorization plug-in's elevation question through the Application's policy check,
 * and a second message that asks for the administrator credentials. Each message keeps a fixed
 * number of reply values, three and two, with default XPCValues in the places that have nothing to
 * carry.
 */
#include "agent/core/AuthPluginMessage.h"

namespace qm {
namespace {

// The product's own administrator account.
const char* const productAccountName = "Quillmark";

XPCValue statusCode(AuthorizationStatus status) {
    return XPCValue(static_cast<std::int64_t>(status));
}

}  // namespace

void AuthPluginMessage::invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) {
    const auto& selector = method.selector;
    const auto application = communicationDelegate_.wrappedValue().lock();

    if (selector == "isElevationAllowedWithUsername:processPath:pid:withReply:") {
        if (!application) return reply({statusCode(AuthorizationStatus::ignored), XPCValue(), XPCValue()});
        const auto status =
            application->checkPluginPolicy(arguments.string(0), arguments.string(1), arguments.int32(2));
        // Ignored ends here as well as denied, so the password is read from the Application only
        // after an allowed status.
        if (status != AuthorizationStatus::allowed)
            return reply({statusCode(status), XPCValue(), XPCValue()});
        reply({statusCode(status), productAccountName, XPCValue(application->qmAdminPassword())});
    } else if (selector == "getAdminCredentialsWithReply:") {
        if (!application) return reply({XPCValue(), XPCValue()});
        auto [user, password] = application->getAdminCredentials();
        reply({std::move(user), XPCValue(std::move(password))});
    }
}

}  // namespace qm
