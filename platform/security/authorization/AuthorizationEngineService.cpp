/*
 * Puts an AuthorizationEngine behind a mach service so that local processes can reach it by
 * message. Each call takes its caller from the current connection rather than from the message,
 * decodes the arguments, asks the engine and replies with numbers, flags or JSON text. One
 * exported object holds the one engine, so kept grants and open dialogs are common to all clients.
 * The main function wires these together, activates the listener and then parks its thread.
 */
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/root/SystemPath.h"
#include "platform/security/authorization/AuthorizationEngine.h"
#include "platform/xpc/XPCConnection.h"
#include "platform/xpc/XPCListener.h"

namespace qm {

namespace {

using Json = nlohmann::json;

// The connection's process as the engine knows it: the kernel's pid and
// user, and its executable as the system names it.
AuthorizationClient clientOf(const XPCConnection& connection) {
    AuthorizationClient client;
    client.pid = connection.processIdentifier();
    client.uid = connection.effectiveUserIdentifier();
    // The start time tells this process from a later one that is given the same pid.
    client.startTime = connection.peerCredentials().startTime;
    if (const auto& executable = connection.peerExecutable()) {
        // Normalizing keeps a trailing slash, so "/tmp/r/" is trimmed to "/tmp/r" below; a lone
        // "/" is left as it is.
        std::string root = std::filesystem::path(systemRoot()).lexically_normal().string();
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        const auto& path = executable->path;
        // With the root "/tmp/r", "/tmp/r/bin/sh" becomes "/bin/sh". "/tmp/rx/sh" shares the
        // prefix but has no slash right after it, so the path stays empty, which means unknown.
        if (root == "/")
            client.path = path;
        else if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                 path[root.size()] == '/')
            client.path = path.substr(root.size());
    }
    return client;
}

AuthorizationItemSet itemsOf(const std::string& text) {
    AuthorizationItemSet items;
    const auto json = Json::parse(text, nullptr, false);
    // Parsing with exceptions off turns malformed text into a discarded value, which is no array,
    // so bad input gives an empty set instead of throwing.
    if (!json.is_array()) return items;
    // An entry without a string name is dropped, and a value that is absent or not a string
    // becomes empty: [{"name":"a","value":5},{"value":"b"}] gives just "a" with an empty value.
    for (const auto& item : json)
        if (item.is_object() && item.contains("name") && item["name"].is_string())
            items.push_back(
                {item["name"].get<std::string>(), item.contains("value") && item["value"].is_string()
                                                      ? item["value"].get<std::string>()
                                                      : std::string()});
    return items;
}

class EngineObject final : public XPCExportedObject {
  public:
    explicit EngineObject(std::shared_ptr<AuthorizationEngine> engine) : engine_(std::move(engine)) {}
    void invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) override {
        const auto connection = XPCConnection::current();
        // Without a connection there is no identity to judge a right by, so the engine is not
        // asked.
        if (!connection) return;
        const AuthorizationClient caller = clientOf(*connection);
        if (method.selector == "copyRights:environment:flags:withReply:") {
            AuthorizationItemSet granted;
            const OSStatus status =
                engine_->copyRights(caller, itemsOf(arguments.string(0)), itemsOf(arguments.string(1)),
                                    static_cast<AuthorizationFlags>(arguments.int64(2)), &granted);
            Json list = Json::array();
            // Just the names go back to the client; the values of granted items are not sent.
            for (const auto& item : granted) list.push_back({{"name", item.name}});
            reply({XPCValue(static_cast<std::int64_t>(status)), XPCValue(list.dump())});
        } else if (method.selector == "keptGrantForRight:pid:uid:startTime:withReply:") {
            // This is the process asked about, as the message describes it. The caller is still
            // the connection's process, and the engine decides by it whether to answer.
            const ProcessIdentity client{arguments.int32(1), static_cast<uid_t>(arguments.int64(2)),
                                         static_cast<std::uint64_t>(arguments.int64(3))};
            const auto kept = engine_->keptGrant(caller, arguments.string(0), client);
            // The count is in milliseconds, and -1 stands for no grant, which keeps it apart from
            // a grant with 0 left.
            reply({XPCValue(static_cast<std::int64_t>(kept ? kept->count() : -1))});
        } else if (method.selector == "dialogsWithReply:") {
            Json list = Json::array();
            for (const auto& dialog : engine_->dialogs(caller))
                list.push_back({{"id", dialog.id},
                                {"uid", dialog.servedUid},
                                {"kind", dialog.kind},
                                {"controls", dialog.controls}});
            reply({XPCValue(list.dump())});
        } else if (method.selector == "pressButton:inDialog:fields:withReply:") {
            std::vector<std::string> fields;
            const auto json = Json::parse(arguments.string(2), nullptr, false);
            if (json.is_array())
                for (const auto& field : json)
                    if (field.is_string()) fields.push_back(field.get<std::string>());
            // The message carries the button first and the dialog second, while the engine takes
            // them the other way round.
            reply({XPCValue(engine_->pressButton(caller, static_cast<std::uint64_t>(arguments.int64(1)),
                                                 static_cast<int>(arguments.int64(0)), fields))});
        }
    }

  private:
    std::shared_ptr<AuthorizationEngine> engine_;
};

}  // namespace

// Writing to a client that has gone would raise SIGPIPE and end the daemon; with the signal
// ignored, the write fails with an error instead.
int authorizationEngineMain() {
    ::signal(SIGPIPE, SIG_IGN);
    auto engine = std::make_shared<AuthorizationEngine>(AuthorizationEngine::Options{});
    auto delegate = std::make_shared<XPCExportingDelegate>(AuthorizationEngineNames::protocol(),
                                                           std::make_shared<EngineObject>(engine));
    // Every local user may connect, so what a caller is allowed is settled in the engine, not at
    // the listener.
    auto listener =
        XPCListener::machService(AuthorizationEngineNames::service, XPCServiceUsers::everyLocalUser);
    // The delegate is set before activation so that the first connection already finds the
    // exported object.
    listener->setDelegate(delegate);
    listener->activate();
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    // The predicate is never true, so a spurious wakeup goes back to waiting, and the listener and
    // engine held by this frame stay alive.
    never.wait(lock, [] { return false; });
    return 0;
}

}  // namespace qm
