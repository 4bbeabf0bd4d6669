/*
 * Checks how the manager settles flows, with the clock, process table, log and confinement monitor
 * supplied by a test bed. A test switches confinement on if it needs the question asked, sends a
 * built flow through, then reads the answer, the questions the monitor recorded and the error
 * lines. Where a flow must pass unasked, the monitor is one that denies, so that an allowed flow
 * and an empty question list confirm each other. Some tests hand completions straight to the
 * manager, to see on which queue they run, how often, and when what they hold is released. There a
 * barrier on the flow queue has to come before a check that a completion is gone.
 */
#include "agent/network-control/NetworkControlManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "agent/network-control/FlowAuditToken.h"
#include "agent/network-control/testing/NetworkControlTestbed.h"
#include "platform/network-extension/testing/SocketFlowBuilder.h"
#include "shared/base/GlobalConfig.h"
#include "shared/foundation/QMTimeFormatter.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

using ne::test::SocketFlowBuilder;
using test::NetworkControlTestbed;
using test::RecordingNetworkPinfolding;

// Callers compare or test the whole list, so a surplus or missing error line fails a test just as
// a wrong text does.
std::vector<std::string> errorLines(const NetworkControlTestbed& bed) {
    return bed.logger->messages("error");
}

// Builds a token for process 77 and user 501 and reads both back, which shows that the bytes are
// taken over in order and not merely counted. No token, one byte fewer and one byte more must each
// give none: 31 and 33 bytes stand on either side of the accepted length.
TEST(FlowAuditToken, OnlyExactly32BytesMakeAToken) {
    const auto bytes = ne::test::auditTokenBytes(77, 501);
    const auto token = auditToken(*SocketFlowBuilder().token(bytes).build());
    ASSERT_TRUE(token);
    EXPECT_EQ(audit_token_to_pid(*token), 77);
    EXPECT_EQ(audit_token_to_ruid(*token), 501u);

    auto shorter = bytes;
    shorter.pop_back();
    auto longer = bytes;
    longer.push_back(0);
    for (const auto& other :
         {std::optional<std::vector<std::uint8_t>>(), std::optional(shorter), std::optional(longer)})
        EXPECT_FALSE(auditToken(*SocketFlowBuilder().token(other).build()));
}

// The flow carries a host name, yet the endpoint in the question must still be the address and
// port: the name travels beside it and does not replace it.
TEST(NetworkControlManager, ConfinementIsAskedWithTheProcessAndTheRemoteSide) {
    NetworkControlTestbed bed;
    bed.manager->isNetworkPinfoldingEnabled = true;
    EXPECT_EQ(bed.decideOutbound(SocketFlowBuilder().remoteHostname("example.com").build()), true);

    const auto questions = bed.monitor->questions();
    // An ASSERT, since the lines after it index the first question and would read past the end of
    // an empty list.
    ASSERT_EQ(questions.size(), 1u);
    // Process 4242, user alice and /usr/bin/curl are what the bed and the builder give when a test
    // changes nothing.
    EXPECT_EQ(questions[0].processInfo, (NetworkConnectionProcessInfo{"alice", 4242, "/usr/bin/curl"}));
    EXPECT_EQ(questions[0].direction, NETrafficDirection::outbound);
    EXPECT_EQ(questions[0].remoteEndpoint, NWHostEndpoint("10.0.0.1", "443"));
    EXPECT_TRUE(errorLines(bed).empty());
}

TEST(NetworkControlManager, OnlyADeniedAnswerDropsTheFlow) {
    const struct {
        NetworkPinfoldingResult answer;
        bool allowed;
    } cases[] = {{NetworkPinfoldingResult::noPolicy, true},
                 {NetworkPinfoldingResult::allowed, true},
                 {NetworkPinfoldingResult::denied, false}};
    for (const auto& c : cases) {
        // A new bed for each answer keeps the question count per case: with a shared monitor the
        // second case would see 2 instead of 1.
        NetworkControlTestbed bed({{4242, {4242, "/usr/bin/curl"}}},
                                  std::make_shared<RecordingNetworkPinfolding>(c.answer));
        bed.manager->isNetworkPinfoldingEnabled = true;
        EXPECT_EQ(bed.decideOutbound(SocketFlowBuilder().build()), c.allowed) << caseName(c.answer);
        // Counted for the allowing answers too: an allowed flow proves little by itself, as one
        // that skipped confinement would be allowed as well.
        EXPECT_EQ(bed.monitor->questions().size(), 1u);
    }
}

// The monitor would deny, so a question asked in spite of the switch would show twice, as a
// dropped flow and as a recorded question. The switch starts out false, which is why nothing sets
// it here.
TEST(NetworkControlManager, WithConfinementOffEveryFlowIsAllowedUnasked) {
    NetworkControlTestbed bed({{4242, {4242, "/usr/bin/curl"}}},
                              std::make_shared<RecordingNetworkPinfolding>(NetworkPinfoldingResult::denied));
    EXPECT_EQ(bed.decideOutbound(SocketFlowBuilder().build()), true);
    EXPECT_TRUE(bed.monitor->questions().empty());
}

// Identification fails before confinement is looked at, so whether it is on
// changes nothing: the flow is allowed and the failure logged.
TEST(NetworkControlManager, AFlowWhoseProcessCannotBeToldIsAllowedWithOneLine) {
    // Process and user are known ones, so the length is the one thing wrong with these tokens.
    auto shortToken = ne::test::auditTokenBytes(4242, 501);
    shortToken.pop_back();
    auto longToken = ne::test::auditTokenBytes(4242, 501);
    longToken.push_back(0);
    // Each row breaks one step and leaves the others sound, so the expected line tells which step
    // gave up. User 777 is unknown though process 4242 exists; process 5151 is missing though user
    // 501 is known; process 6161 exists, and its over-long path is the part that fails.
    const struct {
        const char* name;
        SocketFlowBuilder flow;
        std::string line;
    } cases[] = {
        {"no token", SocketFlowBuilder().token(std::nullopt),
         "Network Control Manager: Cannot get audit token from Network Flow"},
        {"31-byte token", SocketFlowBuilder().token(shortToken),
         "Network Control Manager: Cannot get audit token from Network Flow"},
        {"33-byte token", SocketFlowBuilder().token(longToken),
         "Network Control Manager: Cannot get audit token from Network Flow"},
        {"unknown user", SocketFlowBuilder().process(4242, 777),
         "Network Control Manager: Cannot get username from audit token. Pid: 4242"},
        {"process gone", SocketFlowBuilder().process(5151, 501),
         "Network Control Manager: Cannot get process path from audit token. Pid: 5151"},
        {"path longer than the buffer", SocketFlowBuilder().process(6161, 0),
         "Network Control Manager: Cannot get process path from audit token. Pid: 6161"},
    };
    for (const bool confinement : {false, true}) {
        for (const auto& c : cases) {
            // The path of 6161 is a slash and bufferSize more characters, so it is one character
            // too long for the buffer even before a terminating zero is counted.
            NetworkControlTestbed bed(
                {{4242, {4242, "/usr/bin/curl"}},
                 {6161, {6161, "/" + std::string(ProcessInfoSource::bufferSize, 'x')}}},
                std::make_shared<RecordingNetworkPinfolding>(NetworkPinfoldingResult::denied));
            bed.manager->isNetworkPinfoldingEnabled = confinement;
            EXPECT_EQ(bed.decideOutbound(c.flow.build()), true) << c.name;
            EXPECT_TRUE(bed.monitor->questions().empty()) << c.name;
            // Comparing the whole list with one expected line also rules out a second line for the
            // same flow, such as one about the path after the token has already failed.
            EXPECT_EQ(errorLines(bed), std::vector{c.line}) << c.name;
        }
    }
}

// A missing endpoint and a Bonjour service give no host address to ask about, and such a flow
// passes before its process is looked at. The flow also lacks a token to prove that order: were
// the process identified first, the log would hold the audit token error line.
TEST(NetworkControlManager, AFlowWithoutAHostEndpointIsAllowedSilently) {
    const std::shared_ptr<const NWEndpoint> endpoints[] = {
        nullptr, std::make_shared<NWBonjourServiceEndpoint>("printer", "_ipp._tcp", "local.")};
    for (const auto& endpoint : endpoints) {
        NetworkControlTestbed bed(
            {{4242, {4242, "/usr/bin/curl"}}},
            std::make_shared<RecordingNetworkPinfolding>(NetworkPinfoldingResult::denied));
        bed.manager->isNetworkPinfoldingEnabled = true;
        EXPECT_EQ(
            bed.decideOutbound(SocketFlowBuilder().remoteEndpoint(endpoint).token(std::nullopt).build()),
            true);
        EXPECT_TRUE(bed.monitor->questions().empty());
        EXPECT_TRUE(bed.logger->lines().empty());
    }
}

// The paths come from GlobalConfig and not from a copy, so an executable added to that list is
// covered without a change here. The extra path stands for the bundle's contents, which are
// recognised by where they lie.
TEST(NetworkControlManager, TheProductsOwnProgramsAreNeverConfined) {
    std::vector<std::string> paths = GlobalConfig::productExecutablePaths();
    paths.push_back("/Applications/Quillmark.app/Contents/x");
    for (const auto& path : paths) {
        NetworkControlTestbed bed({{4242, {4242, path}}}, std::make_shared<RecordingNetworkPinfolding>(
                                                              NetworkPinfoldingResult::denied));
        bed.manager->isNetworkPinfoldingEnabled = true;
        EXPECT_EQ(bed.decideOutbound(SocketFlowBuilder().build()), true) << path;
        EXPECT_TRUE(bed.monitor->questions().empty()) << path;
    }
}

// A plain prefix test let any program whose path merely began with the
// bundle's name, such as "/Applications/Quillmark.appX/tool", past
// confinement.
TEST(NetworkControlManager, ABundleLookalikeEscapedConfinement) {
    NetworkControlTestbed bed({{4242, {4242, "/Applications/Quillmark.appX/tool"}}},
                              std::make_shared<RecordingNetworkPinfolding>(NetworkPinfoldingResult::denied));
    bed.manager->isNetworkPinfoldingEnabled = true;
    // A false answer has to come from the denying monitor, and the single question confirms that
    // the path was not taken for the product's own.
    EXPECT_EQ(bed.decideOutbound(SocketFlowBuilder().build()), false);
    EXPECT_EQ(bed.monitor->questions().size(), 1u);
}

// A listed executable must match in full, while the bundle matches itself and whatever lies below
// its slash. So a ".bak" beside the listed library and "Quillmark.application" are both refused,
// and the comparison minds upper and lower case.
TEST(NetworkControlManager, ProductProcessesAreTheListedPathsAndTheBundleContents) {
    // Kernel-reported paths are judged as they are, whatever the system root.
    test::TemporarySystemRoot root;
    // The row under the temporary root is the bundle's path with other directories in front: a
    // match anywhere but at the start of the path does not count.
    const struct {
        std::string path;
        bool product;
    } cases[] = {
        {"/Applications/Quillmark.app/Contents/MacOS/Quillmark", true},
        {"/usr/local/lib/pam/QuillmarkAuthModule.dylib", true},
        {GlobalConfig::authPluginExecutablePath(), true},
        {"/Applications/Quillmark.app", true},
        {"/Applications/Quillmark.app/", true},
        {"/Applications/Quillmark.appX/tool", false},
        {"/Applications/Quillmark.application", false},
        {"/applications/quillmark.app/Contents/MacOS/Quillmark", false},
        {"/usr/local/lib/pam/QuillmarkAuthModule.dylib.bak", false},
        {root.path().string() + "/Applications/Quillmark.app/Contents/MacOS/Quillmark", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NetworkControlManager::isProductProcess(c.path), c.product) << c.path;
}

// The first source that yields a name wins. Without one, the network path is the bare address with
// no port, and the host name handed to confinement is empty.
TEST(NetworkControlManager, TheRemoteSideIsNamedByHostNameElseUrlHostElseAddress) {
    const struct {
        const char* name;
        SocketFlowBuilder flow;
        std::string networkPath;
        std::string hostname;
    } cases[] = {
        {"host name", SocketFlowBuilder().remoteHostname("example.com"), "example.com(10.0.0.1:443)",
         "example.com"},
        {"host name before URL", SocketFlowBuilder().remoteHostname("example.com").url("https://other.org/"),
         "example.com(10.0.0.1:443)", "example.com"},
        {"URL host", SocketFlowBuilder().url("https://www.example.org/a?b"), "www.example.org(10.0.0.1:443)",
         "www.example.org"},
        {"URL without host", SocketFlowBuilder().url("file:///tmp/x"), "10.0.0.1", ""},
        {"neither", SocketFlowBuilder(), "10.0.0.1", ""},
        {"IPv6", SocketFlowBuilder().remote("2001:db8::1", "80").remoteHostname("v6.example"),
         "v6.example(2001:db8::1:80)", "v6.example"},
    };
    for (const auto& c : cases) {
        NetworkControlTestbed bed;
        bed.manager->isNetworkPinfoldingEnabled = true;
        ASSERT_EQ(bed.decideOutbound(c.flow.build()), true) << c.name;
        const auto questions = bed.monitor->questions();
        ASSERT_EQ(questions.size(), 1u) << c.name;
        EXPECT_EQ(questions[0].networkPath, c.networkPath) << c.name;
        EXPECT_EQ(questions[0].hostname, c.hostname) << c.name;
    }
}

// The time is read when the flow is handed over and travels with it. Each round queues a flow
// behind a held barrier, moves the clock on by 25 hours and then lets the decision run; a time
// read on the queue would be off in both the day and the hour.
TEST(NetworkControlManager, TheStartTimeIsTheClocksAtTheCallInUtc) {
    NetworkControlTestbed bed;
    bed.manager->isNetworkPinfoldingEnabled = true;
    const QMTimeFormatter formatter(bed.clock);
    // The third instant carries 0.999 seconds that must not reach the text; the last is the final
    // second of 2099.
    const std::chrono::system_clock::time_point instants[] = {
        std::chrono::system_clock::time_point(std::chrono::seconds(0)),
        std::chrono::system_clock::time_point(std::chrono::seconds(951'782'400)),  // 2000-02-29
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1'750'000'000'999)),
        std::chrono::system_clock::time_point(std::chrono::seconds(4'102'444'799)),
    };
    for (const auto instant : instants) {
        bed.clock->setNow(instant);
        // Hold the queue so that the decision runs only after the clock moved.
        std::promise<void> release;
        // Blocks queued after a barrier wait for it to finish, even on a concurrent queue. Without
        // it the decision could run before the clock moves, and the test would pass whichever time
        // was used.
        bed.manager->outboundFlowQueue().asyncBarrier([held = release.get_future().share()] { held.wait(); });
        // Shared with the completion, which may still be queued if the wait below times out and
        // the test returns; a promise on the stack would be gone by then.
        auto answer = std::make_shared<std::promise<bool>>();
        auto decided = answer->get_future();
        bed.manager->handleOutboundFlow(SocketFlowBuilder().build(),
                                        [answer](bool allow) { answer->set_value(allow); });
        bed.clock->advance(std::chrono::hours(25));
        release.set_value();
        ASSERT_EQ(decided.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        // One monitor serves all rounds, so its list grows and this round's question is the last.
        // It is there by now, because the monitor is asked before the completion can set the
        // answer.
        EXPECT_EQ(bed.monitor->questions().back().timeStarted, formatter.getUTCTimeString(instant));
    }
    // Fixed text for the first instant, because the loop compares with a formatter's output: a
    // mistake shared by both sides would pass there unnoticed.
    EXPECT_EQ(bed.monitor->questions().front().timeStarted, "1970-01-01 00:00:00");
}

TEST(NetworkControlManager, TheStartTimeTextPadsEveryField) {
    // The two limits hold for a clock that counts nanoseconds in 64 bits. The lowest is about
    // -9223372036.85 seconds, which rounds down to -9223372037 and gives 00:12:43; the highest
    // drops its 0.85 and gives 23:47:16. The February rows sit at the end of that month in 2000, a
    // leap year, and in 1900, which is none.
    const struct {
        std::chrono::system_clock::duration sinceEpoch;
        const char* text;
    } cases[] = {
        {std::chrono::seconds(0), "1970-01-01 00:00:00"},
        {std::chrono::seconds(-1), "1969-12-31 23:59:59"},
        {std::chrono::seconds(1'000'000'000), "2001-09-09 01:46:40"},
        {std::chrono::seconds(946'684'799), "1999-12-31 23:59:59"},
        {std::chrono::seconds(-5'364'662'400), "1800-01-01 00:00:00"},
        // Parts of a second are dropped towards the past, before 1970 too.
        {std::chrono::nanoseconds(999'999'999), "1970-01-01 00:00:00"},
        {std::chrono::nanoseconds(-1), "1969-12-31 23:59:59"},
        {std::chrono::seconds(951'868'799), "2000-02-29 23:59:59"},
        {std::chrono::seconds(-2'203'891'201), "1900-02-28 23:59:59"},
        {std::chrono::system_clock::duration::min(), "1677-09-21 00:12:43"},
        {std::chrono::system_clock::duration::max(), "2262-04-11 23:47:16"},
    };
    for (const auto& c : cases) {
        NetworkControlTestbed bed;
        bed.manager->isNetworkPinfoldingEnabled = true;
        bed.clock->setNow(std::chrono::system_clock::time_point(c.sinceEpoch));
        ASSERT_EQ(bed.decideOutbound(SocketFlowBuilder().build()), true) << c.text;
        ASSERT_EQ(bed.monitor->questions().size(), 1u) << c.text;
        EXPECT_EQ(bed.monitor->questions()[0].timeStarted, c.text);
    }
}

// isCurrent() is asked inside the completion, since it speaks of the code that calls it; the
// promises carry the results back to the test.
TEST(NetworkControlManager, CompletionsRunOnTheirFlowQueue) {
    NetworkControlTestbed bed;
    const auto manager = bed.manager;
    auto outbound = std::make_shared<std::promise<bool>>();
    auto inbound = std::make_shared<std::promise<std::pair<bool, bool>>>();
    manager->handleOutboundFlow(SocketFlowBuilder().build(), [manager, outbound](bool) {
        outbound->set_value(manager->outboundFlowQueue().isCurrent());
    });
    manager->handleInboundFlow(SocketFlowBuilder().direction(NETrafficDirection::inbound).build(),
                               [manager, inbound](bool allow) {
                                   inbound->set_value({allow, manager->inboundFlowQueue().isCurrent()});
                               });
    // A promise may be fulfilled before its future is taken, so asking for the futures after the
    // flows were handed over loses nothing.
    auto onOutbound = outbound->get_future();
    auto onInbound = inbound->get_future();
    ASSERT_EQ(onOutbound.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(onInbound.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(onOutbound.get());
    EXPECT_EQ(onInbound.get(), std::make_pair(true, true));
    EXPECT_EQ(manager->outboundFlowQueue().label(), "com.quillmark.agent.network-filter.outbound-flow-queue");
    EXPECT_EQ(manager->inboundFlowQueue().label(), "com.quillmark.agent.network-filter.inbound-flow-queue");
    // On a serial queue each flow would have to wait for the confinement answer of the one before
    // it.
    EXPECT_TRUE(manager->outboundFlowQueue().isConcurrent());
    EXPECT_TRUE(manager->inboundFlowQueue().isConcurrent());
}

// The completion is queued as the caller's own callable: one that can only
// be moved is taken, and what it holds (the provider, the flow) is let go once
// it has run, for every direction.
TEST(NetworkControlManager, ACompletionIsKeptAsGivenAndLetGoOnceItRan) {
    NetworkControlTestbed bed;
    for (const auto direction : {NETrafficDirection::outbound, NETrafficDirection::inbound}) {
        // Once moved into the completion below, this has no other owner, so the weak pointer
        // expires when the completion is destroyed.
        auto held = std::make_shared<int>(0);
        const std::weak_ptr<int> watched = held;
        std::promise<bool> answer;
        auto decided = answer.get_future();
        // Holding the promise by value makes this callable move-only: the calls below would not
        // compile if the manager copied it or wrapped it in a std::function.
        auto completion = [held = std::move(held), answer = std::move(answer)](bool allow) mutable {
            answer.set_value(allow);
        };
        const auto flow = SocketFlowBuilder().direction(direction).build();
        if (direction == NETrafficDirection::inbound)
            bed.manager->handleInboundFlow(flow, std::move(completion));
        else
            bed.manager->handleOutboundFlow(flow, std::move(completion));
        // A ready answer means that the completion has set it, not that it is gone, for its block
        // may still hold it.
        ASSERT_EQ(decided.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_TRUE(decided.get());
        // A barrier runs once every block before it has finished and let go
        // of its captures.
        bed.manager->outboundFlowQueue().syncBarrier([] {});
        bed.manager->inboundFlowQueue().syncBarrier([] {});
        EXPECT_TRUE(watched.expired()) << static_cast<int>(direction);
    }
}

// Eight threads hand flows over in both directions and let go of the manager
// while they are still queued: each completion runs exactly once, with its
// own flow's answer, and every completion is let go of once the queues drain.
TEST(NetworkControlManager, EachCompletionRunsOnceAndIsLetGoEvenWithTheManagerDroppedInFlight) {
    constexpr int kThreads = 8;
    constexpr int kFlowsPerThread = 2'000;
    constexpr std::size_t kFlows = kThreads * kFlowsPerThread;
    // The verdict depends on the flow's identifier, so completions that got each other's answers
    // show up in the tallies when their verdicts differ.
    const auto deniedFor = [](std::uint64_t flow) { return flow % 2 == 0; };
    NetworkControlTestbed bed(
        {{4242, {4242, "/usr/bin/curl"}}},
        std::make_shared<RecordingNetworkPinfolding>([&](const NEFilterSocketFlow& flow) {
            return deniedFor(flow.identifier()) ? NetworkPinfoldingResult::denied
                                                : NetworkPinfoldingResult::allowed;
        }));
    bed.manager->isNetworkPinfoldingEnabled = true;
    // Copies taken while the manager is at hand: the queues still have to be drained after the
    // test has let go of it.
    const DispatchQueue outbound = bed.manager->outboundFlowQueue();
    const DispatchQueue inbound = bed.manager->inboundFlowQueue();

    struct Tally {
        std::atomic<int> calls{0};
        std::atomic<bool> allowed{false};
    };
    // Sized once and never grown, as atomics can be neither copied nor moved. In identifiers each
    // thread writes its own 2'000 slots, thread 1 for example 2000 to 3999, so no lock is needed,
    // and the joins make the values visible to the check at the end.
    std::vector<Tally> tallies(kFlows);
    std::vector<std::uint64_t> identifiers(kFlows);
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    std::size_t done = 0;
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watched = held;

    std::weak_ptr<NetworkControlManager> weakManager = bed.manager;
    {
        // Taking the manager out of the bed ties the test's hold on it to this scope. The scope
        // ends when the flows are handed over, though perhaps not yet decided; from then on queued
        // outbound blocks keep the manager alive through their own shared pointer.
        auto manager = std::move(bed.manager);
        std::vector<std::thread> system;
        for (int t = 0; t < kThreads; ++t) {
            system.emplace_back([&, t, held] {
                for (int i = 0; i < kFlowsPerThread; ++i) {
                    const std::size_t index = static_cast<std::size_t>(t * kFlowsPerThread + i);
                    const bool isInbound = i % 3 == 0;
                    const auto flow =
                        SocketFlowBuilder()
                            .direction(isInbound ? NETrafficDirection::inbound : NETrafficDirection::outbound)
                            .build();
                    identifiers[index] = flow->identifier();
                    // Each completion has its own copy of held, so watched cannot expire while one
                    // of the 16'000 is left.
                    auto completion = [&, index, held](bool allow) {
                        tallies[index].allowed.store(allow);
                        // A count and not a flag, so that a second run would show as 2.
                        tallies[index].calls.fetch_add(1);
                        // The mutex keeps the waiting thread from testing its condition and
                        // falling asleep between the increment and the notification.
                        std::lock_guard lock(doneMutex);
                        ++done;
                        doneChanged.notify_all();
                    };
                    if (isInbound)
                        manager->handleInboundFlow(flow, completion);  // taken as a copy
                    else
                        manager->handleOutboundFlow(flow, std::move(completion));
                }
            });
        }
        for (auto& thread : system) thread.join();
    }
    // The test's own reference: were it kept, watched could not expire whatever the completions
    // did.
    held.reset();
    {
        std::unique_lock lock(doneMutex);
        // Should a completion run twice, done could pass 16'000; with >= the wait still ends, and
        // the exact count is left to the last check.
        ASSERT_TRUE(doneChanged.wait_for(lock, std::chrono::minutes(2), [&] { return done >= kFlows; }));
    }
    // done rises inside the completion, while its block still holds its captures. Without these
    // barriers the two checks that follow could fail by chance.
    outbound.syncBarrier([] {});
    inbound.syncBarrier([] {});
    EXPECT_TRUE(watched.expired()) << "a completion outlived its run";
    EXPECT_TRUE(weakManager.expired()) << "a queued block kept the manager after it ran";
    for (std::size_t index = 0; index < kFlows; ++index) {
        // Recovers the thread's own counter from the index: 2003 % 2000 is 3, a multiple of 3 and
        // so inbound, while 2001 gives 1, outbound.
        const bool isInbound = index % kFlowsPerThread % 3 == 0;
        ASSERT_EQ(tallies[index].calls.load(), 1) << index;
        ASSERT_EQ(tallies[index].allowed.load(), isInbound || !deniedFor(identifiers[index])) << index;
    }
    std::lock_guard lock(doneMutex);
    EXPECT_EQ(done, kFlows);
}

// A confinement that threw took its decision down with it: the flow was never
// resumed, and the exception escaped onto the queue's thread.
TEST(NetworkControlManager, AThrowingConfinementLeftItsFlowPaused) {
    // The lambda names its return type because a body that just throws would otherwise be deduced
    // as returning void.
    NetworkControlTestbed bed({{4242, {4242, "/usr/bin/curl"}}},
                              std::make_shared<RecordingNetworkPinfolding>(
                                  [](const NEFilterSocketFlow&) -> NetworkPinfoldingResult {
                                      throw std::runtime_error("policy database is gone");
                                  }));
    bed.manager->isNetworkPinfoldingEnabled = true;
    // The exception must end inside the decision. The flow is answered true, as for noPolicy, the
    // monitor is not asked again, and the error line carries the exception's own text.
    EXPECT_EQ(bed.decideOutbound(SocketFlowBuilder().build()), true);
    EXPECT_EQ(bed.monitor->questions().size(), 1u);
    EXPECT_EQ(errorLines(bed), std::vector<std::string>{"Network Control Manager: Cannot decide network "
                                                        "flow, allowing it: policy database is gone"});
}

TEST(NetworkControlManager, UntilAMonitorIsHandedOverConfinementHasNoPolicy) {
    NetworkControlTestbed bed;
    // Built on the bed's clock, user names and processes but never given a monitor, so the flow
    // goes to it directly. It has to be owned by a shared_ptr, since handleOutboundFlow calls
    // shared_from_this().
    const auto manager = std::make_shared<NetworkControlManager>(bed.clock, bed.usernames, bed.processTable);
    manager->isNetworkPinfoldingEnabled = true;
    auto answer = std::make_shared<std::promise<bool>>();
    auto decided = answer->get_future();
    manager->handleOutboundFlow(SocketFlowBuilder().build(),
                                [answer](bool allow) { answer->set_value(allow); });
    ASSERT_EQ(decided.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(decided.get());
}

}  // namespace
}  // namespace qm
