// The UI agent's commands from the agent over the message stand-in: each
// command's round trip (the agent's send to its reply), and the agent's send
// to the delegate's call on the main queue. Goal: p99 within 5 ms.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "bench/BenchDoubles.h"
#include "bench/BenchLatencies.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/xpc/XPCListener.h"
#include "shared/base/Logger.h"
#include "shared/ipc/AgentMessageProtocols.h"
#include "shared/models/NotificationFileInfo.h"
#include "tests/support/TemporarySystemRoot.h"
#include "ui-agent/UIAgentMessage.h"

namespace qm::benchmarks {
namespace {

// Stands in for the UI application and only counts. The counter is atomic because the commands
// arrive on a dispatch queue while the benchmark reads it from its own thread.
class CountingApplication : public uiagent::UIAgentMessageDelegate, public uiagent::AppControlCommands {
  public:
    void saveCheckinData(const std::string&, const std::string&, const std::vector<QMApiServer>&,
                         const std::string&, const std::string&, const std::string&,
                         const std::string&) override {
        ++calls;
    }
    void showMaintenanceModes(const std::vector<MaintenanceMode>&) override { ++calls; }
    void showFatalErrorAgentMessage() override { ++calls; }
    void stopMaintenanceMode(const std::string&) override { ++calls; }
    std::shared_ptr<uiagent::AppControlCommands> appControlManager() override { return self; }
    void refreshApprovedNotifications() override { ++calls; }
    void restartUpdateManager() override { ++calls; }
    void showRequestAccessWindow(const NotificationFileInfo&, uiagent::AccessType) override { ++calls; }
    void showBlockedNotification(const XPCData&) override { ++calls; }
    // With no object to hand out here, the elevation commands have nothing to show their
    // notifications through and add nothing to calls by this way.
    std::shared_ptr<uiagent::ElevationNotifications> notificationsManager() override { return nullptr; }

    std::atomic<int> calls{0};
    // A strong reference to the object itself, which appControlManager hands out. It forms a
    // cycle, so the object is freed only after the link's destructor resets it.
    std::shared_ptr<CountingApplication> self;
};

// The UI agent's private listener with its message object, and the agent's
// connection to it.
class BenchUIAgentLink : public XPCListenerDelegate {
  public:
    explicit BenchUIAgentLink(DispatchQueue uiQueue)
        : message(std::make_shared<uiagent::UIAgentMessage>(uiQueue)) {
        // Both ends are wired before they are activated: the application and the listener's
        // delegate are set first, and the agent connects to the endpoint of a listener already
        // active. asDelegate_ can be used here although it is declared last, since all members are
        // initialised before this body runs.
        application->self = application;
        message->setDelegate(application);
        listener->setDelegate(asDelegate_);
        listener->activate();
        agent = XPCConnection::toEndpoint(listener->endpoint());
        agent->setRemoteObjectInterface(AgentMessageProtocols::uiAgentReverse());
        agent->activate();
    }
    ~BenchUIAgentLink() override {
        // Breaks the application's reference to itself. The connection and the listener are then
        // invalidated while the members they call into still exist.
        application->self.reset();
        agent->invalidate();
        listener->invalidate();
    }
    bool listenerShouldAcceptNewConnection(const std::shared_ptr<XPCConnection>& connection) override {
        // The interface and the object are set before activation, so the first command to arrive
        // finds its receiver.
        connection->setExportedInterface(AgentMessageProtocols::uiAgentReverse());
        connection->setExportedObject(message);
        connection->activate();
        return true;
    }
    // Sends and waits for the reply.
    bool roundTrip(const std::string& selector, const std::vector<XPCValue>& arguments) {
        // The lock is held from before the send until wait releases it, so a quick reply cannot
        // signal before the wait begins. For the same reason the handlers have to run on another
        // thread, as answer() takes this mutex. A connection error also sets the flag, which ends
        // the wait instead of hanging; true therefore means that the exchange ended, not that the
        // command succeeded.
        std::unique_lock lock(mutex_);
        bool answered = false;
        agent->remoteObjectProxyWithErrorHandler([&](const XPCError&) { answer(answered); })
            .send(selector, arguments, [&](const XPCArguments&) { answer(answered); });
        changed_.wait(lock, [&] { return answered; });
        return answered;
    }

    const std::shared_ptr<CountingApplication> application = std::make_shared<CountingApplication>();
    const std::shared_ptr<uiagent::UIAgentMessage> message;
    const std::shared_ptr<XPCListener> listener = XPCListener::anonymous();
    std::shared_ptr<XPCConnection> agent;

  private:
    void answer(bool& answered) {
        // The flag lives on the stack of the waiting roundTrip. Notifying under the lock keeps
        // that call from returning, and its flag from disappearing, until this function has
        // finished with both.
        std::lock_guard lock(mutex_);
        answered = true;
        changed_.notify_all();
    }
    // Lets the link pass itself where a shared pointer is expected. The empty deleter means it
    // owns nothing, so the link has to outlive the listener's use of it.
    const std::shared_ptr<XPCListenerDelegate> asDelegate_{this, [](XPCListenerDelegate*) {}};
    std::mutex mutex_;
    std::condition_variable changed_;
};

struct BenchCommand {
    const char* selector;
    std::vector<XPCValue> arguments;
};

// The position in this list is the benchmark's argument: 0 is the check-in command and 11 the stop
// of a maintenance mode. Adding an entry also means widening the DenseRange below, while a range
// beyond the list makes at() throw.
std::vector<BenchCommand> benchCommands() {
    const std::string info =
        R"({"applicationId":"","policyId":"p1","policyName":"Block","applicationName":"A","processName":"A",)"
        R"("fullPath":"/Applications/A.app","username":"alice","dateTime":"2026-12-13 10:00:00",)"
        R"("serialNumber":"SN-1","deviceType":"","md5Hash":"","sha256":"","certs":[],"logAction":true,)"
        R"("isApplication":true,"isDirectory":false,"isSelfApprovalAllowed":false,"actionId":3,"actionType":5})";
    const XPCData data(info.begin(), info.end());
    const std::string servers =
        R"([{"name":"https://a.example/","cost":1},{"name":"https://b.example/","cost":2}])";
    // Arguments follow the selector's labels, leaving out the reply: the first selector has eight
    // labels, the last being withReply, and so seven arguments.
    return {
        {"saveCheckinDataWithComputerId:authKey:apiServersJson:customApiServer:updatePath:updateHash:"
         "requestEmail:"
         "withReply:",
         {"c1", "k1", servers, "", "noupdate", "h", "a@b"}},
        {"saveCustomApiServer:withReply:", {"https://custom.example/"}},
        {"saveApiServersWithApiServersJson:withReply:", {servers}},
        {"applicationPolicyUpdateFinishedWithReply:", {}},
        {"checkForUpdateWithReply:", {}},
        {"showRequestAccessWindowWithBlockedData:withReply:", {data}},
        {"showBlockedNotificationWithInfoData:isDir:withReply:", {data, false}},
        {"showRequestElevationNotificationWithBlockedData:withReply:", {data}},
        {"showApplicationElevatedNotificationWithAllowedData:withReply:", {data}},
        {"showMaintenanceModesWithMaintenanceModesJson:withReply:", {"[]"}},
        {"showFatalErrorAgentMessageWithReply:", {}},
        {"stopMaintenanceModeWithMaintenanceModeId:withReply:", {"m1"}},
    };
}

void BM_UIAgentCommandRoundTrip(benchmark::State& state) {
    test::TemporarySystemRoot root;
    Logger::Scoped quiet(std::make_shared<DiscardingLogger>());
    const auto command = benchCommands().at(static_cast<std::size_t>(state.range(0)));
    // Shows the selector in the results, where the argument alone would be a bare number.
    state.SetLabel(command.selector);
    // What shows something goes to a queue of its own here, so the main
    // queue's absence does not pile work up.
    BenchUIAgentLink link(DispatchQueue("com.quillmark.bench.ui-agent-ui"));
    {
        // The block ends the measurements before the link, logger and temporary root are taken
        // down.
        Latencies latencies(state);
        for (auto _ : state)
            latencies.time([&] { return link.roundTrip(command.selector, command.arguments); });
    }
}
BENCHMARK(BM_UIAgentCommandRoundTrip)->DenseRange(0, 11)->UseRealTime();

void BM_UIAgentCommandToMainQueueDelegate(benchmark::State& state) {
    test::TemporarySystemRoot root;
    Logger::Scoped quiet(std::make_shared<DiscardingLogger>());
    // Here the delegate's calls go to the main queue, which advances only while runMainLoopUntil
    // runs it below.
    BenchUIAgentLink link(DispatchQueue::main());
    {
        Latencies latencies(state);
        for (auto _ : state) {
            latencies.time([&] {
                // Taken before the send, so a call made at once still counts as new. If three
                // calls were counted before, the loop ends when the counter reaches four.
                const int before = link.application->calls.load();
                // No reply handler is passed, as the pass ends with the delegate's call and not
                // with an answer.
                link.agent->remoteObjectProxyWithErrorHandler([](const XPCError&) {})
                    .send("stopMaintenanceModeWithMaintenanceModeId:withReply:", {"m1"});
                return runMainLoopUntil([&] { return link.application->calls.load() > before; });
            });
        }
    }
}
BENCHMARK(BM_UIAgentCommandToMainQueueDelegate)->UseRealTime();

}  // namespace
}  // namespace qm::benchmarks
