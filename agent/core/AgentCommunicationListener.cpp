#include "agent/core/AgentCommunicationListener.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "shared/base/InstalledPaths.h"
#include "shared/base/Logger.h"
#include "shared/ipc/AgentMessageProtocols.h"

namespace qm {
namespace {

constexpr std::string_view sudoPath = "/usr/bin/sudo";
constexpr std::string_view healthServicePath = installed::healthService;
// Where the product installs its programs; an identifier of the product names
// one of them only there.
constexpr std::string_view installedLocation = "/Applications/Quillmark.app/";
constexpr std::string_view productIdentifierPrefix = "com.quillmark.";

// The executables of the system's security agent, in which the
// authorization plug-in runs; they may run as their own service user.
constexpr std::array<std::string_view, 3> authorizationPluginHosts = {
    "/System/Library/Frameworks/Security.framework/Versions/A/MachServices/SecurityAgent.bundle/Contents/"
    "MacOS/"
    "SecurityAgent",
    "/System/Library/Frameworks/Security.framework/Versions/A/MachServices/SecurityAgentHelper-x86_64.bundle/"
    "Contents/MacOS/SecurityAgentHelper-x86_64",
    "/System/Library/Frameworks/Security.framework/Versions/A/MachServices/SecurityAgentHelper-arm64.bundle/"
    "Contents/MacOS/SecurityAgentHelper-arm64",
};

std::optional<AgentPeerKind> kindOfIdentifier(const std::string& identifier) {
    if (identifier == "com.quillmark.app") return AgentPeerKind::app;
    if (identifier == "com.quillmark.app.UIAgent") return AgentPeerKind::uiAgent;
    if (identifier == "com.quillmark.app.baseline-scanner") return AgentPeerKind::baselineScanner;
    if (identifier == "com.quillmark.app.AuthPlugin" || identifier == "com.apple.SecurityAgent" ||
        identifier == "com.apple.SecurityAgentHelper.x86_64" ||
        identifier == "com.apple.SecurityAgentHelper.arm64")
        return AgentPeerKind::authPlugin;
    if (identifier == "com.apple.authorizationhost") return AgentPeerKind::authModule;
    return std::nullopt;
}

// The identity table as the kinds were always told apart.
std::optional<AgentPeerKind> kindByTable(const std::string& path,
                                         const std::optional<std::string>& identifier) {
    if (!identifier && path == sudoPath) return AgentPeerKind::authModule;
    if (!identifier || *identifier == "com.quillmark.app" ||
        *identifier == "com.quillmark.app.HealthService") {
        // The health service lies inside the application bundle, so its
        // identifier reads as the application's: its path decides first.
        if (path == healthServicePath) return AgentPeerKind::healthService;
        if (!identifier) return std::nullopt;
    }
    return kindOfIdentifier(*identifier);
}

const XPCInterface& protocolOf(AgentPeerKind kind) {
    switch (kind) {
        case AgentPeerKind::app:
            return AgentMessageProtocols::appV2();
        case AgentPeerKind::uiAgent:
            return AgentMessageProtocols::uiAgentV2();
        case AgentPeerKind::baselineScanner:
            return AgentMessageProtocols::baselineScanner();
        case AgentPeerKind::authPlugin:
            return AgentMessageProtocols::authPlugin();
        case AgentPeerKind::authModule:
            return AgentMessageProtocols::authModule();
        case AgentPeerKind::healthService:
            return AgentMessageProtocols::healthService();
    }
    return AgentMessageProtocols::appV2();
}

}  // namespace

AgentCommunicationListener::AgentCommunicationListener(
    std::weak_ptr<AppMessageDelegate> appMessageDelegate,
    std::weak_ptr<UIAgentMessageDelegate> uiAgentMessageDelegate,
    std::weak_ptr<BaselineScannerMessageDelegate> baselineMessageDelegate,
    std::weak_ptr<HealthServiceMessageDelegate> healthServiceDelegate,
    std::shared_ptr<const PeerIdentityResolver> identityResolver, std::shared_ptr<QMPeerRefusalLog> refusals)
    : refusals_(std::move(refusals)),
      appGate_(std::make_shared<PeerRequestGate>(AgentMessageProtocols::appV2().protocolName(), appMessage,
                                                 refusals_)),
      uiAgentGate_(std::make_shared<PeerRequestGate>(AgentMessageProtocols::uiAgentV2().protocolName(),
                                                     uiAgentMessage, refusals_)),
      healthServiceGate_(std::make_shared<PeerRequestGate>(
          AgentMessageProtocols::healthService().protocolName(), healthServiceMessage, refusals_)),
      baselineScannerGate_(std::make_shared<PeerRequestGate>(
          AgentMessageProtocols::baselineScanner().protocolName(), baselineScannerMessage, refusals_)),
      identityResolver_(std::move(identityResolver)) {
    appMessage->setAppMessageDelegate(std::move(appMessageDelegate));
    uiAgentMessage->setUIAgentMessageDelegate(std::move(uiAgentMessageDelegate));
    baselineScannerMessage->setBaselineMessageDelegate(std::move(baselineMessageDelegate));
    healthServiceMessage->setHealthServiceDelegate(std::move(healthServiceDelegate));
}

void AgentCommunicationListener::setCommunicationDelegate(
    std::weak_ptr<AgentCommunicationDelegate> delegate) {
    appMessage->setCommunicationDelegate(delegate);
    uiAgentMessage->setCommunicationDelegate(delegate);
    authPluginMessage->setCommunicationDelegate(delegate);
    authModuleMessage->setCommunicationDelegate(delegate);
    baselineScannerMessage->setCommunicationDelegate(delegate);
    for (const auto& gate : {appGate_, uiAgentGate_, healthServiceGate_, baselineScannerGate_})
        gate->setCommunicationDelegate(delegate);
}

std::optional<AgentPeerKind> AgentCommunicationListener::peerKind(const PeerIdentity& identity,
                                                                  QMPeerRefusalLog& refusals) {
    const auto logger = Logger::shared();
    if (!identity.executablePath) {
        logger->debug("Communication: Cannot get application data for PID: " + std::to_string(identity.pid));
        return std::nullopt;
    }
    const auto& path = *identity.executablePath;
    logger->debug("Communication: Got process path from LibProc: " + path +
                  ", and its bundle: " + identity.bundleRoot);
    logger->debug("Communication: XPC connection bundle id: " + identity.bundleIdentifier.value_or("nil"));

    if (!identity.executableIsRootOnly) return std::nullopt;
    const auto& identifier = identity.bundleIdentifier;
    if (identifier && identifier->starts_with(productIdentifierPrefix) &&
        !path.starts_with(installedLocation))
        return std::nullopt;

    const auto kind = kindByTable(path, identifier);
    if (kind == AgentPeerKind::authModule && identity.uid != 0) return std::nullopt;
    if (kind && identity.uid != 0 && PeerRequestRules::rootOnly(protocolOf(*kind).protocolName())) {
        // A user may run the service's file, and the process is his.
        refusals.error(identity.uid, "Communication: Refused PID " + std::to_string(identity.pid) +
                                         " (user " + std::to_string(identity.uid) + ") the protocol " +
                                         protocolOf(*kind).protocolName() +
                                         ": only root's own process may speak it");
        return std::nullopt;
    }
    if (kind == AgentPeerKind::authPlugin &&
        ((identity.uid != 0 && !identity.isPluginHostAccount) ||
         std::find(authorizationPluginHosts.begin(), authorizationPluginHosts.end(), path) ==
             authorizationPluginHosts.end()))
        return std::nullopt;
    return kind;
}

void AgentCommunicationListener::listenerDroppedPeer(const XPCPeerCredentials& peer, const std::string& why) {
    refusals_->error(peer.uid, "Communication: Dropped the connection of PID " + std::to_string(peer.pid) +
                                   " (user " + std::to_string(peer.uid) + "): " + why);
}

bool AgentCommunicationListener::shouldAccept(const std::shared_ptr<XPCConnection>& newConnection) {
    Logger::shared()->debug("Communication: New XPC connection received from " +
                            std::to_string(newConnection->processIdentifier()));
    const auto kind = peerKind(identityResolver_->resolve(*newConnection), *refusals_);
    if (!kind) return false;

    const std::shared_ptr<XPCExportedObject> object = [&]() -> std::shared_ptr<XPCExportedObject> {
        switch (*kind) {
            case AgentPeerKind::app:
                return appGate_;
            case AgentPeerKind::uiAgent:
                return uiAgentGate_;
            case AgentPeerKind::baselineScanner:
                return baselineScannerGate_;
            case AgentPeerKind::authPlugin:
                return authPluginMessage;
            case AgentPeerKind::authModule:
                return authModuleMessage;
            case AgentPeerKind::healthService:
                return healthServiceGate_;
        }
        return nullptr;
    }();
    newConnection->setExportedInterface(protocolOf(*kind));
    newConnection->setExportedObject(object);
    newConnection->activate();
    return true;
}

}  // namespace qm
