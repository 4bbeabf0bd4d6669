/*
 * Checks the agent's message objects through real XPC connections, comparing both the reply a peer
 * receives and the calls that reach the application. Exported puts a message object behind an
 * anonymous listener and turns each reply into text, so the expectations can be plain tables.
 * RecordingCommunicationDelegate stands in for the application and keeps an ordered list of its
 * calls. Most tables run through runCases, with and without that delegate; others vary the
 * recorder's answers or put a PeerRequestGate in front of the message. Since both ends live in the
 * test process, the peer's PID and user are the test's own.
 */
#include "shared/ipc/AgentMessageProtocols.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <set>
#include <sstream>

#include "agent/core/AppMessage.h"
#include "agent/core/AuthModuleMessage.h"
#include "agent/core/AuthPluginMessage.h"
#include "agent/core/BaselineScannerMessage.h"
#include "agent/core/HealthServiceMessage.h"
#include "agent/core/PeerRequestGate.h"
#include "agent/core/PeerRequestRules.h"
#include "agent/core/UIAgentMessage.h"
#include "agent/core/testing/RecordingAgentDelegates.h"
#include "platform/xpc/XPCListener.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// A reply as text, so a table can say what it expects.
std::string describe(const XPCArguments& values) {
    // Values are joined by commas and an empty reply becomes an empty string. For example, the
    // number 0, the string Quillmark and a missing value read 0,\"Quillmark\",nil.
    std::ostringstream text;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) text << ",";
        std::visit(
            [&](const auto& held) {
                using T = std::decay_t<decltype(held)>;
                // Types with a form of their own are picked out first; the last branch streams
                // what is left, such as integers and doubles. Without the bool branch, true would
                // print as 1 and could not be told from a number.
                if constexpr (std::is_same_v<T, std::monostate>)
                    text << "nil";
                else if constexpr (std::is_same_v<T, bool>)
                    text << (held ? "true" : "false");
                else if constexpr (std::is_same_v<T, std::string>)
                    text << '"' << held << '"';
                else if constexpr (std::is_same_v<T, XPCData>)
                    text << "data(" << std::string(held.begin(), held.end()) << ")";
                else if constexpr (std::is_same_v<T, std::vector<XPCData>>) {
                    // Every item is followed by a semicolon, so items a and b give [a;b;], while
                    // an empty list gives [] and stays distinct from a list with one empty item,
                    // [;].
                    text << "[";
                    for (const auto& item : held) text << std::string(item.begin(), item.end()) << ";";
                    text << "]";
                } else if constexpr (std::is_same_v<T, XPCListenerEndpoint>)
                    text << "endpoint";
                else
                    text << held;
            },
            values[i].storage());
    }
    return text.str();
}

// One exported object over a real connection, as a peer would reach it.
class Exported {
  public:
    // The same interface describes both ends: the exporter serves the object by it and the
    // connection sends by it. The connection needs it set before the first call.
    Exported(const XPCInterface& interface, std::shared_ptr<XPCExportedObject> object)
        : exporter_(std::make_shared<XPCExportingDelegate>(interface, std::move(object))) {
        // Set before the listener is activated, so no connection can arrive while there is no
        // delegate to take it.
        listener_->setDelegate(exporter_);
        listener_->activate();
        connection_->setRemoteObjectInterface(interface);
        connection_->activate();
    }
    // The client side is closed first and the listener after it, so neither outlives the test case
    // that made them.
    ~Exported() {
        connection_->invalidate();
        listener_->invalidate();
    }
    // The reply as text, or "error <code>"; every message answered once.
    std::string call(const std::string& selector, std::vector<XPCValue> arguments = {}) {
        // Shared by both handlers and kept alive by them, so an answer that comes after the
        // timeout still has a valid promise to set. Setting a promise twice throws, so a call
        // relies on exactly one of the two handlers running.
        auto answer = std::make_shared<std::promise<std::string>>();
        auto future = answer->get_future();
        connection_
            ->remoteObjectProxyWithErrorHandler([answer](const XPCError& error) {
                answer->set_value("error " + std::to_string(static_cast<int>(error.code())));
            })
            .send(selector, std::move(arguments),
                  [answer](const XPCArguments& reply) { answer->set_value(describe(reply)); });
        // Bounds the wait so that a lost reply fails the test instead of hanging it; the text
        // returned matches none of the expected replies.
        if (future.wait_for(20s) != std::future_status::ready) return "no answer";
        return future.get();
    }

  private:
    // Has to stay declared before connection_, whose initializer asks this listener for its
    // endpoint; members are initialized in declaration order.
    std::shared_ptr<XPCListener> listener_ = XPCListener::anonymous();
    std::shared_ptr<XPCExportingDelegate> exporter_;
    std::shared_ptr<XPCConnection> connection_ = XPCConnection::toEndpoint(listener_->endpoint());
};

// One request with what it should cause. The two replies are kept apart because a request must be
// answered even when no application is attached, often with a different value:
// installComponentsWithReply: gives true with one and false without.
struct Case {
    std::string selector;
    std::vector<XPCValue> arguments;
    std::string reply;  // with the Application
    // The calls expected on the recorder, in order, with their arguments written out; empty when
    // the request is answered without a recorded call.
    std::vector<std::string> applicationDid;
    std::string replyWithoutDelegate;
};

// Runs each case with a recording Application and then with none.
template <class Message>
void runCases(const XPCInterface& interface, const std::vector<Case>& cases) {
    // Each pass builds a fresh recorder, message and connection, so nothing carries over from the
    // pass with a delegate to the one without.
    for (const bool withDelegate : {true, false}) {
        auto application = std::make_shared<test::RecordingCommunicationDelegate>();
        auto message = std::make_shared<Message>();
        if (withDelegate) message->setCommunicationDelegate(application);
        Exported exported(interface, message);
        for (const auto& c : cases) {
            // Cases in a pass share one recorder whose list keeps growing, so its length is noted
            // before the call and only the later entries are compared. After a first case with one
            // call, the second case's calls start at index 1.
            const auto before = application->events().size();
            EXPECT_EQ(exported.call(c.selector, c.arguments), withDelegate ? c.reply : c.replyWithoutDelegate)
                << c.selector << (withDelegate ? "" : " without delegate");
            const auto events = application->events();
            const std::vector<std::string> did(events.begin() + static_cast<long>(before), events.end());
            // In the pass without a delegate the recorder was not attached, so the list has to
            // stay empty whatever the case expects.
            EXPECT_EQ(did, withDelegate ? c.applicationDid : std::vector<std::string>{}) << c.selector;
        }
    }
}

// The table pins differences that are easy to lose. stopForUninstall stops the scan and the agent
// for either flag, and true adds cleanUpForUninstall. Without a delegate it still answers true,
// whereas stopForUpdate answers false.
TEST(AgentMessageProtocols, MainApplicationRequests) {
    auto logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger(logger);
    runCases<AppMessage>(
        AgentMessageProtocols::appV2(),
        {
            {"stopBaselineScanWithReply:", {}, "", {"stopBaselineScan"}, ""},
            {"saveSettingsWithSettings:withReply:", {XPCData{'s'}}, "", {"saveApplicationSettings s"}, ""},
            {"loadSettingsWithReply:", {}, "data({})", {}, "data()"},
            {"installComponentsWithReply:", {}, "true", {}, "false"},
            {"saveSystemLogsWithReply:", {}, "true", {}, "false"},
            {"setComputerInfoWithComputerId:authKey:withReply:",
             {"C1", "K1"},
             "",
             {"setComputerRegisterInfo C1 K1", "startMonitoring"},
             ""},
            {"isUninstallAllowedWithReply:", {}, "true,true", {}, "false,false"},
            {"prepareUninstallProcessWithEnableElevationForSilentUninstall:withReply:",
             {true},
             "",
             {"prepareUninstallProcess true"},
             ""},
            {"stopForUninstall:withReply:", {false}, "true", {"stopBaselineScan", "stopAgent false"}, "true"},
            {"stopForUninstall:withReply:",
             {true},
             "true",
             {"stopBaselineScan", "stopAgent false", "cleanUpForUninstall"},
             "true"},
            {"uninstallFailedWithReply:", {}, "", {"uninstallFailed " + std::to_string(getpid())}, ""},
            {"resetBlockedItemsHistoryWithReply:", {}, "", {"resetBlockedItemsHistory"}, ""},
            {"rapidCheckinWithReply:", {}, "", {"rapidCheckin"}, ""},
            {"blockedFilesListWithReply:", {}, "[a;b;]", {}, "[]"},
            // The asker is the process the kernel recorded, whatever pid it sends.
            {"stopForUpdateWithAppPid:withReply:",
             {std::int32_t{321}},
             "true",
             {"stopForUpdate " + std::to_string(getpid())},
             "false"},
            {"startRealtimeUnifiedAuditWithReply:", {}, "", {"startRealtimeUnifiedAudit"}, ""},
            {"stopRealtimeUnifiedAuditWithReply:", {}, "", {"stopRealtimeUnifiedAudit"}, ""},
            // No message service behind the object: the peer still gets its reply.
            {"reverseEndpointWithEndpoint:withReply:", {XPCListener::anonymous()->endpoint()}, "", {}, ""},
            {"showRequestAccessWindowWithBlockedData:withReply:", {XPCData{'d'}}, "", {}, ""},
        });
    // The authorization key is never written, only whether one came.
    const auto debug = logger->messages("debug");
    // The request appears once in the table and the table runs twice, so the line is expected
    // twice: it is written whether or not a delegate is attached.
    EXPECT_EQ(std::count(debug.begin(), debug.end(),
                         "Agent: Computer info received computerId: C1, authKey: present"),
              2);
    for (const auto& line : debug) EXPECT_EQ(line.find("K1"), std::string::npos) << line;
    // The whole list is compared, so this one line, from the pass without a delegate, must be the
    // only error; the other requests may not log one.
    EXPECT_EQ(logger->messages("error"),
              (std::vector<std::string>{"Agent: Stop for update failed. Communication delegate is nil"}));
}

// With the recorder's default answers, the first form of the update is followed by stopAgent and
// the V2 form is not. The refresh time comes from the recorder as 12.5 and falls back to 30 when
// there is no delegate. The username sent is u, yet the recorded entry carries the test's
// effective user id.
TEST(AgentMessageProtocols, UIAgentRequests) {
    runCases<UIAgentMessage>(
        AgentMessageProtocols::uiAgentV2(),
        {
            {"saveSettingsWithSettings:withReply:", {XPCData{'u'}}, "", {"saveUIAgentSettings u"}, ""},
            {"updateQuillmarkAppWithUpdateFilePath:withReply:",
             {"/tmp/new.app"},
             "true",
             {"updateApplication /tmp/new.app", "stopAgent false"},
             "false"},
            {"updateQuillmarkAppV2WithUpdateFilePath:withReply:",
             {"/tmp/new.app"},
             "true",
             {"updateApplication /tmp/new.app"},
             "false"},
            {"getNotificationsRefreshTimeWithReply:", {}, "12.5", {}, "30"},
            // The entry is the asking user's, whatever name it sends.
            {"doNotShowFileWithPath:username:actionId:actionType:processPath:withReply:",
             {"/f", "u", std::int64_t{2}, std::int64_t{5}, "/p"},
             "",
             {"addDoNotShow /f " + std::to_string(geteuid()) + " 2 5 /p"},
             ""},
            {"removeDoNotShowForFileWithFilePath:withReply:",
             {"/f"},
             "",
             {"removeDoNotShow /f " + std::to_string(geteuid())},
             ""},
            {"reverseEndpointWithEndpoint:withReply:", {XPCListener::anonymous()->endpoint()}, "", {}, ""},
        });
}

// The first form used to stop the agent whatever became of the update: a
// user's UI agent handing over a path that does not exist stopped
// enforcement for good. The installed version again, which any user may hand
// over, stopped it for good too, and so did a standard user's update: his
// first form is the second, and only root's or an administrator's stops the
// agent once another version is in place.
TEST(AgentMessageProtocols,
     AFirstFormUpdateThatFailsLeavesTheAgentRunningAndOnlyRootOrAnAdministratorsStopsIt) {
    using O = ApplicationUpdateOutcome;
    struct Case {
        O updated;
        bool rootOrAdministrator;
        std::string reply;
        std::vector<std::string> applicationDid;
    };
    // Crosses the three outcomes with both kinds of user. The reply depends on the outcome alone,
    // false only for failed, while stopAgent appears only in the last row, where a new version was
    // installed for root or an administrator.
    const Case cases[] = {
        {O::failed, false, "false", {"updateApplication /nowhere/Quillmark.app"}},
        {O::failed, true, "false", {"updateApplication /nowhere/Quillmark.app"}},
        {O::reinstalled, false, "true", {"updateApplication /nowhere/Quillmark.app"}},
        {O::reinstalled, true, "true", {"updateApplication /nowhere/Quillmark.app"}},
        {O::installed, false, "true", {"updateApplication /nowhere/Quillmark.app"}},
        {O::installed, true, "true", {"updateApplication /nowhere/Quillmark.app", "stopAgent false"}},
    };
    for (const auto& c : cases) {
        auto application = std::make_shared<test::RecordingCommunicationDelegate>();
        // The recorder answers with the outcome set here, so the path is only text to be passed on
        // and nothing has to exist there.
        application->updated = c.updated;
        application->rootOrAdministrator = c.rootOrAdministrator;
        auto message = std::make_shared<UIAgentMessage>();
        message->setCommunicationDelegate(application);
        Exported exported(AgentMessageProtocols::uiAgentV2(), message);
        EXPECT_EQ(
            exported.call("updateQuillmarkAppWithUpdateFilePath:withReply:", {"/nowhere/Quillmark.app"}),
            c.reply);
        // The exact list is compared, so an unwanted stopAgent fails the row just as a missing one
        // does.
        EXPECT_EQ(application->events(), c.applicationDid)
            << static_cast<int>(c.updated) << c.rootOrAdministrator;
    }
}

// The one list of who may ask what: every request of the four protocols the
// agent serves its companions has exactly one rule, and no rule names a
// request the protocol lacks.
TEST(AgentMessageProtocols, EveryRequestOfTheCompanionsProtocolsHasOneRule) {
    // The authorization plugin's and module's protocols are not in this list; the loop covers the
    // four companions only.
    for (const XPCInterface* protocol :
         {&AgentMessageProtocols::appV2(), &AgentMessageProtocols::uiAgentV2(),
          &AgentMessageProtocols::healthService(), &AgentMessageProtocols::baselineScanner()}) {
        const auto& name = protocol->protocolName();
        const auto rules = PeerRequestRules::forProtocol(name);
        // First direction: each method the protocol declares must find a rule. A method added
        // without one fails here with its selector in the message.
        for (const auto& method : protocol->methods())
            EXPECT_NE(PeerRequestRules::find(name, method.selector), nullptr)
                << name << " " << method.selector;
        // Second direction: each rule must name a declared method, and insert() returns false for
        // a selector seen before, which exposes duplicates.
        std::set<std::string_view> seen;
        for (const auto& rule : rules) {
            EXPECT_NE(protocol->method(rule.selector), nullptr) << name << " " << rule.selector;
            EXPECT_TRUE(seen.insert(rule.selector).second) << name << " " << rule.selector;
        }
        // Counts are compared as well, so a protocol with five methods has to have exactly five
        // rules.
        EXPECT_EQ(rules.size(), protocol->methods().size()) << name;
    }
    // Also pins which protocols are for root alone: the health service's and the scanner's are,
    // while those that ordinary users' processes speak are not.
    EXPECT_TRUE(PeerRequestRules::rootOnly(AgentMessageProtocols::healthService().protocolName()));
    EXPECT_TRUE(PeerRequestRules::rootOnly(AgentMessageProtocols::baselineScanner().protocolName()));
    EXPECT_FALSE(PeerRequestRules::rootOnly(AgentMessageProtocols::appV2().protocolName()));
    EXPECT_FALSE(PeerRequestRules::rootOnly(AgentMessageProtocols::uiAgentV2().protocolName()));
    EXPECT_FALSE(PeerRequestRules::rootOnly(AgentMessageProtocols::authPlugin().protocolName()));
}

// Behind the gate, a device-wide change or read the Application refuses never
// reaches it: the peer gets the protocol's refusal and the log one line with
// who asked what and why. The user's own business, reads with a share of
// their own and verified updates pass.
TEST(AgentMessageProtocols, ARefusedRequestGetsItsProtocolsRefusalAndOneLineWithoutReachingTheApplication) {
    auto logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger(logger);
    auto application = std::make_shared<test::RecordingCommunicationDelegate>();
    // With both answers set to false the recorder describes a peer without rights over the device,
    // which makes the gate turn down the device-wide requests below.
    application->enforcementMayStop = false;
    application->rootOrAdministrator = false;
    // Exports the gate in place of the message, so a request has to pass the gate before the
    // message sees it. Gate and message share one recorder: it answers the gate's questions about
    // rights and records the requests that get through.
    const auto gated = [&](const XPCInterface& protocol, std::shared_ptr<XPCExportedObject> message) {
        auto gate = std::make_shared<PeerRequestGate>(protocol.protocolName(), std::move(message));
        gate->setCommunicationDelegate(application);
        return std::make_unique<Exported>(protocol, gate);
    };
    auto appMessage = std::make_shared<AppMessage>();
    appMessage->setCommunicationDelegate(application);
    auto uiAgentMessage = std::make_shared<UIAgentMessage>();
    uiAgentMessage->setCommunicationDelegate(application);
    const auto app = gated(AgentMessageProtocols::appV2(), appMessage);
    const auto uiAgent = gated(AgentMessageProtocols::uiAgentV2(), uiAgentMessage);

    // The refused flag is needed because the reply alone may not tell: stopBaselineScan is refused
    // and resetBlockedItemsHistory is allowed, yet both answer with an empty reply. The peer is
    // held by reference, so the exported objects have to outlive the table.
    struct Case {
        Exported& peer;
        std::string selector;
        std::vector<XPCValue> arguments;
        std::string reply;
        bool refused;
        std::vector<std::string> applicationDid;
    };
    // A refusal keeps the shape of the protocol's reply: empty where there is no value, false
    // where there is a boolean. stopForUninstall shows that the gate answers by itself, since it
    // gives false here, while the message answers true even without a delegate.
    const std::vector<Case> cases{
        {*app, "stopBaselineScanWithReply:", {}, "", true, {}},
        {*app, "setComputerInfoWithComputerId:authKey:withReply:", {"C1", "K1"}, "", true, {}},
        {*app,
         "prepareUninstallProcessWithEnableElevationForSilentUninstall:withReply:",
         {true},
         "",
         true,
         {}},
        {*app, "stopForUninstall:withReply:", {true}, "false", true, {}},
        // The handler resets whatever share of the history the peer has.
        {*app, "resetBlockedItemsHistoryWithReply:", {}, "", false, {"resetBlockedItemsHistory"}},
        {*app, "stopForUpdateWithAppPid:withReply:", {std::int32_t{1}}, "false", true, {}},
        {*app, "saveSystemLogsWithReply:", {}, "false", true, {}},
        {*app, "blockedFilesListWithReply:", {}, "[a;b;]", false, {}},
        {*app, "startRealtimeUnifiedAuditWithReply:", {}, "", false, {"startRealtimeUnifiedAudit"}},
        {*app, "rapidCheckinWithReply:", {}, "", false, {"rapidCheckin"}},
        {*app, "installComponentsWithReply:", {}, "true", false, {}},
        {*uiAgent,
         "updateQuillmarkAppV2WithUpdateFilePath:withReply:",
         {"/tmp/new.app"},
         "true",
         false,
         {"updateApplication /tmp/new.app"}},
        {*uiAgent,
         "saveSettingsWithSettings:withReply:",
         {XPCData{'u'}},
         "",
         false,
         {"saveUIAgentSettings u"}},
    };
    // Collects the expected log lines in table order, six for the thirteen cases.
    std::vector<std::string> refusals;
    for (const auto& c : cases) {
        const auto before = application->events().size();
        EXPECT_EQ(c.peer.call(c.selector, c.arguments), c.reply) << c.selector;
        const auto events = application->events();
        EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<long>(before), events.end()),
                  c.applicationDid)
            << c.selector;
        // The PID and user are those of the connection, not of the arguments: stopForUpdate sends
        // 1 as its PID, and the line still has to name the test process.
        if (c.refused)
            refusals.push_back("Agent: Refused " + c.selector + " from PID " + std::to_string(getpid()) +
                               " (user " + std::to_string(geteuid()) + "): not allowed");
    }
    // Comparing the full list after the loop also proves that the allowed requests logged no
    // error.
    EXPECT_EQ(logger->messages("error"), refusals);
}

TEST(AgentMessageProtocols, DoNotShowCodesOutsideTheirCasesFallBack) {
    struct Case {
        std::int64_t code;
        QMPolicyActionId actionId;
        QMEventActionType actionType;
    };
    // Each code is fed to both conversions, which have different ranges. An unknown action id
    // becomes permit and an unknown action type becomes none, so 7 gives permit together with
    // move. The codes 10 and 12 are gaps between valid action types, and -1 and 16 lie outside
    // them.
    const Case cases[] = {
        {0, QMPolicyActionId::none, QMEventActionType::none},
        {6, QMPolicyActionId::pinFolded, QMEventActionType::install},
        {7, QMPolicyActionId::permit, QMEventActionType::move},
        {-1, QMPolicyActionId::permit, QMEventActionType::none},
        {10, QMPolicyActionId::permit, QMEventActionType::none},
        {11, QMPolicyActionId::permit, QMEventActionType::read},
        {12, QMPolicyActionId::permit, QMEventActionType::none},
        {15, QMPolicyActionId::permit, QMEventActionType::osEventLog},
        {16, QMPolicyActionId::permit, QMEventActionType::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UIAgentMessage::doNotShowActionId(c.code), c.actionId) << c.code;
        EXPECT_EQ(UIAgentMessage::doNotShowActionType(c.code), c.actionType) << c.code;
    }
}

// The status leads the reply as a number: 0 for allowed, 1 for denied, 2 for ignored. The name and
// password follow only for 0, and an allowed answer without a stored password still carries the
// name, followed by nil.
TEST(AgentMessageProtocols, CredentialsTravelOnlyWithAnAllowedAnswer) {
    struct Case {
        AuthorizationStatus status;
        std::optional<std::string> password;
        std::string reply;
    };
    const Case cases[] = {
        {AuthorizationStatus::allowed, "secret", "0,\"Quillmark\",\"secret\""},
        {AuthorizationStatus::allowed, std::nullopt, "0,\"Quillmark\",nil"},
        {AuthorizationStatus::denied, "secret", "1,nil,nil"},
        {AuthorizationStatus::ignored, "secret", "2,nil,nil"},
    };
    for (const auto& c : cases) {
        auto application = std::make_shared<test::RecordingCommunicationDelegate>();
        application->pluginStatus = c.status;
        // Set for the denied and ignored rows too, so the nils expected there show that the
        // message withheld a password it could have had.
        application->password = c.password;
        auto message = std::make_shared<AuthPluginMessage>();
        message->setCommunicationDelegate(application);
        Exported exported(AgentMessageProtocols::authPlugin(), message);
        EXPECT_EQ(exported.call("isElevationAllowedWithUsername:processPath:pid:withReply:",
                                {"user", "/bin/tool", std::int32_t{55}}),
                  c.reply);
        // The policy is asked once per request, with the arguments as sent, whatever the status
        // turns out to be.
        EXPECT_EQ(application->events(), (std::vector<std::string>{"checkPluginPolicy user /bin/tool 55"}));
    }
    // Adds the case without a delegate: the elevation request then answers 2, ignored, and neither
    // request returns a name or password.
    runCases<AuthPluginMessage>(AgentMessageProtocols::authPlugin(),
                                {
                                    {"isElevationAllowedWithUsername:processPath:pid:withReply:",
                                     {"u", "/p", std::int32_t{1}},
                                     "0,\"Quillmark\",\"secret\"",
                                     {"checkPluginPolicy u /p 1"},
                                     "2,nil,nil"},
                                    {"getAdminCredentialsWithReply:",
                                     {},
                                     "\"Quillmark\",\"secret\"",
                                     {"getAdminCredentials"},
                                     "nil,nil"},
                                });
}

// The module's reply is a bare status with no credentials: 1 from the recorder and 2 when no
// delegate is attached.
TEST(AgentMessageProtocols, PamModuleAndBaselineScannerRequests) {
    runCases<AuthModuleMessage>(AgentMessageProtocols::authModule(),
                                {
                                    {"isElevationAllowedWithUsername:isSudoProcess:withReply:",
                                     {"u", true},
                                     "1",
                                     {"checkModulePolicy u true"},
                                     "2"},
                                });
    runCases<BaselineScannerMessage>(
        AgentMessageProtocols::baselineScanner(),
        {
            {"scanCompletedWithReply:", {}, "", {"scanCompleted"}, ""},
            {"reverseEndpointWithEndpoint:withReply:", {XPCListener::anonymous()->endpoint()}, "", {}, ""},
        });
    // The health service's object takes no requests for the Application.
    Exported health(AgentMessageProtocols::healthService(), std::make_shared<HealthServiceMessage>());
    // The message has no delegate at all here. An empty string means a reply with no values
    // arrived; a failed call would read error with a code, and a lost one no answer.
    EXPECT_EQ(health.call("reverseEndpointWithEndpoint:withReply:", {XPCListener::anonymous()->endpoint()}),
              "");
}

}  // namespace
}  // namespace qm
