/*
 * Checks where a policy list ends up, in memory, in the store or in both, and whether the
 * stale-decisions handler is told. The first test runs without a database; the others share a
 * fixture with a loaded testbed database and compare lists by their ids. The last one makes the
 * store refuse an insert, to see that memory takes the new list while the store keeps the old one.
 */
#include "agent/storage-control/StoragePolicyHandler.h"

#include <gtest/gtest.h>

#include "agent/application-control/testing/ApplicationControlTestbed.h"
#include "shared/stores/FilePersistentStorage.h"
#include "shared/stores/QMStoreOperationQueue.h"

namespace qm {
namespace {

// Just the id and the paths vary; the rest is a fixed deny of writes on USB, so comparing ids is
// enough to tell the lists apart.
QMStoragePolicy policy(std::string id, std::vector<std::string> paths) {
    return QMStoragePolicy(std::move(id), {}, paths, {}, {}, QMPolicyActionIdStr::deny, std::nullopt, false,
                           {"USB"}, QMStoragePolicyType::write, QMEncryptionStatus::all, "P", false);
}

std::vector<std::string> ids(const std::vector<QMStoragePolicy>& policies) {
    std::vector<std::string> result;
    for (const auto& p : policies) result.push_back(p.storagePolicyId());
    return result;
}

TEST(StoragePolicyHandler, KeepsWhatItIsGivenInMemory) {
    auto storage = std::make_shared<StoragePoliciesInternalStorage>();
    StoragePolicyHandler handler(storage, nullptr);
    EXPECT_FALSE(storage->hasStoragePolicies());
    handler.setStoragePolicies(
        {QMStoragePolicy("s1", {}, {"/Volumes/*"}, {}, {}, QMPolicyActionIdStr::deny, std::nullopt, false,
                         {"USB"}, QMStoragePolicyType::write, QMEncryptionStatus::all, "P", false)},
        false);
    EXPECT_TRUE(storage->hasStoragePolicies());
    // An empty list replaces what was held like any other list. With the flag true the call
    // returns before the null database is looked at.
    handler.setStoragePolicies({}, true);
    EXPECT_FALSE(storage->hasStoragePolicies());
}

class StoragePolicyHandlerStoreTest : public ::testing::Test {
  public:
    test::ApplicationControlTestbed bed;
    std::shared_ptr<StoragePoliciesInternalStorage> storage =
        std::make_shared<StoragePoliciesInternalStorage>(bed.clock);
    // Must come after bed and storage, whose pointers it copies. SetUp loads the database later,
    // which still works because the handler asks for fileStorage() at each call.
    StoragePolicyHandler handler{storage, bed.database};
    int told = 0;

    void SetUp() override {
        bed.loadDatabase();
        storage->setStaleDecisionsHandler([this] { ++told; });
    }
    std::vector<std::string> stored() const {
        const auto files = bed.database->fileStorage();
        // Writes may still be queued; without this wait the fetch could run ahead of them and give
        // the earlier list.
        files->persistentContainerQueue()->waitUntilAllOperationsAreFinished();
        return ids(files->fetchStoragePolicies());
    }
};

TEST_F(StoragePolicyHandlerStoreTest, ADownloadedListIsStoredAndMakesAnswersStaleAStoredOneIsOnlyPutInForce) {
    handler.setStoragePolicies({policy("a", {"/x"}), policy("b", {"/y"})}, false);
    EXPECT_EQ(stored(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(told, 1);

    // With the flag true, memory goes from a, b to c, while the store stays at a, b and told stays
    // at 1.
    handler.setStoragePolicies({policy("c", {"/z"})}, true);
    EXPECT_EQ(ids(storage->storagePolicies()), std::vector<std::string>{"c"});
    EXPECT_EQ(stored(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(told, 1);
}

// Replacing the stored copy by a delete and then a separate append would
// lose every stored policy when the append fails.
TEST_F(StoragePolicyHandlerStoreTest, AFailedStoredReplaceKeepsTheOldCopy) {
    handler.setStoragePolicies({policy("before", {"/kept"})}, false);
    EXPECT_EQ(stored(), std::vector<std::string>{"before"});
    bed.database->fileStorage()->performOnBackgroundContext([](QMStoreContext& context) {
        context.execute(R"(CREATE TRIGGER "refuse" BEFORE INSERT ON "PathItem" WHEN NEW."path" = '/refused' )"
                        R"(BEGIN SELECT RAISE(ABORT, 'refused by the test'); END)");
        context.save();
    });

    handler.setStoragePolicies({policy("after", {"/fine", "/refused"})}, false);
    EXPECT_EQ(stored(), std::vector<std::string>{"before"});
    // The new list is in force all the same.
    EXPECT_EQ(ids(storage->storagePolicies()), std::vector<std::string>{"after"});
    const auto errors = bed.logger->messages("error");
    ASSERT_EQ(errors.size(), 1u);
    // The message names the appending step, so the delete of the old rows had already gone through
    // and was undone with the failed insert.
    EXPECT_TRUE(errors[0].starts_with("File Storage: Error appending new items. ")) << errors[0];
}

}  // namespace
}  // namespace qm
