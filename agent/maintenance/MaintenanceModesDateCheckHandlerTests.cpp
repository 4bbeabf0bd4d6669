#include "agent/maintenance/MaintenanceModesDateCheckHandler.h"

#include <gtest/gtest.h>

#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/stores/MaintenanceModePersistentStorage.h"
#include "shared/stores/QMStoreModel.h"
#include "tests/support/TemporaryDirectory.h"

using namespace std::chrono_literals;

namespace qm {
namespace {

constexpr std::int64_t jan1 = 1'704'067'200;  // 2024-01-01T00:00:00 UTC

MaintenanceMode mode(std::string id, std::string start, std::string end) {
    QMMaintenanceMode server;
    server.maintenanceId = std::move(id);
    server.type = QMMaintenanceType::learning;
    server.startDate = std::move(start);
    server.endDate = std::move(end);
    return MaintenanceMode(server);
}

// Stands for the agent's central object: records the calls and handles expired modes the way the
// agent does, through the storage.
class RecordingDelegate final : public MaintenanceModeDateCheckDelegate {
  public:
    void handleExpiredMaintenanceModes() override {
        calls.push_back("expired");
        if (storage && storage->hasExpiredMaintenanceModes()) storage->removeExpiredMaintenanceModes();
    }
    void sendMaintenanceModesToUIAgent() override {
        calls.push_back("send " +
                        std::to_string(storage->getMaintenanceModeCollection()->maintenanceModes.size()));
    }
    std::shared_ptr<MaintenanceModePersistentStorage> maintenanceModeStorage() const override {
        return storage;
    }

    std::shared_ptr<MaintenanceModePersistentStorage> storage;
    std::vector<std::string> calls;
};

class DateCheckTest : public ::testing::Test {
  protected:
    DateCheckTest() {
        handler->delegate = delegate;
        handler->start(30);
    }
    ~DateCheckTest() override { queue->waitUntilAllOperationsAreFinished(); }

    void loadStore(std::vector<MaintenanceMode> modes) {
        delegate->storage = std::make_shared<MaintenanceModePersistentStorage>(
            QMPersistentContainer::load(*QMStoreModel::named(policyModelName), directory / "store.db", false),
            queue, clock);
        delegate->storage->replaceMaintenanceModes(std::move(modes));
    }
    // The calls of the firings that moving the clock on causes.
    std::vector<std::string> advance(std::chrono::nanoseconds by) {
        delegate->calls.clear();
        clock->advance(by);
        drainMainQueue();
        return delegate->calls;
    }

    test::TemporaryDirectory directory;
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<ManualClock> clock =
        std::make_shared<ManualClock>(1'000'000'000, MaintenanceMode::Date(std::chrono::seconds(jan1)));
    std::shared_ptr<QMStoreOperationQueue> queue = std::make_shared<QMStoreOperationQueue>();
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<MaintenanceModesDateCheckHandler> handler =
        std::make_shared<MaintenanceModesDateCheckHandler>(clock);
};

using Calls = std::vector<std::string>;

TEST_F(DateCheckTest, RepeatsEveryThirtySecondsOnTheMainRunLoop) {
    const auto& timer = handler->maintenanceModeDateCheckTimer();
    ASSERT_TRUE(timer);
    EXPECT_EQ(timer->timeInterval(), 30.0);
    EXPECT_TRUE(timer->repeats());
    EXPECT_EQ(timer->tolerance(), 1.0);

    // Before the policy store has loaded only the expired-modes handler runs.
    EXPECT_EQ(advance(29s), Calls{});
    EXPECT_EQ(advance(1s), Calls{"expired"});
    loadStore({});
    EXPECT_EQ(advance(30s), Calls{"expired"});
    loadStore({mode("open", "2024-01-01T00:00:00", "2024-01-02T00:00:00")});
    EXPECT_EQ(advance(30s), (Calls{"expired", "send 1"}));
    EXPECT_EQ(advance(30s), (Calls{"expired", "send 1"}));
}

TEST_F(DateCheckTest, AModeIsDroppedAtTheFirstFiringAfterItsEnd) {
    // The handler fires at 00:00:30, 00:01:00, …; "short" ends at 00:01:10, "later" opens at 00:02:00.
    loadStore({mode("short", "2024-01-01T00:00:00", "2024-01-01T00:01:10"),
               mode("later", "2024-01-01T00:02:00", "2024-01-01T00:03:00")});
    EXPECT_EQ(advance(30s), (Calls{"expired", "send 2"}));
    EXPECT_EQ(advance(30s), (Calls{"expired", "send 2"}));
    // 00:01:30: "short" has ended and "later" has not begun, so nothing is sent.
    EXPECT_EQ(advance(30s), Calls{"expired"});
    EXPECT_EQ(delegate->storage->getMaintenanceModeCollection()->maintenanceModes.size(), 1u);
    EXPECT_EQ(advance(30s), (Calls{"expired", "send 1"}));
}

TEST_F(DateCheckTest, NothingHappensOnceTheDelegateOrTheHandlerIsGone) {
    loadStore({mode("open", "", "")});
    std::weak_ptr<RecordingDelegate> gone = delegate;
    delegate.reset();
    clock->advance(30s);
    EXPECT_GT(drainMainQueue(), 0u);
    EXPECT_TRUE(gone.expired());

    const RunLoopTimer timer = *handler->maintenanceModeDateCheckTimer();
    handler.reset();
    EXPECT_FALSE(timer.isValid());
    clock->advance(30s);
    EXPECT_EQ(drainMainQueue(), 0u);
}

// The agent starts the check again when it enforces again after a stop it
// kept its process through: the first timer went on beside the new one, and
// every stop undone added one more check per interval.
TEST_F(DateCheckTest, AStartAgainReplacesTheTimerRatherThanAddingOne) {
    const RunLoopTimer first = *handler->maintenanceModeDateCheckTimer();
    handler->start(30);
    EXPECT_FALSE(first.isValid());
    EXPECT_EQ(advance(30s), Calls{"expired"});
    EXPECT_EQ(advance(30s), Calls{"expired"});
}

}  // namespace
}  // namespace qm
