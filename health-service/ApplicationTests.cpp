#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "health-service/Application.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchSemaphore.h"
#include "platform/dispatch/testing/Counter.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"

using namespace std::chrono_literals;

namespace qm::healthservice {
namespace {

// A link that connects nowhere: it records each connect and each offer,
// with the time of the manual clock, and answers the offers from a script
// (false once the script is used up).
class ScriptedLink : public HealthServiceCommunication {
  public:
    ScriptedLink(std::shared_ptr<HealthServiceReverseMessage> message, std::shared_ptr<ManualClock> clock,
                 std::deque<bool> answers)
        : HealthServiceCommunication(std::move(message), {}), clock_(std::move(clock)), answers_(answers) {}

    void connectToAgent() override { connects.add(); }
    bool sendReverseEndpoint() override {
        std::lock_guard lock(mutex_);
        offerTimes_.push_back(clock_->uptimeNanoseconds());
        offers.add();
        if (answers_.empty()) return false;
        const bool answer = answers_.front();
        answers_.pop_front();
        return answer;
    }
    // The offers' times in seconds after the first.
    std::vector<double> offerSeconds() const {
        std::lock_guard lock(mutex_);
        std::vector<double> seconds;
        for (const auto time : offerTimes_) seconds.push_back(double(time - offerTimes_.front()) / 1e9);
        return seconds;
    }

    test::Counter connects;
    test::Counter offers;

  private:
    const std::shared_ptr<ManualClock> clock_;
    mutable std::mutex mutex_;
    std::deque<bool> answers_;
    std::vector<std::uint64_t> offerTimes_;
};

class ApplicationTest : public ::testing::Test {
  protected:
    void startWith(std::deque<bool> answers) {
        Application::Collaborators collaborators;
        collaborators.clock = clock;
        // The deadline is taken before the sleep is counted, so an advance
        // the test makes once it sees the count always ends this sleep.
        collaborators.sleep = [this](std::chrono::nanoseconds duration) {
            const auto deadline = DispatchTime::now() + duration;
            sleeps.add();
            DispatchSemaphore().wait(deadline);
        };
        collaborators.makeCommunication = [this,
                                           answers](std::shared_ptr<HealthServiceReverseMessage> message) {
            link = std::make_shared<ScriptedLink>(std::move(message), clock, answers);
            return link;
        };
        application = Application::create(collaborators);
    }
    // Lets the application go and waits until no task of it runs any more:
    // each holds it while it runs.
    bool waitUntilTasksEnd() {
        const std::weak_ptr<Application> weak = application;
        application.reset();
        const auto bound = std::chrono::steady_clock::now() + 20s;
        while (!weak.expired()) {
            if (std::chrono::steady_clock::now() > bound) return false;
            std::this_thread::yield();
        }
        return true;
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScopedClock scopedClock{clock};
    std::shared_ptr<test::RecordingLogger> log = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{log};
    test::Counter sleeps;
    std::shared_ptr<ScriptedLink> link;
    std::shared_ptr<Application> application;
};

TEST_F(ApplicationTest, FailingOffersAreRepeatedSixTimesThreeSecondsApartThenNoMore) {
    startWith({});
    ASSERT_TRUE(link->offers.waitFor(1));
    for (int sleep = 1; sleep <= 5; ++sleep) {
        ASSERT_TRUE(sleeps.waitFor(sleep));
        EXPECT_EQ(link->offers.value(), sleep);  // no offer before the 3 s have passed
        clock->advance(3s);
        ASSERT_TRUE(link->offers.waitFor(sleep + 1));
    }
    ASSERT_TRUE(waitUntilTasksEnd());
    clock->advance(600s);
    EXPECT_EQ(link->offerSeconds(), (std::vector<double>{0, 3, 6, 9, 12, 15}));
    EXPECT_EQ(sleeps.value(), 5);
    EXPECT_EQ(link->connects.value(), 1);
    EXPECT_EQ(log->messages("info"), std::vector<std::string>{"Application: Starting communication..."});
    EXPECT_TRUE(log->messages("error").empty());  // a run ends without a line
}

TEST_F(ApplicationTest, FirstOfferTakenMeansNoRetry) {
    startWith({true});
    ASSERT_TRUE(link->offers.waitFor(1));
    ASSERT_TRUE(waitUntilTasksEnd());
    EXPECT_EQ(link->offers.value(), 1);
    EXPECT_EQ(sleeps.value(), 0);
}

TEST_F(ApplicationTest, OfferTakenAtTheThirdAttemptEndsTheRun) {
    startWith({false, false, true});
    for (int sleep = 1; sleep <= 2; ++sleep) {
        ASSERT_TRUE(sleeps.waitFor(sleep));
        clock->advance(3s);
    }
    ASSERT_TRUE(link->offers.waitFor(3));
    ASSERT_TRUE(waitUntilTasksEnd());
    EXPECT_EQ(link->offerSeconds(), (std::vector<double>{0, 3, 6}));
}

TEST_F(ApplicationTest, LostLinkRestartsTheWholeStartThreeSecondsLaterEveryTime) {
    startWith({true, true, true});
    ASSERT_TRUE(link->offers.waitFor(1));
    for (int restart = 1; restart <= 2; ++restart) {
        application->healthServiceCommunicationFailed();
        ASSERT_TRUE(sleeps.waitFor(restart));
        EXPECT_EQ(link->connects.value(), restart);
        clock->advance(2s);
        EXPECT_EQ(link->connects.value(), restart);
        clock->advance(1s);
        ASSERT_TRUE(link->connects.waitFor(restart + 1));
        ASSERT_TRUE(link->offers.waitFor(restart + 1));
    }
    ASSERT_TRUE(waitUntilTasksEnd());
    EXPECT_EQ(log->messages("error"),
              std::vector<std::string>(
                  2, "Application: Communication with Quillmark Agent failed. Restarting in 3 seconds..."));
    EXPECT_EQ(log->messages("info"), std::vector<std::string>(3, "Application: Starting communication..."));
}

TEST_F(ApplicationTest, AgentRestartOffersOnceWhenTheAgentTakesIt) {
    startWith({true, true});
    ASSERT_TRUE(link->offers.waitFor(1));
    application->agentRestarted();
    ASSERT_TRUE(link->offers.waitFor(2));
    ASSERT_TRUE(waitUntilTasksEnd());
    clock->advance(60s);
    EXPECT_EQ(link->offers.value(), 2);
    EXPECT_EQ(link->connects.value(), 1);
    EXPECT_EQ(sleeps.value(), 0);
}

// A restarted agent is found by its process before it listens, and a
// message to its service fails while nobody listens there: the offer is
// repeated as at a start, on the same connection, until the agent takes it.
TEST_F(ApplicationTest, AgentRestartOfferMadeBeforeTheAgentListensIsRepeated) {
    startWith({true, false, false, true});
    ASSERT_TRUE(link->offers.waitFor(1));
    application->agentRestarted();
    for (int sleep = 1; sleep <= 2; ++sleep) {
        ASSERT_TRUE(sleeps.waitFor(sleep));
        clock->advance(3s);
    }
    ASSERT_TRUE(link->offers.waitFor(4));
    ASSERT_TRUE(waitUntilTasksEnd());
    EXPECT_EQ(link->offerSeconds(), (std::vector<double>{0, 0, 3, 6}));
    EXPECT_EQ(link->connects.value(), 1);
}

TEST_F(ApplicationTest, HandshakeIsTheGuardsVerdict) {
    startWith({true});
    for (std::int32_t pid = 1; pid <= 5; ++pid) EXPECT_TRUE(application->handshake(pid));
    EXPECT_FALSE(application->handshake(6));
    EXPECT_EQ(application->agentStartupManager->agentStartCount(), 1);
    ASSERT_TRUE(waitUntilTasksEnd());
}

}  // namespace
}  // namespace qm::healthservice
