/*
 * Sends commands through an anonymous XPC listener to a real message object and checks the reply,
 * the delegate's calls, the log lines and the session storage. One table describes the commands
 * and is run twice, with and without a delegate, to show which effects depend on it. Since replies
 * come before the UI work, the tests drain the main queue before they look for calls that show
 * something. The remaining tests pin what the table leaves open: the order of reply and alert, the
 * info lines, and the full text of a decoding error.
 */
#include "ui-agent/UIAgentMessage.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "platform/dispatch/RunLoop.h"
#include "platform/xpc/XPCListener.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/foundation/QMJSONDecoding.h"
#include "shared/ipc/AgentMessageProtocols.h"
#include "shared/server/QMNetworkConfig.h"
#include "tests/support/TemporarySystemRoot.h"
#include "ui-agent/SessionStorage.h"
#include "ui-agent/testing/RecordingUIAgentDelegates.h"

namespace qm::uiagent {
namespace {

// The file information of a blocked application, as the agent encodes it.
NotificationFileInfo commandsFileInfo(const std::string& path) {
    // The defaults describe an application that is not a directory. The table's other kinds start
    // from this and change single flags, so isApplication stays true unless a case clears it.
    const nlohmann::json json{{"applicationId", ""},
                              {"policyId", "p1"},
                              {"policyName", "Block"},
                              {"applicationName", "A"},
                              {"processName", "A"},
                              {"fullPath", path},
                              {"username", "alice"},
                              {"dateTime", "2026-12-13 10:00:00"},
                              {"serialNumber", "SN-1"},
                              {"deviceType", ""},
                              {"md5Hash", ""},
                              {"sha256", ""},
                              {"certs", nlohmann::json::array()},
                              {"logAction", true},
                              {"isApplication", true},
                              {"isDirectory", false},
                              {"isSelfApprovalAllowed", false},
                              {"actionId", 3},
                              {"actionType", 5}};
    // Building the value through the decoder gives the tests an object that has passed the same
    // decoding as a real payload.
    return decodeWithFullErrorDescription<NotificationFileInfo>(json.dump());
}

// Takes any text, so it can also build payloads that do not decode.
XPCData commandsData(const std::string& text) {
    return XPCData(text.begin(), text.end());
}

// Encodes the object as it is now, so flags changed by setters after the first decoding are part
// of what is sent.
XPCData commandsData(const NotificationFileInfo& info) {
    return commandsData(info.toJSON().dump());
}

// The UI agent's private listener exporting the message object, and the
// agent's end of a connection to it.
class CommandsLink : public XPCListenerDelegate {
  public:
    // The order matters: the listener gets its delegate before it is activated, so no connection
    // can arrive without someone to accept it, and the agent's end gets its interface before its
    // own activation.
    CommandsLink() {
        // The listener holds its delegate weakly.
        listener->setDelegate(asDelegate_);
        listener->activate();
        agent = XPCConnection::toEndpoint(listener->endpoint());
        agent->setRemoteObjectInterface(AgentMessageProtocols::uiAgentReverse());
        agent->activate();
    }
    // Both ends are closed before the members go, because the delegate pointer given to the
    // listener refers to this very object.
    ~CommandsLink() override {
        agent->invalidate();
        listener->invalidate();
    }
    // Every connection exports the same message object, so a delegate set on it through the link
    // counts for each call. Interface and object are set before activation, since messages may
    // arrive from then on.
    bool listenerShouldAcceptNewConnection(const std::shared_ptr<XPCConnection>& connection) override {
        connection->setExportedInterface(AgentMessageProtocols::uiAgentReverse());
        connection->setExportedObject(message);
        connection->activate();
        return true;
    }
    // "reply", or "error <code>"; waits for one of them.
    std::string send(const std::string& selector, std::vector<XPCValue> arguments) {
        // The promise is shared with both handlers because they can outlive this call when the
        // wait runs out. It also guards the single answer: a second set_value throws instead of
        // passing unnoticed.
        auto outcome = std::make_shared<std::promise<std::string>>();
        auto future = outcome->get_future();
        agent
            ->remoteObjectProxyWithErrorHandler([outcome](const XPCError& error) {
                outcome->set_value("error " + std::to_string(static_cast<int>(error.code())));
            })
            .send(selector, std::move(arguments),
                  [outcome](const XPCArguments&) { outcome->set_value("reply"); });
        // The wait is bounded so that a command without a reply fails its comparison with "reply"
        // instead of hanging the run.
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "no answer";
        return future.get();
    }

    const std::shared_ptr<UIAgentMessage> message = std::make_shared<UIAgentMessage>(DispatchQueue::main());
    const std::shared_ptr<XPCListener> listener = XPCListener::anonymous();
    std::shared_ptr<XPCConnection> agent;

  private:
    // A shared pointer whose deleter does nothing, because the link is owned by the test's scope
    // and not by this pointer. The listener holds it weakly, so it must stay a member to keep the
    // registration alive.
    const std::shared_ptr<XPCListenerDelegate> asDelegate_{this, [](XPCListenerDelegate*) {}};
};

// One command with its expected effects. The fields describe the run with a delegate; the two
// flags say which effects remain when there is none.
struct CommandCase {
    std::string name;
    std::string selector;
    std::vector<XPCValue> arguments;
    // With a delegate: the calls it gets and the error line's beginning.
    std::vector<std::string> calls;
    // Empty means that no error line at all may be written, not that the line is left unchecked.
    std::string errorLine;
    // Whether the error line is written without a delegate too.
    bool decodedWithoutDelegate = false;
    // What the session storage holds afterwards: custom server, API server.
    std::optional<std::string> customServer;
    // The default is the host that the storage reports while no server has been set, so rows that
    // do not touch the storage also prove that it stayed unchanged.
    std::string apiServer = QMNetworkConfig::Urls::DefaultApiHostname();
    bool storageWithoutDelegate = false;
};

// Builds a row for a command that leaves the storage alone; the storage fields keep their
// defaults.
CommandCase commandRow(std::string name, std::string selector, std::vector<XPCValue> arguments,
                       std::vector<std::string> calls, std::string errorLine = "",
                       bool decodedWithoutDelegate = false) {
    CommandCase row;
    row.name = std::move(name);
    row.selector = std::move(selector);
    row.arguments = std::move(arguments);
    row.calls = std::move(calls);
    row.errorLine = std::move(errorLine);
    row.decodedWithoutDelegate = decodedWithoutDelegate;
    return row;
}

// Builds a row for a command that changes only the storage. The list of expected calls is empty,
// so a call to the delegate would fail the row.
CommandCase storageRow(std::string name, std::string selector, std::string argument,
                       std::optional<std::string> customServer, std::string apiServer, bool withoutDelegate) {
    CommandCase row = commandRow(std::move(name), std::move(selector), {std::move(argument)}, {});
    row.customServer = std::move(customServer);
    row.apiServer = std::move(apiServer);
    row.storageWithoutDelegate = withoutDelegate;
    return row;
}

std::vector<CommandCase> commandCases() {
    const std::string checkin =
        "saveCheckinDataWithComputerId:authKey:apiServersJson:customApiServer:updatePath:updateHash:"
        "requestEmail:"
        "withReply:";
    // The dearer server is listed first on purpose. The check-in row expects the order b, a as
    // sent, while the API server row expects a.example, so taking simply the first entry of the
    // list would fail.
    const std::string servers =
        R"([{"name":"https://b.example/","cost":2},{"name":"https://a.example/","cost":1}])";
    auto app = commandsFileInfo("/Applications/A.app");
    // This directory also carries the elevate action and still expects "elevation", so the action
    // is weighed before the directory flag.
    auto elevatedDirectory = commandsFileInfo("/opt/tools");
    elevatedDirectory.setIsDirectory(true);
    elevatedDirectory.setActionType(QMEventActionType::elevate);
    // isApplication is still true here and the expected type is "directory", so the directory flag
    // wins over the application flag.
    auto directory = commandsFileInfo("/Users/alice/Secret");
    directory.setIsDirectory(true);
    // Neither a directory nor an application, and with the read action: the case that is left over
    // as "file".
    auto file = commandsFileInfo("/Users/alice/a.txt");
    file.setIsApplication(false);
    file.setActionType(QMEventActionType::read);
    MaintenanceMode mode;
    mode.maintenanceId = "m1";
    // The array is asked for by name because a braced list alone could be taken for the object
    // itself instead of a list with one mode.
    const std::string modes = nlohmann::ordered_json::array({mode.toJSON()}).dump();

    // Undecodable payloads come in two forms: "x" is not JSON, while "{}" is valid JSON that lacks
    // the required fields. Only the server list and the maintenance modes set the flag for an
    // error without a delegate, because the file information commands look for the delegate before
    // they decode.
    return {
        commandRow("checkin", checkin, {"c1", "k1", servers, "https://custom/", "https://upd/", "h1", "a@b"},
                   {"saveCheckinData c1 k1 [https://b.example/,https://a.example/] https://custom/ "
                    "https://upd/ h1 a@b"}),
        commandRow("checkin with an empty list", checkin, {"c1", "k1", "[]", "", "noupdate", "", ""},
                   {"saveCheckinData c1 k1 []  noupdate  "}),
        commandRow("checkin with undecodable servers", checkin, {"c1", "k1", "x", "", "noupdate", "", ""},
                   {"saveCheckinData c1 k1 []  noupdate  "}),
        storageRow("custom server", "saveCustomApiServer:withReply:", "https://custom/", "https://custom/",
                   QMNetworkConfig::Urls::DefaultApiHostname(), true),
        storageRow("custom server emptied", "saveCustomApiServer:withReply:", "", "",
                   QMNetworkConfig::Urls::DefaultApiHostname(), true),
        storageRow("API servers", "saveApiServersWithApiServersJson:withReply:", servers, std::nullopt,
                   "https://a.example/", false),
        commandRow("API servers undecodable", "saveApiServersWithApiServersJson:withReply:", {"x"}, {},
                   "Cannot decode API Servers message", true),
        commandRow("policies updated", "applicationPolicyUpdateFinishedWithReply:", {},
                   {"refreshApprovedNotifications"}),
        commandRow("check for update", "checkForUpdateWithReply:", {}, {"restartUpdateManager"}),
        commandRow("request access, application", "showRequestAccessWindowWithBlockedData:withReply:",
                   {commandsData(app)}, {"showRequestAccessWindow /Applications/A.app application"}),
        commandRow("request access, elevated directory", "showRequestAccessWindowWithBlockedData:withReply:",
                   {commandsData(elevatedDirectory)}, {"showRequestAccessWindow /opt/tools elevation"}),
        commandRow("request access, directory", "showRequestAccessWindowWithBlockedData:withReply:",
                   {commandsData(directory)}, {"showRequestAccessWindow /Users/alice/Secret directory"}),
        commandRow("request access, file", "showRequestAccessWindowWithBlockedData:withReply:",
                   {commandsData(file)}, {"showRequestAccessWindow /Users/alice/a.txt file"}),
        commandRow("request access undecodable", "showRequestAccessWindowWithBlockedData:withReply:",
                   {commandsData("x")}, {}, "UIAgent: Cannot convert file info for Request Access window. "),
        commandRow("blocked, flag true", "showBlockedNotificationWithInfoData:isDir:withReply:",
                   {commandsData("info"), true}, {"showBlockedNotification info"}),
        commandRow("blocked, flag false", "showBlockedNotificationWithInfoData:isDir:withReply:",
                   {commandsData("info"), false}, {"showBlockedNotification info"}),
        commandRow("elevation request", "showRequestElevationNotificationWithBlockedData:withReply:",
                   {commandsData(app)}, {"showRequestElevationNotification /Applications/A.app"}),
        commandRow("elevation request undecodable",
                   "showRequestElevationNotificationWithBlockedData:withReply:", {commandsData("{}")}, {},
                   "UIAgent: Cannot convert blocked file for blocked notification. "),
        commandRow("elevated", "showApplicationElevatedNotificationWithAllowedData:withReply:",
                   {commandsData(app)}, {"showElevationAllowedNotification /Applications/A.app"}),
        commandRow("elevated undecodable", "showApplicationElevatedNotificationWithAllowedData:withReply:",
                   {commandsData("")}, {}, "UIAgent: Cannot convert blocked file for allowed notification. "),
        commandRow("maintenance modes", "showMaintenanceModesWithMaintenanceModesJson:withReply:", {modes},
                   {"showMaintenanceModes [m1]"}),
        commandRow("maintenance modes undecodable", "showMaintenanceModesWithMaintenanceModesJson:withReply:",
                   {"x"}, {}, "Cannot decode maintenance modes message", true),
        commandRow("fatal error", "showFatalErrorAgentMessageWithReply:", {}, {"showFatalErrorAgentMessage"}),
        commandRow("stop maintenance", "stopMaintenanceModeWithMaintenanceModeId:withReply:", {"m1"},
                   {"stopMaintenanceMode m1"}),
    };
}

// Runs the whole table twice. The second pass expects the same reply with no delegate calls, and
// keeps only the errors and storage changes that a row marks as independent of the delegate.
TEST(UIAgentMessageTest, EachCommandIsAnsweredOnceAndReachesTheDelegate) {
    qm::test::TemporarySystemRoot root;
    for (const bool withDelegate : {true, false}) {
        for (const auto& c : commandCases()) {
            SCOPED_TRACE(c.name + (withDelegate ? " with a delegate" : " without a delegate"));
            // Logger, storage and delegate are new for every row, so nothing recorded by one
            // command can satisfy or spoil the next. The link is declared last and so destroyed
            // first, which closes the connection before the scoped logger and storage end.
            auto logger = std::make_shared<qm::test::RecordingLogger>();
            Logger::Scoped scopedLogger(logger);
            auto storage = std::make_shared<SessionStorage>(std::nullopt);
            ScopedSessionStorage scopedStorage(storage);
            auto delegate = std::make_shared<test::RecordingMessageDelegate>();
            CommandsLink link;
            // The message keeps only a weak reference, so the local pointer must live until the
            // queued work has been drained.
            if (withDelegate) link.message->setDelegate(delegate);

            EXPECT_EQ(link.send(c.selector, c.arguments), "reply");
            // The reply can arrive while the UI work is still queued. Without draining, the calls
            // that show something would be missing from the comparison below.
            drainMainQueue();

            // The recorder exists in both passes, but in the second it was never attached and so
            // must have stayed empty.
            EXPECT_EQ(delegate->calls(), withDelegate ? c.calls : std::vector<std::string>{});
            const auto errors = logger->messages("error");
            if (!c.errorLine.empty() && (withDelegate || c.decodedWithoutDelegate)) {
                // The count is asserted and not just expected, because the next line reads the
                // first entry and must not run on an empty list.
                ASSERT_EQ(errors.size(), 1u);
                // Only the beginning is compared, since the file information lines go on with the
                // decoder's description.
                EXPECT_TRUE(errors[0].starts_with(c.errorLine)) << errors[0];
            } else {
                EXPECT_EQ(errors, std::vector<std::string>{});
            }
            // Saving the custom server is the one storage change that works without a delegate.
            // For the API servers the second pass expects the untouched default.
            const bool storageChanged = withDelegate || c.storageWithoutDelegate;
            EXPECT_EQ(storage->customApiServer(), storageChanged ? c.customServer : std::nullopt);
            EXPECT_EQ(storage->apiServer(),
                      storageChanged ? c.apiServer : QMNetworkConfig::Urls::DefaultApiHostname());
        }
    }
}

// Holds the agent's side free of the alert: the reply must come back while the alert is still
// waiting in the main queue.
TEST(UIAgentMessageTest, TheFatalErrorIsAnsweredBeforeTheMainQueueShowsTheAlert) {
    auto delegate = std::make_shared<test::RecordingMessageDelegate>();
    CommandsLink link;
    link.message->setDelegate(delegate);
    EXPECT_EQ(link.send("showFatalErrorAgentMessageWithReply:", {}), "reply");
    // Still empty after the reply, because the closure waits in the main queue until it is drained
    // on the next line.
    EXPECT_EQ(delegate->calls(), std::vector<std::string>{});
    drainMainQueue();
    EXPECT_EQ(delegate->calls(), std::vector<std::string>{"showFatalErrorAgentMessage"});
}

// The main queue is not drained here: both lines are written on the connection's queue before the
// reply, so they are complete once send returns. The whole list is compared, which also fixes the
// order.
TEST(UIAgentMessageTest, TheLinesOfTheDataCommandsAreWrittenWithTheirLevels) {
    auto logger = std::make_shared<qm::test::RecordingLogger>();
    Logger::Scoped scopedLogger(logger);
    auto delegate = std::make_shared<test::RecordingMessageDelegate>();
    CommandsLink link;
    link.message->setDelegate(delegate);
    EXPECT_EQ(link.send("applicationPolicyUpdateFinishedWithReply:", {}), "reply");
    EXPECT_EQ(link.send("checkForUpdateWithReply:", {}), "reply");
    EXPECT_EQ(logger->messages("info"),
              (std::vector<std::string>{"UIAgent: Application policies updated",
                                        "UIAgent: Check for update command recevied from Quillmark Agent"}));
}

// The table checks only how an error line begins; this test checks all of it.
TEST(UIAgentMessageTest, AnUndecodableFileInfoLineCarriesTheDecodersDescription) {
    auto logger = std::make_shared<qm::test::RecordingLogger>();
    Logger::Scoped scopedLogger(logger);
    auto delegate = std::make_shared<test::RecordingMessageDelegate>();
    CommandsLink link;
    link.message->setDelegate(delegate);
    EXPECT_EQ(link.send("showRequestAccessWindowWithBlockedData:withReply:", {commandsData("{}")}), "reply");
    std::string description;
    // Decoding the same text directly yields the expected description, so the test does not depend
    // on the decoder's wording.
    try {
        decodeWithFullErrorDescription<NotificationFileInfo>("{}");
    } catch (const JSONDecoderError& error) {
        description = error.what();
    }
    EXPECT_EQ(logger->messages("error"),
              std::vector<std::string>{"UIAgent: Cannot convert file info for Request Access window. " +
                                       description});
}

}  // namespace
}  // namespace qm::uiagent
