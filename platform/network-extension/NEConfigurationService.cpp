/*
 * Keeps one stored filter configuration for the whole system and decides who may change it. A
 * client call turns a record into JSON text and sends it over XPC; the exported object parses it,
 * takes the caller's credentials from the connection and hands both to the service, whose answer
 * travels back as strings, an empty error string meaning success. Load, save and remove each hold
 * the service's one mutex while they use the store. Refusals, and what is done for users other
 * than root, are logged through a per-uid limiter that holds back counts, so these must be flushed
 * before the service goes.
 */
#include "platform/network-extension/NEConfigurationService.h"

#include <nlohmann/json.hpp>

#include "platform/dispatch/BoundedPeerLog.h"
#include "platform/identity/ConsoleUserProvider.h"
#include "platform/security/authorization/AuthorizationClient.h"
#include "platform/xpc/XPCConnection.h"
#include "platform/xpc/XPCListener.h"
#include "platform/xpc/XPCServiceDaemon.h"

namespace qm::ne {

namespace {

using Json = nlohmann::json;

// Absent optional fields are left out rather than written as null, because recordFromText takes a
// null provider configuration or description for a malformed record.
std::string recordText(const NEFilterManager::Record& record) {
    Json json{{"isEnabled", record.isEnabled}};
    if (record.providerConfiguration)
        json["providerConfiguration"] = {{"filterSockets", record.providerConfiguration->filterSockets},
                                         {"filterPackets", record.providerConfiguration->filterPackets}};
    if (record.localizedDescription) json["localizedDescription"] = *record.localizedDescription;
    return json.dump();
}

// A flag that is missing or not a boolean reads as false, so {"filterSockets": 1} yields false for
// both flags and does not reject the record.
bool flagOf(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

// Only what a record holds, each of its type; anything else is no record.
std::optional<NEFilterManager::Record> recordFromText(const std::string& text) {
    // With exceptions turned off, text that is not JSON parses to a discarded value, which fails
    // the is_object test below like any other wrong shape.
    const auto json = Json::parse(text, nullptr, false);
    if (!json.is_object() || !json.contains("isEnabled") || !json["isEnabled"].is_boolean())
        return std::nullopt;
    NEFilterManager::Record record;
    record.isEnabled = json["isEnabled"].get<bool>();
    if (const auto found = json.find("providerConfiguration"); found != json.end()) {
        if (!found->is_object()) return std::nullopt;
        record.providerConfiguration =
            NEFilterProviderConfiguration{flagOf(*found, "filterSockets"), flagOf(*found, "filterPackets")};
    }
    if (const auto found = json.find("localizedDescription"); found != json.end()) {
        if (!found->is_string()) return std::nullopt;
        record.localizedDescription = found->get<std::string>();
    }
    return record;
}

// Undoes the wire form of an error: the empty string stands for none, so an NSError sent with an
// empty description would arrive as success.
std::optional<NSError> errorOf(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return NSError{text};
}

std::optional<XPCArguments> callService(const std::string& selector, std::vector<XPCValue> arguments) {
    return XPCConnection::callMachService(ConfigurationNames::service, ConfigurationNames::protocol(),
                                          selector, std::move(arguments));
}

const NSError unreachable{"The filter configuration service could not be reached."};

std::string who(const XPCPeerCredentials& peer) {
    return "uid " + std::to_string(peer.uid) + " (pid " + std::to_string(peer.pid) + ")";
}

// Runs each request against the service it holds by reference, so the service has to outlive it.
// Replies carry strings in the order the protocol declares.
class ServiceObject final : public XPCExportedObject {
  public:
    explicit ServiceObject(ConfigurationService& service) : service_(service) {}
    void invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) override {
        const auto connection = XPCConnection::current();
        if (!connection) return;
        // The identity that permissions are judged by comes from the connection, not from the
        // message's arguments.
        const XPCPeerCredentials peer = connection->peerCredentials();
        if (method.selector == "loadConfigurationWithReply:") {
            const auto loaded = service_.load(peer);
            // The error comes first, then the record. Both empty means that nothing is stored,
            // which load() on the client side returns as a Loaded with neither.
            reply({XPCValue(loaded.error ? loaded.error->localizedDescription : std::string()),
                   XPCValue(loaded.record ? recordText(*loaded.record) : std::string())});
        } else if (method.selector == "saveConfiguration:withReply:") {
            // Text that is no record is answered here and never reaches save(), so it causes
            // neither a permission check nor a log line.
            const auto record = recordFromText(arguments.string(0));
            const auto error = record ? service_.save(peer, *record)
                                      : std::optional<NSError>(NSError{"Not a filter configuration."});
            reply({XPCValue(error ? error->localizedDescription : std::string())});
        } else if (method.selector == "removeConfigurationWithReply:") {
            const auto error = service_.remove(peer);
            reply({XPCValue(error ? error->localizedDescription : std::string())});
        }
    }

  private:
    ConfigurationService& service_;
};

}  // namespace

// The selectors and the order of types must match both the client's calls and the branches in
// ServiceObject::invoke. Each bound is 16 << 10, that is 16384.
const XPCInterface& ConfigurationNames::protocol() {
    using T = XPCType;
    static const XPCInterface interface("NEConfigurationProtocol",
                                        {
                                            {"loadConfigurationWithReply:", {}, {T::string, T::string}},
                                            {"saveConfiguration:withReply:", {T::string}, {T::string}},
                                            {"removeConfigurationWithReply:", {}, {T::string}},
                                        },
                                        XPCMessageBounds{16u << 10, 16u << 10});
    return interface;
}

ConfigurationClient::Loaded ConfigurationClient::load() {
    const auto reply = callService("loadConfigurationWithReply:", {});
    if (!reply) return {unreachable, std::nullopt};
    if (auto error = errorOf(reply->string(0))) return {std::move(error), std::nullopt};
    const std::string text = reply->string(1);
    if (text.empty()) return {};
    auto record = recordFromText(text);
    // Text that came but does not parse is reported as an error, so that the caller does not take
    // it for an empty store.
    if (!record) return {NSError{"The filter configuration service gave no configuration."}, std::nullopt};
    return {std::nullopt, std::move(record)};
}

std::optional<NSError> ConfigurationClient::save(const NEFilterManager::Record& record) {
    const auto reply = callService("saveConfiguration:withReply:", {XPCValue(recordText(record))});
    if (!reply) return unreachable;
    return errorOf(reply->string(0));
}

std::optional<NSError> ConfigurationClient::remove() {
    const auto reply = callService("removeConfigurationWithReply:", {});
    if (!reply) return unreachable;
    return errorOf(reply->string(0));
}

// Each check left empty gets the system's own; the tests pass theirs instead. The log must be
// settled before the limiter is made, since the limiter is given it.
ConfigurationService::ConfigurationService(Checks checks) : checks_(std::move(checks)) {
    if (!checks_.isConsoleUser) checks_.isConsoleUser = isConsoleUserUid;
    if (!checks_.holdsGrant)
        checks_.holdsGrant = [](const ProcessIdentity& process) {
            return AuthorizationEngineKeepsGrant(ConfigurationNames::grantRight, process);
        };
    if (!checks_.log) checks_.log = logDaemonLine;
    peerLines_ = BoundedPeerLog::make("NE configuration: ", checks_.log);
}

// The listener is invalidated first, since what it exports refers to this object. The flush then
// writes counts still held back: after 1000 refusals to one uid within a window, 20 lines are out
// and the last one says 980 more.
ConfigurationService::~ConfigurationService() {
    if (listener_) listener_->invalidate();
    peerLines_->flushAll();
}

void ConfigurationService::flushPeerLines() {
    peerLines_->flushAll();
}

void ConfigurationService::logDone(const XPCPeerCredentials& peer, const std::string& line) {
    // Root's changes are written as they come; a user's are his to hold to
    // his share.
    if (peer.uid == 0)
        checks_.log(line);
    else
        peerLines_->log(peer.uid, line, PeerLogLimiter::Kind::line);
}

bool ConfigurationService::holdsGrant(const XPCPeerCredentials& peer) const {
    // A grant belongs to the process that earned it; a peer whose start time
    // was not read could be whoever took an earner's pid.
    const ProcessIdentity process = peer.process();
    return process.known() && checks_.holdsGrant(process);
}

// Returns the reason for a refusal, or nullopt when the peer may go on. Being the console user is
// not enough here, unlike for other changes in save().
std::optional<std::string> ConfigurationService::refusalToTurnOff(const XPCPeerCredentials& peer) const {
    if (peer.uid == 0 || holdsGrant(peer)) return std::nullopt;
    return std::string("only root, or a process the authorization engine keeps the \"") +
           ConfigurationNames::grantRight + "\" grant for, may turn the content filter off";
}

// The peer is not looked at: whoever reaches the service may read the configuration.
ConfigurationClient::Loaded ConfigurationService::load(const XPCPeerCredentials&) {
    std::lock_guard lock(mutex_);
    auto stored = NEFilterManager::readStoredRecord();
    // Answered as no configuration, it would be saved over as if none were there.
    if (stored.unreadable) return {NSError{"The stored filter configuration cannot be read."}, std::nullopt};
    return {std::nullopt, std::move(stored.record)};
}

std::optional<NSError> ConfigurationService::save(const XPCPeerCredentials& peer,
                                                  const NEFilterManager::Record& record) {
    // Held from the read to the write, so the stored state that the permission was judged by is
    // still the one being replaced.
    std::lock_guard lock(mutex_);
    const auto stored = NEFilterManager::readStoredRecord();
    // A record that cannot be read may be an enabled one: only whoever may
    // turn the filter off saves a disabled one over it.
    const bool storedEnabled = stored.unreadable || (stored.record && stored.record->isEnabled);
    std::optional<std::string> refusal;
    // Only going from enabled to disabled needs the stricter right. With uid 4242 at the console,
    // saving an enabled record is allowed, and so is a disabled one over a disabled or absent one,
    // but a disabled one over an enabled one needs the grant.
    if (!record.isEnabled && storedEnabled) {
        refusal = refusalToTurnOff(peer);
    } else if (peer.uid != 0 && !checks_.isConsoleUser(peer.uid) && !holdsGrant(peer)) {
        refusal = "only root, the console user or a process the authorization engine keeps the \"" +
                  std::string(ConfigurationNames::grantRight) + "\" grant for may change the content filter";
    }
    if (refusal) {
        // Logged without a kind, unlike logDone: the limiter's summary then speaks of "more
        // refusals" instead of "more lines".
        peerLines_->log(peer.uid, "NE configuration: Refused the save of " + who(peer) + ": " + *refusal);
        return NSError{"Not permitted: " + *refusal + "."};
    }
    // The configuration saved again as it is changes nothing: nothing to
    // write or say.
    if (!stored.unreadable && stored.record == record) return std::nullopt;
    if (auto error = NEFilterManager::writeStoredRecord(record)) {
        logDone(peer, "NE configuration: Did not save for " + who(peer) + ": " + error->localizedDescription);
        return error;
    }
    logDone(peer, "NE configuration: Saved for " + who(peer) + ", the filter " +
                      (record.isEnabled ? "enabled" : "disabled"));
    return std::nullopt;
}

std::optional<NSError> ConfigurationService::remove(const XPCPeerCredentials& peer) {
    std::lock_guard lock(mutex_);
    // Permission is judged before the store is read, so a peer without the right is refused even
    // when nothing is stored.
    if (const auto refusal = refusalToTurnOff(peer)) {
        peerLines_->log(peer.uid, "NE configuration: Refused the removal of " + who(peer) + ": " + *refusal);
        return NSError{"Not permitted: " + *refusal + "."};
    }
    // An unreadable record does not count as nothing saved; it goes on to the removal, which lets
    // a permitted peer clear it.
    if (const auto stored = NEFilterManager::readStoredRecord(); !stored.unreadable && !stored.record)
        return std::nullopt;  // nothing saved: nothing to remove or say
    if (auto error = NEFilterManager::removeStoredRecord()) return error;
    logDone(peer, "NE configuration: Removed for " + who(peer));
    return std::nullopt;
}

// A second call does nothing. The delegate is set before the listener is activated, so that the
// first connection already finds it.
void ConfigurationService::listen() {
    if (listener_) return;
    delegate_ = std::make_shared<XPCExportingDelegate>(ConfigurationNames::protocol(),
                                                       std::make_shared<ServiceObject>(*this));
    listener_ = XPCListener::machService(ConfigurationNames::service, XPCServiceUsers::everyLocalUser);
    listener_->setDelegate(delegate_);
    listener_->activate();
}

int configurationServiceMain() {
    return runServiceDaemon("qm-ne-configuration", "the system's filter configuration", [] {
        auto service = std::make_shared<ConfigurationService>();
        service->listen();
        // The returned callback shares ownership of the service, which keeps it and its listener
        // alive for as long as the callback is kept.
        return [service] { service->flushPeerLines(); };
    });
}

}  // namespace qm::ne
