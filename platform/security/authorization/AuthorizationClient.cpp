/*
 * Turns questions about rights, kept grants and dialogs into messages to the authorization
 * engine's service, and its replies back into values. The public functions reach the engine
 * through callEngine under the protocol of AuthorizationEngineNames, so selectors, argument types
 * and their order must match that table. Lists travel as JSON text inside one string argument.
 * When no reply comes, the caller gets the refusing or empty result, such as
 * errAuthorizationDenied or no dialogs.
 */
#include "platform/security/authorization/AuthorizationClient.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/xpc/XPCConnection.h"
#include "platform/xpc/XPCListener.h"

namespace qm {

namespace {

using Json = nlohmann::json;

// One call to the engine; none when it cannot be reached or fails.
std::optional<XPCArguments> callEngine(const std::string& selector, std::vector<XPCValue> arguments) {
    return XPCConnection::callMachService(AuthorizationEngineNames::service,
                                          AuthorizationEngineNames::protocol(), selector,
                                          std::move(arguments));
}

Json itemsJson(const AuthorizationItemSet& items) {
    Json list = Json::array();
    for (const auto& item : items) list.push_back({{"name", item.name}, {"value", item.value}});
    return list;
}

}  // namespace

OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationItemSet& rights,
                                 const AuthorizationItemSet* environment, AuthorizationFlags flags,
                                 AuthorizationItemSet* authorizedRights) {
    // Cleared before the checks, so a caller that gets an error finds no rights left from an
    // earlier call.
    if (authorizedRights) authorizedRights->clear();
    if (authorization == nullptr) return errAuthorizationInvalidRef;
    const auto reply =
        callEngine("copyRights:environment:flags:withReply:",
                   {XPCValue(itemsJson(rights).dump()),
                    XPCValue(itemsJson(environment ? *environment : AuthorizationItemSet{}).dump()),
                    XPCValue(static_cast<std::int64_t>(flags))});
    if (!reply) return errAuthorizationDenied;
    const auto status = static_cast<OSStatus>(reply->int64(0));
    if (authorizedRights && status == errAuthorizationSuccess) {
        // With false as the last argument a parse error gives a discarded value rather than an
        // exception; is_array() is then false and the list stays empty. Only names are taken over,
        // each with an empty value.
        const auto granted = Json::parse(reply->string(1), nullptr, false);
        if (granted.is_array())
            for (const auto& item : granted)
                if (item.is_object() && item.contains("name") && item["name"].is_string())
                    authorizedRights->push_back({item["name"].get<std::string>(), {}});
    }
    return status;
}

std::optional<std::chrono::milliseconds> AuthorizationCopyKeptGrant(const std::string& right,
                                                                    const ProcessIdentity& client) {
    const auto reply = callEngine("keptGrantForRight:pid:uid:startTime:withReply:",
                                  {XPCValue(right), XPCValue(static_cast<std::int32_t>(client.pid)),
                                   XPCValue(static_cast<std::int64_t>(client.uid)),
                                   XPCValue(static_cast<std::int64_t>(client.startTime))});
    // A negative number stands for no grant; 0 passes this test and comes back as zero
    // milliseconds.
    if (!reply || reply->int64(0) < 0) return std::nullopt;
    return std::chrono::milliseconds(reply->int64(0));
}

bool AuthorizationEngineKeepsGrant(const std::string& right, const ProcessIdentity& client) {
    const auto engine = xpcServiceSocketPath(AuthorizationEngineNames::service);
    // Looks for the socket file first, so that without one no call is made that could wait for the
    // engine.
    if (!engine || ::access(engine->c_str(), F_OK) != 0) return false;
    const auto kept = AuthorizationCopyKeptGrant(right, client);
    return kept && kept->count() > 0;
}

std::vector<AuthorizationDialog> AuthorizationEngineDialogs() {
    std::vector<AuthorizationDialog> dialogs;
    const auto reply = callEngine("dialogsWithReply:", {});
    if (!reply) return dialogs;
    const auto list = Json::parse(reply->string(0), nullptr, false);
    if (!list.is_array()) return dialogs;
    for (const auto& item : list) {
        AuthorizationDialog dialog;
        // Missing keys fall back to 0, "" or an empty list, so an entry that lacks one is still
        // listed.
        dialog.id = item.value("id", std::uint64_t{0});
        dialog.servedUid = item.value("uid", 0u);
        dialog.kind = item.value("kind", "");
        dialog.controls = item.value("controls", std::vector<std::string>{});
        dialogs.push_back(std::move(dialog));
    }
    return dialogs;
}

bool AuthorizationEnginePressButton(std::uint64_t dialog, int button,
                                    const std::vector<std::string>& fields) {
    // The selector takes the button before the dialog, the reverse of this function's own
    // parameters.
    const auto reply =
        callEngine("pressButton:inDialog:fields:withReply:",
                   {XPCValue(static_cast<std::int64_t>(button)), XPCValue(static_cast<std::int64_t>(dialog)),
                    XPCValue(Json(fields).dump())});
    // True needs both a reply and the engine's own yes.
    return reply && reply->boolean(0);
}

}  // namespace qm
