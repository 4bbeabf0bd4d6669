/*
 * Plays the system's part against the filter provider: a test facility starts and stops the
 * filter, delivers flows and journals every verdict and resume, and the tests compare that journal
 * with what a recording confinement answered. A socket flow is settled in two steps, the pause
 * that deliver returns and a resume that comes later from another thread, so the tests wait for a
 * count of resumes before they read the journal. The base fixture denies every outbound flow; the
 * load fixture replaces that with an answer computed from each flow's identifier.
 */
#include "agent/network-control/NetworkControlFilterProvider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <unordered_map>

#include "agent/network-control/testing/NetworkControlTestbed.h"
#include "platform/network-extension/NEFacility.h"
#include "platform/network-extension/testing/SocketFlowBuilder.h"

namespace qm {
namespace {

using ne::test::SocketFlowBuilder;
using test::NetworkControlTestbed;
using test::RecordingNetworkPinfolding;

const auto kAllow = NEFilterNewFlowVerdict::allowVerdict();
const auto kDrop = NEFilterNewFlowVerdict::dropVerdict();
const auto kPause = NEFilterNewFlowVerdict::pauseVerdict();

// The system's side: the agent's provider registered the way the agent's
// entry registers it, over a testbed's manager.
struct FilterTest : ::testing::Test {
    // The confinement is a parameter so that a derived fixture can supply its own answers. With
    // the default, an outbound flow that reaches the monitor is denied, which sets it apart from
    // the paths in the manager that allow without asking.
    explicit FilterTest(std::shared_ptr<RecordingNetworkPinfolding> confinement =
                            std::make_shared<RecordingNetworkPinfolding>(NetworkPinfoldingResult::denied))
        : bed({{4242, {4242, "/usr/bin/curl"}}}, std::move(confinement)) {
        // With this off, the manager allows each outbound flow before it asks the monitor, and no
        // test here would see a drop.
        bed.manager->isNetworkPinfoldingEnabled = true;
        NEProvider::startSystemExtensionMode(
            [manager = bed.manager] { return std::make_shared<NetworkControlFilterProvider>(manager); });
    }

    // Declaration order matters: the facility is in place before the constructor's body registers
    // the provider, and the bed, declared last, is destroyed first.
    std::shared_ptr<ne::Facility> facility = std::make_shared<ne::Facility>();
    ne::ScopedFacility scopedFacility{facility};
    NetworkControlTestbed bed;
};

// Spelled out separately from the provider's own rule builder, so that a change there shows up as
// a mismatch here.
NENetworkRule everyLocal(const char* address, NETrafficDirection direction) {
    return NENetworkRule(std::nullopt, 0, NWHostEndpoint(address, "0"), 0, NENetworkRuleProtocol::any,
                         direction);
}

TEST_F(FilterTest, StartInstallsTheFourRulesOutboundFirstWithDefaultAllow) {
    facility->startFilter();
    ASSERT_TRUE(facility->waitForStartCompletion());
    const NEFilterSettings expected(
        {NEFilterRule(everyLocal("0.0.0.0", NETrafficDirection::outbound), NEFilterAction::filterData),
         NEFilterRule(everyLocal("::", NETrafficDirection::outbound), NEFilterAction::filterData),
         NEFilterRule(everyLocal("0.0.0.0", NETrafficDirection::inbound), NEFilterAction::filterData),
         NEFilterRule(everyLocal("::", NETrafficDirection::inbound), NEFilterAction::filterData)},
        NEFilterAction::allow);
    // A vector of one element also checks that the settings were applied exactly once; the rules
    // inside are compared in order.
    EXPECT_EQ(facility->appliedSettings(), std::vector{expected});
    // Comparing enumerators with themselves would not notice a changed raw value, so both numbers
    // are pinned.
    EXPECT_EQ(static_cast<int>(expected.rules()[0].action()), 4);
    EXPECT_EQ(static_cast<int>(expected.defaultAction()), 1);
    // The size is asserted first because the next line indexes the list; an empty optional there
    // means the start reported no error.
    ASSERT_EQ(facility->startCompletions().size(), 1u);
    EXPECT_FALSE(facility->startCompletions()[0]);
    EXPECT_EQ(bed.logger->messages("info"),
              std::vector<std::string>{"Network Extension Manager: Starting network filter..."});
    EXPECT_TRUE(bed.logger->messages("error").empty());
}

TEST_F(FilterTest, AFailedApplyIsLoggedAndTheStartStillSucceeds) {
    // Set before the start, because the settings are applied on another thread soon after it.
    facility->failApplySettings("The filter configuration is invalid.");
    facility->startFilter();
    ASSERT_TRUE(facility->waitForStartCompletion());
    ASSERT_EQ(facility->startCompletions().size(), 1u);
    EXPECT_FALSE(facility->startCompletions()[0]);
    EXPECT_EQ(
        bed.logger->messages("error"),
        std::vector<std::string>{
            "Network Extension Manager: Failed to apply network filter settings: The filter configuration is "
            "invalid."});
}

TEST_F(FilterTest, StopLogsTheReasonInDecimalAndTearsNothingDown) {
    facility->startFilter();
    // The system stops only a filter whose start completed; the two run as
    // separate tasks, so stopping earlier lets the start's line come last.
    ASSERT_TRUE(facility->waitForStartCompletion());
    facility->stopFilter(NEProviderStopReason::providerDisabled);
    ASSERT_TRUE(facility->waitForStopCompletion());
    // The provider logs before it calls the stop's completion handler, so the wait above is enough
    // for both lines to be present. The reason is printed as its raw value, 5 for
    // providerDisabled.
    EXPECT_EQ(
        bed.logger->messages("info"),
        (std::vector<std::string>{"Network Extension Manager: Starting network filter...",
                                  "Network Extension Manager: Stopping network filter with reason: 5"}));
    // Flows still decided after the stop.
    EXPECT_EQ(facility->deliver(SocketFlowBuilder().build()), kPause);
    // The pause alone only shows that the provider took the flow; the resume shows that the
    // manager still decides it.
    EXPECT_TRUE(facility->waitForResumes(1));
}

TEST_F(FilterTest, EachFlowGetsItsFirstVerdictAndEachPausedOneOneResume) {
    facility->startFilter();
    // The resumes field lists the verdicts that follow the first one, and stays empty for a flow
    // allowed at once. Any and outbound both take the manager's outbound path and are denied;
    // inbound is allowed.
    const struct {
        const char* name;
        std::shared_ptr<NEFilterFlow> flow;
        NEFilterNewFlowVerdict first;
        std::vector<NEFilterNewFlowVerdict> resumes;
        std::vector<std::string> errors;
    } cases[] = {
        {"not a socket flow",
         std::make_shared<NEFilterFlow>(NSURL("https://example.com/"), std::nullopt),
         kAllow,
         {},
         {"Network Extension Manager: Network flow information cannot be fully extracted"}},
        {"any", SocketFlowBuilder().rawDirection(0).build(), kPause, {kDrop}, {}},
        {"outbound", SocketFlowBuilder().rawDirection(2).build(), kPause, {kDrop}, {}},
        {"inbound", SocketFlowBuilder().rawDirection(1).build(), kPause, {kAllow}, {}},
        {"unknown direction",
         SocketFlowBuilder().rawDirection(3).build(),
         kAllow,
         {},
         {"Network Extension Manager: Unknown connection direction"}},
    };
    // A running total, because the facility counts resumes over its whole life: the wait is for 0,
    // 1, 2, 3 and 3 as the cases go by.
    std::size_t resumes = 0;
    for (const auto& c : cases) {
        // The log grows across cases, so each compares only the lines added since this point. For
        // the unknown direction that skips the one line left by the flow that was not a socket
        // flow.
        const auto errorsBefore = bed.logger->messages("error").size();
        EXPECT_EQ(facility->deliver(c.flow), c.first) << c.name;
        resumes += c.resumes.size();
        ASSERT_TRUE(facility->waitForResumes(resumes)) << c.name;
        const auto record = facility->flow(c.flow->identifier());
        ASSERT_TRUE(record) << c.name;
        EXPECT_EQ(record->resumes, c.resumes) << c.name;
        const auto errors = bed.logger->messages("error");
        EXPECT_EQ(std::vector<std::string>(errors.begin() + static_cast<std::ptrdiff_t>(errorsBefore),
                                           errors.end()),
                  c.errors)
            << c.name;
    }
    // The monitor decided the two outbound flows, and only those.
    EXPECT_EQ(bed.monitor->questions().size(), 2u);
    // One each for any, outbound and inbound. The total also catches a second resume that came in
    // after its own case was checked.
    EXPECT_EQ(facility->resumeCount(), 3u);
}

// Eight threads of the system deliver at once; confinement answers each flow
// at random. Every paused flow comes back exactly once, as its answer asks.
struct FilterUnderLoadTest : FilterTest {
    // A pure function of the identifier: the generator is local and seeded with it, so the
    // manager's threads and the test compute the same answer without a shared table or a lock.
    static NetworkPinfoldingResult answerFor(std::uint64_t flow) {
        std::mt19937_64 random(flow);
        return static_cast<NetworkPinfoldingResult>(random() % 3);
    }
    FilterUnderLoadTest()
        : FilterTest(std::make_shared<RecordingNetworkPinfolding>(
              [](const NEFilterSocketFlow& flow) { return answerFor(flow.identifier()); })) {}
};

TEST_F(FilterUnderLoadTest, EveryPausedFlowIsResumedOnceAsItsAnswerAsks) {
    constexpr int kThreads = 8;
    constexpr int kFlowsPerThread = 12'500;
    constexpr std::size_t kFlows = kThreads * kFlowsPerThread;
    facility->startFilter();
    // Atomic because all the delivering threads add to it. It is counted rather than taken as a
    // third, as 12,500 does not divide by 3: six of the eight threads deliver one extra, 8 * 4,166
    // + 6 = 33,334.
    std::atomic<std::size_t> inbound{0};
    std::vector<std::thread> system;
    for (int t = 0; t < kThreads; ++t) {
        system.emplace_back([&, t] {
            for (int i = 0; i < kFlowsPerThread; ++i) {
                // Adding the thread's number shifts the cycle, so the threads mix directions at
                // any moment: thread 0 begins with any, thread 1 with inbound.
                const auto direction =
                    static_cast<NETrafficDirection>((t + i) % 3);  // any, inbound, outbound
                if (direction == NETrafficDirection::inbound) ++inbound;
                facility->deliver(SocketFlowBuilder().direction(direction).build());
            }
        });
    }
    // After the joins the inbound count is final and every flow has been delivered, so the wait
    // below can ask for the full number.
    for (auto& thread : system) thread.join();
    ASSERT_TRUE(facility->waitForResumes(kFlows, std::chrono::minutes(2)));

    std::unordered_map<std::uint64_t, NetworkPinfoldingResult> answers;
    for (const auto& question : bed.monitor->questions())
        answers.emplace(question.flow, answerFor(question.flow));
    // 100,000 flows less 33,334 inbound leaves 66,666 that the monitor must have been asked about.
    EXPECT_EQ(answers.size(), kFlows - inbound.load()) << "each outbound flow is asked about once";

    const auto flows = facility->flows();
    ASSERT_EQ(flows.size(), kFlows);
    for (const auto& record : flows) {
        ASSERT_TRUE(record.delivered);
        ASSERT_EQ(record.newFlowVerdict, kPause);
        ASSERT_EQ(record.resumes.size(), 1u) << record.flow;
        const auto answer = answers.find(record.flow);
        // An inbound flow has no entry, as the monitor is not asked about it, and so must be
        // allowed. For the others only denied drops; the remaining results allow.
        const bool drop = answer != answers.end() && answer->second == NetworkPinfoldingResult::denied;
        ASSERT_EQ(record.resumes.front(), drop ? kDrop : kAllow) << record.flow;
    }
}

// The filter is stopped while eight threads still deliver, and the facility
// and the test's own hold on the provider go while flows are queued: every
// paused flow is still resumed exactly once, and once the queues drain
// nothing keeps the provider (and the facility's journal with it) alive.
TEST_F(FilterUnderLoadTest, AStopAndADroppedProviderLeaveNoFlowPausedNorAnythingHeld) {
    constexpr int kThreads = 8;
    constexpr int kFlowsPerThread = 1'000;
    constexpr std::size_t kFlows = kThreads * kFlowsPerThread;
    // Taken up front for the barriers at the end, which must run on the very queues the manager
    // decides flows on.
    const DispatchQueue outbound = bed.manager->outboundFlowQueue();
    const DispatchQueue inbound = bed.manager->inboundFlowQueue();
    // Held weakly, so that the test itself does not keep the provider alive.
    std::weak_ptr<NEFilterDataProvider> provider = facility->startFilter();
    ASSERT_TRUE(facility->waitForStartCompletion());

    std::vector<std::thread> system;
    for (int t = 0; t < kThreads; ++t) {
        system.emplace_back([&, t] {
            for (int i = 0; i < kFlowsPerThread; ++i)
                facility->deliver(
                    SocketFlowBuilder().direction(static_cast<NETrafficDirection>((t + i) % 3)).build());
        });
    }
    // Deliberately before the joins, so the stop runs alongside the deliveries.
    facility->stopFilter(NEProviderStopReason::providerDisabled);
    for (auto& thread : system) thread.join();
    ASSERT_TRUE(facility->waitForStopCompletion());
    ASSERT_TRUE(facility->waitForResumes(kFlows, std::chrono::minutes(2)));
    const auto flows = facility->flows();
    ASSERT_EQ(flows.size(), kFlows);
    for (const auto& record : flows) ASSERT_EQ(record.resumes.size(), 1u) << record.flow;
    // Equal to the number of flows, so no resume beyond one per flow has been counted.
    EXPECT_EQ(facility->resumeCount(), kFlows);

    // Now with flows still queued when the facility goes.
    auto another = std::make_shared<ne::Facility>();
    another->registerFilterDataProvider(
        [manager = bed.manager] { return std::make_shared<NetworkControlFilterProvider>(manager); });
    // From here the weak pointer watches the second provider, which shares the first one's manager
    // and therefore its queues.
    provider = another->startFilter();
    ASSERT_TRUE(another->waitForStartCompletion());
    for (int i = 0; i < kFlowsPerThread; ++i)
        another->deliver(SocketFlowBuilder().direction(static_cast<NETrafficDirection>(i % 3)).build());
    // Flows may still wait for their decision here; each pending callback owns its provider and
    // its flow, so they survive the facility.
    another.reset();
    // A barrier on a concurrent queue runs only after the blocks submitted before it have
    // finished. All deliveries have returned by now, so once both barriers pass, the decisions
    // queued for them are done.
    outbound.syncBarrier([] {});
    inbound.syncBarrier([] {});
    // The start's block on the global queue may still be letting go of it.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!provider.expired() && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
    EXPECT_TRUE(provider.expired()) << "a resumed flow's completion kept its provider";
}

}  // namespace
}  // namespace qm
