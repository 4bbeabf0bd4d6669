#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "agent/core/Logger.h"
#include "agent/core/testing/RecordingLogger.h"
#include "agent/stores/PolicyDatabase.h"
#include "shared/sqlite/QMSQLiteDatabase.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

class PolicyDatabaseTest : public ::testing::Test {
  protected:
    void load() {
        std::promise<bool> loaded;
        database.loadStore("BlockedFilePersistence", path, false,
                           [&](bool success) { loaded.set_value(success); });
        auto future = loaded.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        ASSERT_TRUE(future.get());
    }

    test::TemporaryDirectory directory;
    const std::string path = directory / "QuillmarkStorage.db";
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    PolicyDatabase database;
};

TEST_F(PolicyDatabaseTest, WithoutAContainerNothingIsBuiltOrReturned) {
    EXPECT_FALSE(database.initializeStorages());
    EXPECT_FALSE(database.exclusionsStorage());
    EXPECT_EQ(logger->messages("error"),
              std::vector<std::string>{"Storage Manager: Container is not initialized"});
}

TEST_F(PolicyDatabaseTest, EachInitializationBuildsNewStoragesAndLoadsWhatIsStored) {
    load();
    ASSERT_TRUE(database.initializeStorages());
    const auto first = database.exclusionsStorage();
    ASSERT_TRUE(first);
    first->setExclusions({{"/bin/a", {QMExclusion("/bin/a", QMExclusionType::execute, "", "")}}});
    database.persistentContainerQueue()->waitUntilAllOperationsAreFinished();

    ASSERT_TRUE(database.initializeStorages());
    const auto second = database.exclusionsStorage();
    EXPECT_NE(second, first);
    EXPECT_TRUE(second->isExcluded("/bin/a", QMExclusionType::execute, "anyone"));
    EXPECT_TRUE(logger->messages("error").empty());
}

TEST_F(PolicyDatabaseTest, AFetchErrorIsRaisedAndTheStoragesStayBuilt) {
    load();
    QMSQLiteDatabase(path, {QMSQLiteOpenFlagType::readWrite}).exec("DROP TABLE \"ExclusionItem\"");
    EXPECT_THROW(database.initializeStorages(), QMStoreError);
    EXPECT_TRUE(database.exclusionsStorage());
}

}  // namespace
}  // namespace qm
