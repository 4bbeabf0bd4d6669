// A peer of the agent's message service for tests: it connects as whatever
// executable it was copied to (qm_agent_test_peer), or as whatever program it
// was preloaded into (qm_agent_test_peer_preload), and prints what the
// service answered.
//
//   qm_agent_test_peer probe <app|uiAgent|authModule|authPlugin|healthService|baselineScanner>
//       sends one harmless message of that protocol and prints "accepted",
//       "refused" (the service closed the connection) or "error <code>".
//   qm_agent_test_peer probe appStop
//       asks the agent to stop for an uninstall and prints "reply true",
//       "reply false", "refused" or "error <code>".
//   qm_agent_test_peer flood <protocol> <count>
//       probes as above <count> times, each on a connection of its own, one
//       after another, and prints "<outcome> <times>" for each outcome, in
//       the order first seen.
//   qm_agent_test_peer race <app|authPlugin> <executable>
//       connects, then hands the socket to a child and runs the executable
//       in its own place (with the argument "idle"); the child waits until
//       the executable runs, sends the protocol's request on the socket and
//       prints what came back.
//   qm_agent_test_peer idle
//       waits for its children to end.
//   qm_agent_test_peer pause
//       prints "paused" and runs until it is ended.
//   qm_agent_test_peer link-app
//       sends the endpoint of its own listener as the main application, prints
//       "ready" once answered, and exits as soon as the agent calls it back
//       with groupKeyRequiredWithReply:.
//   qm_agent_test_peer save-logs
//       links as the main application, prints "ready", asks the agent to save
//       the system logs and prints "asked <reply>", then prints "saved true"
//       or "saved false" as the agent calls back and exits.
//   qm_agent_test_peer link <app|uiAgent|baselineScanner|healthService> [refusing] [answering <text>]
//       prints "linking", sends the endpoint of its own listener as that
//       peer, prints "ready" once answered, answers every call of the agent
//       with plain values (false where the agent asks whether it may go on,
//       when refusing; the text where it asks for a text that may be absent,
//       when answering) and runs until it is ended.
//   qm_agent_test_peer ask <app|uiAgent|healthService|baselineScanner> <selector> <json array> ...
//       sends each request in turn on one connection, the arguments taking
//       the method's types (a text stands for data as its bytes), and prints
//       one line for each: "<selector> reply <json array>", "<selector>
//       refused" (the service closed the connection) or "<selector> error
//       <code>"; then "done".
//   qm_agent_test_peer audit
//       links as the main application, prints "ready", asks for the realtime
//       audit and prints "started", then one line per batch the agent sends:
//       "batch" followed by the user names of its records, sorted, each
//       after a space; runs until it is ended.
//   qm_agent_test_peer link-ui-agent <file>
//       links as the UI agent as above, and appends a line to <file> for every
//       call of the agent: "called <selector>", then, when the call's first
//       argument is data, a space and that data as text, and when it is a
//       text, each of its text arguments after a tab.
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/testing/AgentTestPeerModes.h"
#include "agent/core/testing/XPCValueJson.h"
#include "platform/xpc/XPCListener.h"
#include "platform/xpc/XPCWire.h"
#include "shared/ipc/AgentMessageProtocols.h"

namespace qm::test {
namespace {

// What a request that got no reply prints: "refused" when the service closed
// the connection, else the error's code.
std::string failureOf(const XPCError& error) {
    return error.code() == XPCError::Code::invalidated
               ? "refused"
               : "error " + std::to_string(static_cast<int>(error.code()));
}

std::string outcomeOf(const std::string& protocol) {
    struct Probe {
        const XPCInterface& interface;
        std::string selector;
        std::vector<XPCValue> arguments;
    };
    const auto probe = [&]() -> Probe {
        if (protocol == "app") return {AgentMessageProtocols::appV2(), "isUninstallAllowedWithReply:", {}};
        if (protocol == "appStop")
            return {AgentMessageProtocols::appV2(), "stopForUninstall:withReply:", {false}};
        if (protocol == "uiAgent")
            return {AgentMessageProtocols::uiAgentV2(), "getNotificationsRefreshTimeWithReply:", {}};
        if (protocol == "authModule")
            return {AgentMessageProtocols::authModule(),
                    "isElevationAllowedWithUsername:isSudoProcess:withReply:",
                    {"someone", true}};
        if (protocol == "authPlugin")
            return {AgentMessageProtocols::authPlugin(), "getAdminCredentialsWithReply:", {}};
        if (protocol == "baselineScanner")
            return {AgentMessageProtocols::baselineScanner(), "scanCompletedWithReply:", {}};
        return {AgentMessageProtocols::healthService(),
                "reverseEndpointWithEndpoint:withReply:",
                {XPCListener::anonymous()->endpoint()}};
    }();
    auto connection = XPCConnection::toMachService("com.quillmark.app.agent.xpc");
    connection->setRemoteObjectInterface(probe.interface);
    connection->activate();
    std::promise<std::string> outcome;
    connection
        ->remoteObjectProxyWithErrorHandler(
            [&](const XPCError& error) { outcome.set_value(failureOf(error)); })
        .send(probe.selector, probe.arguments, [&](const XPCArguments& reply) {
            if (protocol == "appStop")
                outcome.set_value(std::string("reply ") + (reply.boolean(0) ? "true" : "false"));
            else
                outcome.set_value("accepted");
        });
    return outcome.get_future().get();
}

// A value of each type the agent may ask for; true where it asks whether it
// may go on.
XPCValue plainValue(XPCType type, bool yes = true) {
    switch (type) {
        case XPCType::boolean:
            return yes;
        case XPCType::int32:
            return std::int32_t{0};
        case XPCType::int64:
            return std::int64_t{0};
        case XPCType::floatingPoint:
            return 0.0;
        case XPCType::string:
            return std::string();
        case XPCType::data:
            return XPCData();
        case XPCType::dataArray:
            return std::vector<XPCData>();
        default:
            return XPCValue();
    }
}

class PlainAnswers : public XPCExportedObject {
  public:
    // `yes`: what it answers where the agent asks whether it may go on;
    // `text`: where it asks for a text that may be absent.
    explicit PlainAnswers(bool yes = true, std::optional<std::string> text = std::nullopt)
        : yes_(yes), text_(std::move(text)) {}
    void invoke(const XPCMethod& method, const XPCArguments&, XPCReply reply) override {
        std::vector<XPCValue> values;
        for (const XPCType type : method.reply)
            values.push_back(type == XPCType::nullableString && text_ ? XPCValue(*text_)
                                                                      : plainValue(type, yes_));
        reply(values);
    }

  private:
    bool yes_;
    std::optional<std::string> text_;
};

// The agent may call back before the reply to the endpoint reaches the main
// thread; the peer still says "ready" before it quits, so the test reads the
// same output whichever comes first.
std::promise<void> readyPrinted;
std::shared_future<void> readyWasPrinted = readyPrinted.get_future().share();

class ReverseApp : public XPCExportedObject {
  public:
    void invoke(const XPCMethod& method, const XPCArguments&, XPCReply reply) override {
        reply(method.reply.empty() ? std::vector<XPCValue>{} : std::vector<XPCValue>{XPCValue()});
        if (method.selector == "groupKeyRequiredWithReply:") {
            readyWasPrinted.wait();
            _exit(0);
        }
    }
};

// Hands the agent the endpoint of a listener that `delegate` answers, over
// the agent's `protocol`, and prints "ready" once the agent took it. The
// listener and the connection stay until the process ends.
bool sendEndpoint(std::shared_ptr<XPCListenerDelegate> delegate, const XPCInterface& protocol) {
    // A listener holds its delegate weakly.
    static std::shared_ptr<XPCListenerDelegate> kept;
    static std::shared_ptr<XPCListener> listener;
    static std::shared_ptr<XPCConnection> connection;
    kept = std::move(delegate);
    listener = XPCListener::anonymous();
    listener->setDelegate(kept);
    listener->activate();
    connection = XPCConnection::toMachService("com.quillmark.app.agent.xpc");
    connection->setRemoteObjectInterface(protocol);
    connection->activate();
    std::promise<bool> answered;
    connection->remoteObjectProxyWithErrorHandler([&](const XPCError&) { answered.set_value(false); })
        .send("reverseEndpointWithEndpoint:withReply:", {listener->endpoint()},
              [&](const XPCArguments&) { answered.set_value(true); });
    if (!answered.get_future().get()) return false;
    std::cout << "ready" << std::endl;
    return true;
}

int linkApp() {
    if (!sendEndpoint(std::make_shared<XPCExportingDelegate>(AgentMessageProtocols::appReverse(),
                                                             std::make_shared<ReverseApp>()),
                      AgentMessageProtocols::appV2()))
        return 1;
    readyPrinted.set_value();
    // Runs until the agent's call back ends the process.
    pause();
    return 0;
}

int link(const std::string& kind, bool refusing, std::optional<std::string> text) {
    struct Kind {
        const XPCInterface& agent;
        const XPCInterface& reverse;
    };
    const std::optional<Kind> chosen = [&]() -> std::optional<Kind> {
        if (kind == "app") return Kind{AgentMessageProtocols::appV2(), AgentMessageProtocols::appReverse()};
        if (kind == "uiAgent")
            return Kind{AgentMessageProtocols::uiAgentV2(), AgentMessageProtocols::uiAgentReverse()};
        if (kind == "baselineScanner")
            return Kind{AgentMessageProtocols::baselineScanner(),
                        AgentMessageProtocols::baselineScannerReverse()};
        if (kind == "healthService")
            return Kind{AgentMessageProtocols::healthService(),
                        AgentMessageProtocols::healthServiceReverse()};
        return std::nullopt;
    }();
    if (!chosen) return 2;
    std::cout << "linking" << std::endl;
    if (!sendEndpoint(std::make_shared<XPCExportingDelegate>(chosen->reverse,
                                                             std::make_shared<PlainAnswers>(!refusing, text)),
                      chosen->agent))
        return 1;
    for (;;) pause();
}

// The UI agent's side, writing down every call the agent makes.
class RecordedUIAgentCalls : public PlainAnswers {
  public:
    explicit RecordedUIAgentCalls(std::string file) : file_(std::move(file)) {}
    void invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) override {
        std::string line = "called " + method.selector;
        if (!method.arguments.empty() && method.arguments[0] == XPCType::data && arguments.size() > 0) {
            const XPCData data = arguments.data(0);
            line += " " + std::string(data.begin(), data.end());
        } else if (!method.arguments.empty() && method.arguments[0] == XPCType::string) {
            for (std::size_t at = 0; at < method.arguments.size() && at < arguments.size(); ++at)
                if (method.arguments[at] == XPCType::string) line += "\t" + arguments.string(at);
        }
        {
            static std::mutex mutex;
            const std::lock_guard lock(mutex);
            std::ofstream(file_, std::ios::app) << line << "\n" << std::flush;
        }
        PlainAnswers::invoke(method, arguments, std::move(reply));
    }

  private:
    std::string file_;
};

int linkUIAgent(const std::string& file) {
    if (!sendEndpoint(std::make_shared<XPCExportingDelegate>(AgentMessageProtocols::uiAgentReverse(),
                                                             std::make_shared<RecordedUIAgentCalls>(file)),
                      AgentMessageProtocols::uiAgentV2()))
        return 1;
    for (;;) pause();
}

// Answers the agent's calls with plain values and ends the process once the
// agent tells whether the logs were saved.
class SavedLogsApp : public XPCExportedObject {
  public:
    void invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) override {
        std::vector<XPCValue> values;
        for (const XPCType type : method.reply) values.push_back(plainValue(type));
        reply(values);
        if (method.selector == "systemInfoLogsSaved:withReply:") {
            readyWasPrinted.wait();
            std::cout << "saved " << (arguments.boolean(0) ? "true" : "false") << std::endl;
            _exit(0);
        }
    }
};

int saveLogs() {
    if (!sendEndpoint(std::make_shared<XPCExportingDelegate>(AgentMessageProtocols::appReverse(),
                                                             std::make_shared<SavedLogsApp>()),
                      AgentMessageProtocols::appV2()))
        return 1;
    auto connection = XPCConnection::toMachService("com.quillmark.app.agent.xpc");
    connection->setRemoteObjectInterface(AgentMessageProtocols::appV2());
    connection->activate();
    std::promise<std::string> asked;
    connection->remoteObjectProxyWithErrorHandler([&](const XPCError&) { asked.set_value("refused"); })
        .send("saveSystemLogsWithReply:", {},
              [&](const XPCArguments& reply) { asked.set_value(reply.boolean(0) ? "true" : "false"); });
    std::cout << "asked " << asked.get_future().get() << std::endl;
    readyPrinted.set_value();
    // Runs until the agent's call back ends the process.
    for (;;) pause();
}

std::string executableOf(pid_t pid) {
    char buffer[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t size = readlink(link.c_str(), buffer, sizeof buffer);
    return size > 0 ? std::string(buffer, static_cast<std::size_t>(size)) : std::string();
}

// The child's half of the race: the request goes out on the socket its
// parent opened, once the parent runs the other executable.
std::string raceChild(int socket, pid_t parent, const std::string& protocol) {
    const std::string own = executableOf(getpid());
    for (int tries = 0; tries < 20000 && executableOf(parent) == own; ++tries) usleep(100);
    const bool plugin = protocol == "authPlugin";
    const nlohmann::json body{{"m", 1},
                              {"s", plugin ? "getAdminCredentialsWithReply:" : "stopForUninstall:withReply:"},
                              {"a", plugin ? nlohmann::json::array() : nlohmann::json::array({false})}};
    const auto bytes = xpc_wire::frameBytes(body, 0);
    if (!bytes || !xpc_wire::sendBytes(socket, *bytes, {})) return "refused";
    xpc_wire::FrameReader reader(socket);
    const auto frame = reader.next();
    if (!frame || frame->body.contains("q")) return "refused";
    if (frame->body.contains("e")) return "error " + frame->body["e"].dump();
    return "accepted";
}

int race(const std::string& protocol, const std::string& executable) {
    const auto path = xpcServiceSocketPath("com.quillmark.app.agent.xpc");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path->c_str(), path->size() + 1);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (socket < 0 || connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::cout << "no service" << std::endl;
        return 1;
    }
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        std::cout << raceChild(socket, parent, protocol) << std::endl;
        _exit(0);
    }
    // The process the agent accepts becomes the other program; the socket
    // stays open in it and in the child.
    const char* arguments[] = {executable.c_str(), "idle", nullptr};
    execv(executable.c_str(), const_cast<char* const*>(arguments));
    return 4;
}

const XPCInterface* agentProtocolNamed(const std::string& kind) {
    if (kind == "app") return &AgentMessageProtocols::appV2();
    if (kind == "uiAgent") return &AgentMessageProtocols::uiAgentV2();
    if (kind == "healthService") return &AgentMessageProtocols::healthService();
    if (kind == "baselineScanner") return &AgentMessageProtocols::baselineScanner();
    return nullptr;
}

int ask(int argc, char** argv) {
    const XPCInterface* protocol = agentProtocolNamed(argv[2]);
    if (!protocol || (argc - 3) % 2 != 0) return 2;
    auto connection = XPCConnection::toMachService("com.quillmark.app.agent.xpc");
    connection->setRemoteObjectInterface(*protocol);
    connection->activate();
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string selector = argv[i];
        const XPCMethod* method = protocol->method(selector);
        const auto json = nlohmann::json::parse(argv[i + 1], nullptr, false);
        if (!method || !json.is_array() || json.size() != method->arguments.size()) return 2;
        std::vector<XPCValue> arguments;
        for (std::size_t a = 0; a < json.size(); ++a) {
            auto value = valueOf(json[a], method->arguments[a]);
            if (!value) return 2;
            arguments.push_back(std::move(*value));
        }
        std::promise<std::string> outcome;
        connection
            ->remoteObjectProxyWithErrorHandler(
                [&](const XPCError& error) { outcome.set_value(failureOf(error)); })
            .send(selector, std::move(arguments), [&](const XPCArguments& reply) {
                std::string list = "[";
                for (std::size_t r = 0; r < reply.size(); ++r) list += (r ? "," : "") + describe(reply[r]);
                outcome.set_value("reply " + list + "]");
            });
        std::cout << selector << " " << outcome.get_future().get() << std::endl;
    }
    std::cout << "done" << std::endl;
    return 0;
}

// The main application's side of the live audit: prints the users of each
// batch and answers every other call with plain values.
class AuditApp : public PlainAnswers {
  public:
    void invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) override {
        if (method.selector == "realtimeUnifiedAuditReceived:withReply:") {
            const XPCData data = arguments.data(0);
            const auto batch = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
            std::vector<std::string> users;
            if (batch.is_array())
                for (const auto& record : batch)
                    if (record.is_object() && record.contains("username") && record["username"].is_string())
                        users.push_back(record["username"].get<std::string>());
            std::sort(users.begin(), users.end());
            std::string line = "batch";
            for (const auto& user : users) line += " " + user;
            readyWasPrinted.wait();
            static std::mutex printing;
            const std::lock_guard lock(printing);
            std::cout << line << std::endl;
        }
        PlainAnswers::invoke(method, arguments, std::move(reply));
    }
};

int audit() {
    if (!sendEndpoint(std::make_shared<XPCExportingDelegate>(AgentMessageProtocols::appReverse(),
                                                             std::make_shared<AuditApp>()),
                      AgentMessageProtocols::appV2()))
        return 1;
    readyPrinted.set_value();
    auto connection = XPCConnection::toMachService("com.quillmark.app.agent.xpc");
    connection->setRemoteObjectInterface(AgentMessageProtocols::appV2());
    connection->activate();
    std::promise<bool> started;
    connection->remoteObjectProxyWithErrorHandler([&](const XPCError&) { started.set_value(false); })
        .send("startRealtimeUnifiedAuditWithReply:", {},
              [&](const XPCArguments&) { started.set_value(true); });
    if (!started.get_future().get()) return 1;
    std::cout << "started" << std::endl;
    for (;;) pause();
}

}  // namespace

int runAgentTestPeer(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "ask" && argc > 2) return ask(argc, argv);
    if (mode == "audit") return audit();
    if (mode == "pause") {
        std::cout << "paused" << std::endl;
        for (;;) pause();
    }
    if (mode == "probe" && argc > 2) {
        std::cout << outcomeOf(argv[2]) << std::endl;
        return 0;
    }
    if (mode == "flood" && argc > 3) {
        std::vector<std::pair<std::string, int>> outcomes;
        for (int i = std::atoi(argv[3]); i > 0; --i) {
            const std::string outcome = outcomeOf(argv[2]);
            const auto found = std::find_if(outcomes.begin(), outcomes.end(),
                                            [&](const auto& seen) { return seen.first == outcome; });
            if (found == outcomes.end())
                outcomes.emplace_back(outcome, 1);
            else
                ++found->second;
        }
        for (const auto& [outcome, times] : outcomes) std::cout << outcome << " " << times << std::endl;
        return 0;
    }
    if (mode == "link-app") return linkApp();
    if (mode == "link" && argc > 2) {
        bool refusing = false;
        std::optional<std::string> text;
        for (int i = 3; i < argc; ++i) {
            if (std::string(argv[i]) == "refusing") refusing = true;
            if (std::string(argv[i]) == "answering" && i + 1 < argc) text = argv[++i];
        }
        return link(argv[2], refusing, std::move(text));
    }
    if (mode == "link-ui-agent" && argc > 2) return linkUIAgent(argv[2]);
    if (mode == "save-logs") return saveLogs();
    if (mode == "race" && argc > 3) return race(argv[2], argv[3]);
    if (mode == "idle") {
        while (wait(nullptr) > 0) {
        }
        return 0;
    }
    std::cerr
        << "usage: qm_agent_test_peer probe <protocol> | flood <protocol> <count> | ask <peer> <selector> "
           "<arguments>... | audit | "
           "link-app | save-logs | link <peer> [refusing] [answering <text>] | link-ui-agent <file> | race "
           "<protocol> <executable>"
        << std::endl;
    return 2;
}

}  // namespace qm::test
