#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchDescriptors.h"
#include "bench/BenchLatencies.h"
#include "platform/xpc/XPCConnection.h"
#include "platform/xpc/XPCListener.h"
#include "platform/xpc/XPCWire.h"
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
    explicit Service(std::string serviceName = "com.quillmark.bench.echo", qm::XPCListenerLimits limits = {})
        : name(std::move(serviceName)), listener(qm::XPCListener::machService(name)) {
        listener->setLimits(limits);
        listener->setDelegate(delegate);
        listener->activate();
    }
    ~Service() { listener->invalidate(); }
    std::shared_ptr<qm::XPCConnection> connect() const {
        auto connection = qm::XPCConnection::toMachService(name);
        connection->setRemoteObjectInterface(benchInterface);
        connection->activate();
        return connection;
    }

    qm::test::TemporarySystemRoot root;
    std::string name;
    std::shared_ptr<AcceptAll> delegate = std::make_shared<AcceptAll>();
    std::shared_ptr<qm::XPCListener> listener;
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

// A round trip whose message the service checks for its sender (the kernel's
// credentials with each read; the peer's process and executable looked at
// for each message) against the same round trip unchecked, alternating in
// one run: "ratio" is checked over unchecked at p50. Argument: payload bytes.
static void BM_XPCRoundTripSenderChecks(benchmark::State& state) {
    qm::XPCListenerLimits unchecked;
    unchecked.checksEverySender = false;
    const qm::XPCData payload(static_cast<std::size_t>(state.range(0)), 0x5a);
    Replies checkedReplies, plainReplies;
    long checkedSent = 0, plainSent = 0;
    // Each service has a system root of its own: each connects, and stays
    // connected, while its root is the current one.
    Service checkedService("com.quillmark.bench.checked");
    const auto checked = checkedService.connect();
    sendEcho(checked, payload, checkedReplies);
    checkedReplies.waitFor(++checkedSent);
    Service uncheckedService("com.quillmark.bench.unchecked", unchecked);
    const auto plain = uncheckedService.connect();
    std::vector<double> checkedSamples, plainSamples;
    const auto timed = [](auto&& work) {
        const auto start = std::chrono::steady_clock::now();
        work();
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    };
    for (auto _ : state) {
        checkedSamples.push_back(timed([&] {
            sendEcho(checked, payload, checkedReplies);
            checkedReplies.waitFor(++checkedSent);
        }));
        plainSamples.push_back(timed([&] {
            sendEcho(plain, payload, plainReplies);
            plainReplies.waitFor(++plainSent);
        }));
    }
    checked->invalidate();
    plain->invalidate();
    std::sort(checkedSamples.begin(), checkedSamples.end());
    std::sort(plainSamples.begin(), plainSamples.end());
    const double checkedP50 = qm::benchmarks::percentile(checkedSamples, 0.5);
    const double plainP50 = qm::benchmarks::percentile(plainSamples, 0.5);
    qm::benchmarks::reportPercentiles(state, checkedSamples, "checked");
    qm::benchmarks::reportPercentiles(state, plainSamples, "unchecked");
    state.counters["ratio"] = plainP50 > 0 ? checkedP50 / plainP50 : 0;
}
BENCHMARK(BM_XPCRoundTripSenderChecks)->Arg(16)->Arg(64 * 1024)->Unit(benchmark::kMicrosecond);

// 1,000 connections accepted and each answered once while all stay open:
// the time, and the most threads the process had meanwhile (the I/O pool's
// width, not one reader per connection).
static void acceptThousandConnections(benchmark::State& state) {
    qm::XPCListenerLimits limits;
    limits.connectionsPerUser = 2000;
    Service service("com.quillmark.bench.many", limits);
    const qm::XPCData payload(16, 0x5a);
    std::size_t peakThreads = 0;
    const auto threads = [] {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                      std::filesystem::directory_iterator()));
    };
    // Ended on every way out, an error included: a connection left open
    // holds its descriptors for the program's life.
    struct Open {
        std::vector<std::shared_ptr<qm::XPCConnection>> connections;
        void end() {
            for (const auto& connection : connections) connection->invalidate();
            connections.clear();
        }
        ~Open() { end(); }
    } open;
    for (auto _ : state) {
        open.connections.reserve(1000);
        Replies replies;
        for (long i = 0; i < 1000; ++i) {
            open.connections.push_back(service.connect());
            sendEcho(open.connections.back(), payload, replies);
            if (i % 100 == 99) peakThreads = std::max(peakThreads, threads());
        }
        replies.waitFor(1000);
        peakThreads = std::max(peakThreads, threads());
        state.PauseTiming();
        open.end();
        state.ResumeTiming();
    }
    state.counters["peak_threads"] = static_cast<double>(peakThreads);
    state.SetItemsProcessed(state.iterations() * 1000);
}

static void BM_XPCAccept1000Connections(benchmark::State& state) {
    // Both ends of every connection, and what the program's other fixtures hold.
    if (!qm::benchmarks::haveOpenDescriptors(state, 4096)) return;
    try {
        acceptThousandConnections(state);
    } catch (const std::exception& failure) {
        // Reported as the benchmark's error; thrown on, it ended the program.
        state.SkipWithError(failure.what());
    }
}
BENCHMARK(BM_XPCAccept1000Connections)->Unit(benchmark::kMillisecond)->Iterations(3);

// The framing of one message of a 100-row audit batch (about 40 KB of
// JSON rows as data), written and read back through a socket pair: as a JSON
// document dumped and parsed whole, against the frame written directly and
// its values decoded on the way in, alternating in one run. "ratio" is the
// direct framing's p50 over the document's; both give the same bytes.
static void BM_XPCAuditBatchFraming(benchmark::State& state) {
    nlohmann::json rows = nlohmann::json::array();
    for (int row = 0; row < 100; ++row)
        rows.push_back(
            {{"fullPath", "/Applications/Tool " + std::to_string(row) + ".app/Contents/MacOS/Tool"},
             {"sha256", std::string(64, 'a')},
             {"timeStarted", "2026-12-15 10:00:00"},
             {"policyName", "Sample denied with request"},
             {"username", "alex"},
             {"actionId", 3},
             {"eventType", 1}});
    const std::string text = rows.dump();
    const std::vector<qm::XPCValue> values{qm::XPCData(text.begin(), text.end())};
    const std::string selector = "realtimeUnifiedAuditReceived:withReply:";
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    const qm::UniqueFd writer(sockets[0]);
    const qm::UniqueFd reading(sockets[1]);
    // Large enough for a whole frame, so that a write never waits.
    const int room = 1 << 20;
    setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    setsockopt(reading.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    qm::xpc_wire::FrameReader documentReader(reading.get());
    qm::xpc_wire::FrameReader directReader(reading.get());
    directReader.decodeValues(true);
    std::uint64_t id = 0;
    const auto document = [&] {
        std::vector<int> descriptors;
        nlohmann::json body{
            {"s", selector}, {"a", qm::xpc_wire::encodeValues(values, descriptors)}, {"m", ++id}};
        const auto bytes = qm::xpc_wire::frameBytes(body, descriptors.size());
        qm::xpc_wire::sendBytes(writer.get(), *bytes, descriptors);
        auto frame = documentReader.next();
        return frame && qm::xpc_wire::decodeValues(frame->body["a"], frame->descriptors).has_value();
    };
    const auto direct = [&] {
        std::vector<int> descriptors;
        const auto bytes = qm::xpc_wire::messageFrame(selector, ++id, values, descriptors);
        qm::xpc_wire::sendBytes(writer.get(), *bytes, descriptors);
        auto frame = directReader.next();
        return frame && frame->values.has_value();
    };
    std::vector<double> documentSamples, directSamples;
    const auto timed = [](auto&& work) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(work());
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    };
    for (auto _ : state) {
        documentSamples.push_back(timed(document));
        directSamples.push_back(timed(direct));
    }
    qm::benchmarks::reportPercentiles(state, documentSamples, "document");
    qm::benchmarks::reportPercentiles(state, directSamples, "direct");
    const double documentP50 = qm::benchmarks::percentile(documentSamples, 0.5);
    state.counters["ratio"] =
        documentP50 > 0 ? qm::benchmarks::percentile(directSamples, 0.5) / documentP50 : 0;
    state.counters["frame_bytes"] = static_cast<double>(text.size() * 4 / 3);
}
BENCHMARK(BM_XPCAuditBatchFraming)->Unit(benchmark::kMicrosecond);
