// The agent's side of the links, for the tests of the companion programs: the
// agent's own message service (AgentCommunication) with recording delegates
// behind it, driven over standard input and reporting over standard output.
//
//   qm_test_agent [--peers-as <app|uiAgent|baselineScanner|healthService|authModule|authPlugin>]
//
// With --peers-as every process that connects is taken for the installed
// program of that kind (the companions' test programs do not run from the
// installed, root-owned locations); without it peers are recognised from the
// kernel's record, as the agent does.
//
// Output, one line each:
//   ready                            the service listens
//   event <text>                     a delegate call or a link event, with its
//                                    arguments ("uiAgentConnectionEstablished",
//                                    "updateApplication /path", "stopAgent false", …)
//   reply <selector> <json array>    the peer's reply to a `send`
//   error <selector> <code>          the peer's link failed the `send`
//   down <selector>                  no link to that peer
//
// Input, one command a line:
//   send <app|uiAgent|baselineScanner|healthService> <selector> <json array>
//       calls the peer over the agent's link back to it; the arguments take
//       the method's types (a text stands for data as its bytes, null for nil)
//   answer <updateApplication|stopForUpdate|installComponents|silentUninstall|mayStopEnforcement>
//   <true|false>
//       what the agent's application answers from then on (silentUninstall:
//       whether the server allows a silent uninstall; mayStopEnforcement:
//       whether a peer asking for a device-wide change, such as a stop for an
//       uninstall, may have it)
//   answer pluginStatus <allowed|denied|ignored>
//   answer moduleStatus <allowed|denied|ignored|raw number>
//       what the agent answers the PAM module (a number stands for a raw
//       status the agent never sends, as a newer agent might)
//   answer password <text|null>
//       the authorization plug-in's answer and the product account's password
//   answer blockedFiles <json array of texts>
//       the blocked items it lists from then on, each text as its bytes
//   exit-on <event prefix>
//       ends the process, without a reply, at the first event that begins so
//   (answer and exit-on are acknowledged with "ok answer" and "ok exit-on")
//   exit
#include <unistd.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/core/AgentCommunication.h"
#include "agent/core/testing/RecordingAgentDelegates.h"
#include "agent/core/testing/XPCValueJson.h"
#include "shared/ipc/AgentMessageProtocols.h"

namespace {

using namespace qm;

std::mutex outputMutex;

void say(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::cout << line << std::endl;
}

struct PeerKind {
    std::string path;
    std::optional<std::string> identifier;
    std::string bundleRoot;
};

std::optional<PeerKind> peerKindNamed(const std::string& name) {
    const std::string app = "/Applications/Quillmark.app";
    if (name == "app") return PeerKind{app + "/Contents/MacOS/Quillmark", "com.quillmark.app", app};
    if (name == "uiAgent") {
        const std::string bundle = app + "/Contents/Resources/Quillmark UIAgent.app";
        return PeerKind{bundle + "/Contents/MacOS/Quillmark UIAgent", "com.quillmark.app.UIAgent", bundle};
    }
    if (name == "baselineScanner") {
        const std::string bundle = app + "/Contents/Resources/Quillmark Baseline Scanner.app";
        return PeerKind{bundle + "/Contents/MacOS/Quillmark Baseline Scanner",
                        "com.quillmark.app.baseline-scanner", bundle};
    }
    if (name == "healthService") {
        const std::string path = app + "/Contents/Resources/Quillmark Health Service";
        return PeerKind{path, std::nullopt, path};
    }
    if (name == "authModule") return PeerKind{"/usr/bin/sudo", std::nullopt, "/usr/bin/sudo"};
    if (name == "authPlugin") {
        const std::string bundle =
            "/System/Library/Frameworks/Security.framework/Versions/A/MachServices/SecurityAgent.bundle";
        return PeerKind{bundle + "/Contents/MacOS/SecurityAgent", "com.apple.SecurityAgent", bundle};
    }
    return std::nullopt;
}

// Takes every peer for the installed program of one kind; the pid and the
// user stay the kernel's, except that a root service's program is taken for
// root's, as installed.
class PeersAs final : public PeerIdentityResolver {
  public:
    explicit PeersAs(PeerKind kind, bool rootService) : kind_(std::move(kind)), rootService_(rootService) {}
    PeerIdentity resolve(const XPCConnection& connection) const override {
        PeerIdentity identity;
        identity.pid = connection.processIdentifier();
        identity.uid = rootService_ ? 0 : connection.effectiveUserIdentifier();
        identity.executablePath = kind_.path;
        identity.bundleRoot = kind_.bundleRoot;
        identity.bundleIdentifier = kind_.identifier;
        identity.executableIsRootOnly = true;
        return identity;
    }

  private:
    PeerKind kind_;
    bool rootService_;
};

class TestAgent {
  public:
    explicit TestAgent(std::shared_ptr<const PeerIdentityResolver> resolver)
        : service_(AgentCommunication::create(std::move(resolver))) {
        const auto report = [this](const std::string& event) {
            std::lock_guard lock(outputMutex);
            std::cout << "event " << event << std::endl;
            if (!exitOn_.empty() && event.starts_with(exitOn_)) _exit(0);
        };
        application_->setObserver(report);
        links_->setObserver(report);
        service_->setCommunicationDelegate(application_);
        service_->setConnectionDelegate(links_);
    }

    void start() {
        service_->startListening();
        say("ready");
    }

    // One command; false at "exit".
    bool run(const std::string& line) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "exit") return false;
        if (command == "exit-on") {
            std::string prefix;
            words >> prefix;
            {
                std::lock_guard lock(outputMutex);
                exitOn_ = prefix;
            }
            say("ok exit-on");
        } else if (command == "answer") {
            std::string what, value;
            words >> what;
            if (what == "blockedFiles") {
                std::getline(words, value);
                const auto list = nlohmann::json::parse(value, nullptr, false);
                const auto files = list.is_array() ? test::valueOf(list, XPCType::dataArray) : std::nullopt;
                if (!files) {
                    say("unknown " + value);
                    return true;
                }
                application_->blockedFiles = std::get<std::vector<XPCData>>(files->storage());
                say("ok answer");
                return true;
            }
            words >> value;
            const bool answer = value == "true";
            if (what == "updateApplication")
                application_->updated =
                    answer ? ApplicationUpdateOutcome::installed : ApplicationUpdateOutcome::failed;
            if (what == "stopForUpdate") application_->stoppedForUpdate = answer;
            if (what == "installComponents") application_->installed = answer;
            if (what == "silentUninstall") application_->silentUninstallAllowed = answer;
            if (what == "mayStopEnforcement") application_->enforcementMayStop = answer;
            if (what == "pluginStatus")
                application_->pluginStatus = value == "allowed"  ? AuthorizationStatus::allowed
                                             : value == "denied" ? AuthorizationStatus::denied
                                                                 : AuthorizationStatus::ignored;
            if (what == "moduleStatus") {
                if (value == "allowed" || value == "denied" || value == "ignored") {
                    application_->moduleStatus = value == "allowed"  ? AuthorizationStatus::allowed
                                                 : value == "denied" ? AuthorizationStatus::denied
                                                                     : AuthorizationStatus::ignored;
                } else {
                    std::int64_t raw = 0;
                    std::istringstream number(value);
                    if (!(number >> raw) || !number.eof()) {
                        say("unknown " + value);
                        return true;
                    }
                    application_->moduleStatus = static_cast<AuthorizationStatus>(raw);
                }
            }
            if (what == "password")
                application_->password = value == "null" ? std::nullopt : std::optional<std::string>(value);
            say("ok answer");
        } else if (command == "send") {
            std::string peer, selector, rest;
            words >> peer >> selector;
            std::getline(words, rest);
            send(peer, selector, rest);
        } else {
            say("unknown " + command);
        }
        return true;
    }

  private:
    void send(const std::string& peer, const std::string& selector, const std::string& argumentsText) {
        std::shared_ptr<QMXPCCommunication> link;
        const XPCInterface* protocol = nullptr;
        if (peer == "app") {
            link = service_->appCommunication;
            protocol = &AgentMessageProtocols::appReverse();
        } else if (peer == "uiAgent") {
            link = service_->uiAgentCommunication;
            protocol = &AgentMessageProtocols::uiAgentReverse();
        } else if (peer == "baselineScanner") {
            link = service_->baselineScannerCommunication;
            protocol = &AgentMessageProtocols::baselineScannerReverse();
        } else if (peer == "healthService") {
            link = service_->healthServiceCommunication;
            protocol = &AgentMessageProtocols::healthServiceReverse();
        }
        const XPCMethod* method = protocol ? protocol->method(selector) : nullptr;
        const auto arguments =
            nlohmann::json::parse(argumentsText.empty() ? "[]" : argumentsText, nullptr, false);
        if (!method || !arguments.is_array() || arguments.size() != method->arguments.size()) {
            say("unknown " + selector);
            return;
        }
        std::vector<XPCValue> values;
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            auto value = test::valueOf(arguments[i], method->arguments[i]);
            if (!value) {
                say("unknown " + selector);
                return;
            }
            values.push_back(std::move(*value));
        }
        const auto connection = link->xpcConnection();
        if (!connection) {
            say("down " + selector);
            return;
        }
        connection
            ->remoteObjectProxyWithErrorHandler([selector](const XPCError& error) {
                say("error " + selector + " " + std::to_string(static_cast<int>(error.code())));
            })
            .send(selector, std::move(values), [selector](const XPCArguments& reply) {
                std::string list = "[";
                for (std::size_t i = 0; i < reply.size(); ++i)
                    list += (i ? "," : "") + test::describe(reply[i]);
                say("reply " + selector + " " + list + "]");
            });
    }

    const std::shared_ptr<AgentCommunication> service_;
    const std::shared_ptr<test::RecordingCommunicationDelegate> application_ =
        std::make_shared<test::RecordingCommunicationDelegate>();
    const std::shared_ptr<test::RecordingConnectionDelegate> links_ =
        std::make_shared<test::RecordingConnectionDelegate>();
    std::string exitOn_;  // under outputMutex
};

}  // namespace

int main(int argc, char** argv) {
    std::shared_ptr<const PeerIdentityResolver> resolver = std::make_shared<ProcessPeerIdentityResolver>();
    if (argc == 3 && std::string(argv[1]) == "--peers-as") {
        const auto kind = peerKindNamed(argv[2]);
        if (!kind) {
            std::cerr << "unknown peer kind " << argv[2] << std::endl;
            return 2;
        }
        const std::string name = argv[2];
        resolver = std::make_shared<PeersAs>(*kind, name == "healthService" || name == "baselineScanner");
    } else if (argc != 1) {
        std::cerr << "usage: qm_test_agent [--peers-as <kind>]" << std::endl;
        return 2;
    }
    TestAgent agent(resolver);
    agent.start();
    std::string line;
    while (std::getline(std::cin, line))
        if (!agent.run(line)) break;
    _exit(0);
}
