#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/xpc/XPCConnection.h"
#include "platform/xpc/XPCListener.h"
#include "tests/support/TemporarySystemRoot.h"

namespace {

const qm::XPCInterface benchInterface("BenchProtocol",
                                      {{"echo:withReply:", {qm::XPCType::data}, {qm::XPCType::data}}});

class EchoObject : public qm::XPCExportedObject {
  public:
    void invoke(const qm::XPCMethod&, const qm::XPCArguments& arguments, qm::XPCReply reply) override {
        reply({arguments[0]});
    }
};

class AcceptAll : public qm::XPCListenerDelegate {
  public:
    bool listenerShouldAcceptNewConnection(const std::shared_ptr<qm::XPCConnection>& connection) override {
        connection->setExportedInterface(benchInterface);
        connection->setExportedObject(std::make_shared<EchoObject>());
        connection->activate();
        return true;
    }
};

// A listening service under a private system root, for one benchmark.
struct Service {
    Service() {
        listener->setDelegate(delegate);
        listener->activate();
    }
    ~Service() { listener->invalidate(); }
    std::shared_ptr<qm::XPCConnection> connect() const {
        auto connection = qm::XPCConnection::toMachService("com.quillmark.bench.echo");
        connection->setRemoteObjectInterface(benchInterface);
        connection->activate();
        return connection;
    }

    qm::test::TemporarySystemRoot root;
    std::shared_ptr<AcceptAll> delegate = std::make_shared<AcceptAll>();
    std::shared_ptr<qm::XPCListener> listener = qm::XPCListener::machService("com.quillmark.bench.echo");
};

// Replies counted against the number a benchmark waits for.
class Replies {
  public:
    void add() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    void waitFor(long count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return count_ >= count; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    long count_ = 0;
};

void sendEcho(const std::shared_ptr<qm::XPCConnection>& connection, const qm::XPCData& payload,
              Replies& replies) {
    connection->remoteObjectProxyWithErrorHandler([&](const qm::XPCError&) { replies.add(); })
        .send("echo:withReply:", {payload}, [&](const qm::XPCArguments&) { replies.add(); });
}

}  // namespace

// One request and its reply, waited for before the next: the latency a peer
// sees on a call such as the health handshake. Argument: payload bytes.
static void BM_XPCRequestReplyRoundTrip(benchmark::State& state) {
    Service service;
    const auto connection = service.connect();
    const qm::XPCData payload(static_cast<std::size_t>(state.range(0)), 0x5a);
    Replies replies;
    long sent = 0;
    for (auto _ : state) {
        sendEcho(connection, payload, replies);
        replies.waitFor(++sent);
    }
    connection->invalidate();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_XPCRequestReplyRoundTrip)->Arg(16)->Arg(64 * 1024)->Unit(benchmark::kMicrosecond);

// 1,000 requests in flight at once, then every reply: the rate at which one
// connection carries messages, such as realtime audit batches.
static void BM_XPCThroughput1000(benchmark::State& state) {
    constexpr long kMessages = 1000;
    Service service;
    const auto connection = service.connect();
    const qm::XPCData payload(static_cast<std::size_t>(state.range(0)), 0x5a);
    Replies replies;
    long sent = 0;
    for (auto _ : state) {
        for (long i = 0; i < kMessages; ++i) sendEcho(connection, payload, replies);
        sent += kMessages;
        replies.waitFor(sent);
    }
    connection->invalidate();
    state.SetItemsProcessed(state.iterations() * kMessages);
    state.SetBytesProcessed(state.iterations() * kMessages * state.range(0));
}
BENCHMARK(BM_XPCThroughput1000)->Arg(16)->Arg(4096)->Unit(benchmark::kMillisecond);

// A new connection from its connect to its first reply: the accept (with the
// kernel's record of the peer and its executable read once) and one message.
static void BM_XPCAcceptAndFirstReply(benchmark::State& state) {
    Service service;
    const qm::XPCData payload(16, 0x5a);
    for (auto _ : state) {
        const auto connection = service.connect();
        Replies replies;
        sendEcho(connection, payload, replies);
        replies.waitFor(1);
        connection->invalidate();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_XPCAcceptAndFirstReply)->Unit(benchmark::kMicrosecond);
