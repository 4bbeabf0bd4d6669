/*
 * Runs a facility through start, delivery, resume and stop, and checks the journal it keeps of
 * every flow. The fixture installs a facility as the current one and registers a scripted provider
 * through the entry point an extension uses. Resumes go from the provider to its host and come
 * back as records found by flow identifier. A flow can be delivered only after the filter has
 * started, and answers that come from other threads are waited for before they are read.
 */
#include "platform/network-extension/NEFacility.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/network-extension/testing/SocketFlowBuilder.h"

namespace qm::ne {
namespace {

// Pauses every flow and lets the test decide when and how it is resumed.
class ScriptedProvider final : public NEFilterDataProvider {
  public:
    // Runs inside handleNewFlow, before the verdict is returned, so a resume made here reaches the
    // journal first. Delivering threads call it at once and without a lock: set it before they
    // start, and let it guard whatever it shares.
    std::function<void(const std::shared_ptr<NEFilterFlow>&)> duringHandle;

    // The start completion becomes the settings completion, so the start ends only when the
    // settings are answered, and a settings error becomes the start error.
    void startFilterWithCompletionHandler(ErrorCompletion completion) override {
        applySettings(NEFilterSettings({}, NEFilterAction::allow), std::move(completion));
    }
    void stopFilterWithReason(NEProviderStopReason, std::function<void()> completion) override {
        completion();
    }
    // The pause is returned even if the hook has already resumed the flow, which is how a test
    // gets a resume ahead of its verdict.
    NEFilterNewFlowVerdict handleNewFlow(const std::shared_ptr<NEFilterFlow>& flow) override {
        if (duringHandle) duringHandle(flow);
        return NEFilterNewFlowVerdict::pauseVerdict();
    }
};

// Declaration order matters: the facility must exist before it is installed, and it is uninstalled
// before the fixture lets go of it.
struct FacilityTest : ::testing::Test {
    std::shared_ptr<Facility> facility = std::make_shared<Facility>();
    ScopedFacility scoped{facility};
    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();

    // The factory hands out the fixture's own provider, so a test can script it beforehand and
    // compare pointers after the start.
    void SetUp() override {
        NEProvider::startSystemExtensionMode([this] { return provider; });
    }
};

TEST_F(FacilityTest, StartsOnlyTheRegisteredProviderAndOnlyOnce) {
    // Registration alone creates no provider, so a delivery before the start throws.
    EXPECT_THROW(facility->deliver(test::SocketFlowBuilder().build()), std::logic_error);
    EXPECT_EQ(facility->startFilter(), provider);
    EXPECT_THROW(facility->startFilter(), std::logic_error);

    // This facility was never the current one, so the registration in SetUp did not reach it.
    Facility unregistered;
    EXPECT_FALSE(unregistered.hasRegisteredProvider());
    EXPECT_THROW(unregistered.startFilter(), std::logic_error);
}

TEST_F(FacilityTest, ApplySettingsAnswersLaterWithTheErrorAskedFor) {
    // Set before the start, because the provider applies its settings from within its start
    // handler.
    facility->failApplySettings("The operation couldn't be completed.");
    facility->startFilter();
    ASSERT_TRUE(facility->waitForStartCompletion());
    ASSERT_EQ(facility->startCompletions().size(), 1u);
    ASSERT_TRUE(facility->startCompletions()[0].has_value());
    EXPECT_EQ(facility->startCompletions()[0]->localizedDescription, "The operation couldn't be completed.");
    // The settings are recorded even though the answer to them was an error.
    EXPECT_EQ(facility->appliedSettings(), std::vector{NEFilterSettings({}, NEFilterAction::allow)});
}

TEST_F(FacilityTest, JournalPairsVerdictsAndResumesByFlowIncludingAnEarlyResume) {
    facility->startFilter();
    const auto early = test::SocketFlowBuilder().build();
    const auto late = test::SocketFlowBuilder().build();
    // Only one of the two flows is resumed within its own delivery; the other is resumed after
    // deliver has returned.
    provider->duringHandle = [&](const std::shared_ptr<NEFilterFlow>& flow) {
        if (flow == early) provider->resumeFlow(flow, NEFilterNewFlowVerdict::dropVerdict());
    };
    // The early drop does not replace the first verdict: deliver still returns the pause.
    EXPECT_EQ(facility->deliver(early), NEFilterNewFlowVerdict::pauseVerdict());
    EXPECT_EQ(facility->deliver(late), NEFilterNewFlowVerdict::pauseVerdict());
    provider->resumeFlow(late, NEFilterNewFlowVerdict::allowVerdict());
    provider->resumeFlow(late, NEFilterNewFlowVerdict::allowVerdict());
    // One early resume and two late ones make three.
    ASSERT_TRUE(facility->waitForResumes(3));

    const auto earlyRecord = facility->flow(early->identifier());
    ASSERT_TRUE(earlyRecord);
    EXPECT_TRUE(earlyRecord->delivered);
    EXPECT_TRUE(earlyRecord->resumedBeforeVerdict);
    EXPECT_EQ(earlyRecord->newFlowVerdict, NEFilterNewFlowVerdict::pauseVerdict());
    EXPECT_EQ(earlyRecord->resumes, std::vector{NEFilterNewFlowVerdict::dropVerdict()});

    const auto lateRecord = facility->flow(late->identifier());
    ASSERT_TRUE(lateRecord);
    EXPECT_FALSE(lateRecord->resumedBeforeVerdict);
    EXPECT_EQ(lateRecord->resumes.size(), 2u) << "a second resume stays visible";
    EXPECT_EQ(facility->flows().size(), 2u);
}

TEST_F(FacilityTest, EveryResumeOfAFlowIsJournaledInTheOrderItCame) {
    facility->startFilter();
    const auto flow = test::SocketFlowBuilder().build();
    facility->deliver(flow);
    // The same verdict stands at both ends, so a journal that merged equal resumes would hold two
    // entries instead of three, and one that kept only the last would hold one.
    const std::vector<NEFilterNewFlowVerdict> resumes = {NEFilterNewFlowVerdict::dropVerdict(),
                                                         NEFilterNewFlowVerdict::allowVerdict(),
                                                         NEFilterNewFlowVerdict::dropVerdict()};
    for (const auto verdict : resumes) provider->resumeFlow(flow, verdict);
    ASSERT_TRUE(facility->waitForResumes(resumes.size()));

    const auto record = facility->flow(flow->identifier());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->resumes, resumes);
    // The copy of the whole journal and the lookup by identifier must agree, down to the time of
    // the first resume.
    const auto all = facility->flows();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].resumes, resumes);
    EXPECT_EQ(all[0].firstResumeAt, record->firstResumeAt);
}

// Eight threads deliver while the journal grows (every shard's table
// rehashes many times under records still being written), flows are resumed
// inside handleNewFlow, from another thread at any moment, or twice, and a
// reader copies the journal throughout: each record keeps exactly its own
// flow's verdict and resumes, in order.
TEST_F(FacilityTest, ManyThreadsJournalEachFlowWithItsOwnVerdictAndResumes) {
    constexpr int kThreads = 8;
    constexpr int kFlowsPerThread = 4'000;
    const auto allow = NEFilterNewFlowVerdict::allowVerdict();
    const auto drop = NEFilterNewFlowVerdict::dropVerdict();
    enum class Resume { insideHandle, elsewhere, twiceAfter };
    // How a flow is resumed follows from its identifier alone, so the checks
    // can tell what each record must hold.
    const auto resumeOf = [](std::uint64_t flow) { return static_cast<Resume>(flow % 3); };
    // Remainders by 3 and by 2 are independent, so six consecutive identifiers cover every mix of
    // resume and verdict. Flow 7 is resumed elsewhere with allow; flow 8 is resumed twice, with
    // drop and then allow.
    const auto verdictOf = [&](std::uint64_t flow) { return flow % 2 ? allow : drop; };

    facility->startFilter();
    std::mutex handedMutex;
    std::condition_variable handedChanged;
    std::vector<std::shared_ptr<NEFilterFlow>> handed;
    bool delivering = true;
    provider->duringHandle = [&](const std::shared_ptr<NEFilterFlow>& flow) {
        switch (resumeOf(flow->identifier())) {
            case Resume::insideHandle:
                provider->resumeFlow(flow, verdictOf(flow->identifier()));
                break;
            // The other thread may resume before or after the pause is returned, so the checks
            // below leave that order open for these flows.
            case Resume::elsewhere: {
                std::lock_guard lock(handedMutex);
                handed.push_back(flow);
                handedChanged.notify_one();
                break;
            }
            case Resume::twiceAfter:
                break;
        }
    };
    std::thread resumer([&] {
        std::unique_lock lock(handedMutex);
        for (;;) {
            // The condition is tested under the lock, so a notification sent before the wait began
            // is not lost. The thread leaves only when delivery is over and nothing is left to
            // resume.
            handedChanged.wait(lock, [&] { return !handed.empty() || !delivering; });
            if (handed.empty()) return;
            auto batch = std::move(handed);
            handed.clear();
            // Resuming without the lock keeps the delivering threads from waiting in their hook
            // for a whole batch.
            lock.unlock();
            for (const auto& flow : batch) provider->resumeFlow(flow, verdictOf(flow->identifier()));
            lock.lock();
        }
    });
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        while (reading.load()) {
            // A failed assertion returns from this lambda only, so the thread still ends and can
            // be joined.
            for (const auto& record : facility->flows()) ASSERT_LE(record.resumes.size(), 2u);
        }
    });

    // Counted rather than computed: 32,000 flows do not divide by 3, so the number resumed twice
    // depends on the first identifier. Flows resumed elsewhere are counted at delivery, perhaps
    // before their resume.
    std::atomic<std::size_t> expectedResumes{0};
    std::vector<std::thread> system;
    for (int t = 0; t < kThreads; ++t) {
        system.emplace_back([&] {
            for (int i = 0; i < kFlowsPerThread; ++i) {
                const auto flow = test::SocketFlowBuilder().build();
                facility->deliver(flow);
                if (resumeOf(flow->identifier()) == Resume::twiceAfter) {
                    provider->resumeFlow(flow, verdictOf(flow->identifier()));
                    // For an even identifier this differs from the first verdict, so a swapped
                    // order would show.
                    provider->resumeFlow(flow, allow);
                    expectedResumes += 2;
                } else {
                    expectedResumes += 1;
                }
            }
        });
    }
    // Deliverers end first, so nothing more is handed over; then the resumer drains what is left,
    // and the reader stops last to overlap with all of it.
    for (auto& thread : system) thread.join();
    {
        std::lock_guard lock(handedMutex);
        delivering = false;
        handedChanged.notify_one();
    }
    resumer.join();
    reading.store(false);
    reader.join();
    ASSERT_TRUE(facility->waitForResumes(expectedResumes.load()));
    // The exact count rules out resumes journaled beyond those made.
    EXPECT_EQ(facility->resumeCount(), expectedResumes.load());

    const auto flows = facility->flows();
    ASSERT_EQ(flows.size(), static_cast<std::size_t>(kThreads * kFlowsPerThread));
    for (const auto& record : flows) {
        ASSERT_TRUE(record.delivered) << record.flow;
        ASSERT_EQ(record.newFlowVerdict, NEFilterNewFlowVerdict::pauseVerdict()) << record.flow;
        ASSERT_LE(record.handleStartedAt, record.verdictAt) << record.flow;
        const auto verdict = verdictOf(record.flow);
        switch (resumeOf(record.flow)) {
            case Resume::insideHandle:
                ASSERT_TRUE(record.resumedBeforeVerdict) << record.flow;
                ASSERT_EQ(record.resumes, std::vector{verdict}) << record.flow;
                break;
            case Resume::elsewhere:
                ASSERT_EQ(record.resumes, std::vector{verdict}) << record.flow;
                break;
            case Resume::twiceAfter:
                ASSERT_FALSE(record.resumedBeforeVerdict) << record.flow;
                // Flow 8 must hold drop, allow and flow 5 allow, allow. The outer parentheses keep
                // the macro from splitting its arguments at the comma in the braces.
                ASSERT_EQ(record.resumes, (std::vector{verdict, allow})) << record.flow;
                // These resumes began after deliver had returned; equal times are accepted because
                // both may fall on one clock tick.
                ASSERT_LE(record.verdictAt, record.firstResumeAt) << record.flow;
                break;
        }
        const auto single = facility->flow(record.flow);
        ASSERT_TRUE(single);
        ASSERT_EQ(single->resumes, record.resumes);
        ASSERT_EQ(single->firstResumeAt, record.firstResumeAt);
    }
}

TEST_F(FacilityTest, StopKeepsTheProvider) {
    facility->startFilter();
    facility->stopFilter(NEProviderStopReason::providerDisabled);
    ASSERT_TRUE(facility->waitForStopCompletion());
    EXPECT_EQ(facility->stopCompletions(), 1u);
    // After a stop the same provider still answers, where a facility that had dropped it would
    // have none to ask.
    EXPECT_EQ(facility->deliver(test::SocketFlowBuilder().build()), NEFilterNewFlowVerdict::pauseVerdict());
}

}  // namespace
}  // namespace qm::ne
