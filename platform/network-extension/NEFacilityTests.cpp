#include "platform/network-extension/NEFacility.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "platform/network-extension/testing/SocketFlowBuilder.h"

namespace qm::ne {
namespace {

// Pauses every flow and lets the test decide when and how it is resumed.
class ScriptedProvider final : public NEFilterDataProvider {
  public:
    std::function<void(const std::shared_ptr<NEFilterFlow>&)> duringHandle;

    void startFilterWithCompletionHandler(ErrorCompletion completion) override {
        applySettings(NEFilterSettings({}, NEFilterAction::allow), std::move(completion));
    }
    void stopFilterWithReason(NEProviderStopReason, std::function<void()> completion) override {
        completion();
    }
    NEFilterNewFlowVerdict handleNewFlow(const std::shared_ptr<NEFilterFlow>& flow) override {
        if (duringHandle) duringHandle(flow);
        return NEFilterNewFlowVerdict::pauseVerdict();
    }
};

struct FacilityTest : ::testing::Test {
    std::shared_ptr<Facility> facility = std::make_shared<Facility>();
    ScopedFacility scoped{facility};
    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();

    void SetUp() override {
        NEProvider::startSystemExtensionMode([this] { return provider; });
    }
};

TEST_F(FacilityTest, StartsOnlyTheRegisteredProviderAndOnlyOnce) {
    EXPECT_THROW(facility->deliver(test::SocketFlowBuilder().build()), std::logic_error);
    EXPECT_EQ(facility->startFilter(), provider);
    EXPECT_THROW(facility->startFilter(), std::logic_error);

    Facility unregistered;
    EXPECT_FALSE(unregistered.hasRegisteredProvider());
    EXPECT_THROW(unregistered.startFilter(), std::logic_error);
}

TEST_F(FacilityTest, ApplySettingsAnswersLaterWithTheErrorAskedFor) {
    facility->failApplySettings("The operation couldn't be completed.");
    facility->startFilter();
    ASSERT_TRUE(facility->waitForStartCompletion());
    ASSERT_EQ(facility->startCompletions().size(), 1u);
    ASSERT_TRUE(facility->startCompletions()[0].has_value());
    EXPECT_EQ(facility->startCompletions()[0]->localizedDescription, "The operation couldn't be completed.");
    EXPECT_EQ(facility->appliedSettings(), std::vector{NEFilterSettings({}, NEFilterAction::allow)});
}

TEST_F(FacilityTest, JournalPairsVerdictsAndResumesByFlowIncludingAnEarlyResume) {
    facility->startFilter();
    const auto early = test::SocketFlowBuilder().build();
    const auto late = test::SocketFlowBuilder().build();
    provider->duringHandle = [&](const std::shared_ptr<NEFilterFlow>& flow) {
        if (flow == early) provider->resumeFlow(flow, NEFilterNewFlowVerdict::dropVerdict());
    };
    EXPECT_EQ(facility->deliver(early), NEFilterNewFlowVerdict::pauseVerdict());
    EXPECT_EQ(facility->deliver(late), NEFilterNewFlowVerdict::pauseVerdict());
    provider->resumeFlow(late, NEFilterNewFlowVerdict::allowVerdict());
    provider->resumeFlow(late, NEFilterNewFlowVerdict::allowVerdict());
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
    const std::vector<NEFilterNewFlowVerdict> resumes = {NEFilterNewFlowVerdict::dropVerdict(),
                                                         NEFilterNewFlowVerdict::allowVerdict(),
                                                         NEFilterNewFlowVerdict::dropVerdict()};
    for (const auto verdict : resumes) provider->resumeFlow(flow, verdict);
    ASSERT_TRUE(facility->waitForResumes(resumes.size()));

    const auto record = facility->flow(flow->identifier());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->resumes, resumes);
    const auto all = facility->flows();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].resumes, resumes);
    EXPECT_EQ(all[0].firstResumeAt, record->firstResumeAt);
}

TEST_F(FacilityTest, StopKeepsTheProvider) {
    facility->startFilter();
    facility->stopFilter(NEProviderStopReason::providerDisabled);
    ASSERT_TRUE(facility->waitForStopCompletion());
    EXPECT_EQ(facility->stopCompletions(), 1u);
    EXPECT_EQ(facility->deliver(test::SocketFlowBuilder().build()), NEFilterNewFlowVerdict::pauseVerdict());
}

}  // namespace
}  // namespace qm::ne
