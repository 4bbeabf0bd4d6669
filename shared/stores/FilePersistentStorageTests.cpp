/*
 * Runs the policy storage against a real store that can be closed and opened again, so that what
 * is read back comes from disk and not from memory. The tests cover a full round trip with its
 * order, rows whose codes have no model, and a replace that fails halfway. Policies are compared
 * as text with their lists sorted, and the recorded log lines show which failures were reported.
 */
#include "shared/stores/FilePersistentStorage.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/stores/QMStoreModel.h"
#include "shared/stores/testing/ReopenedStorageTest.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

using StoragePolicyStorageTest = test::ReopenedStorageTest<FilePersistentStorage>;

// Ids, paths, date and encryption vary by test; the other fields are fixed and mostly non-empty,
// so that a list or flag lost on the way shows in describe.
QMStoragePolicy storagePolicy(std::string id, std::vector<std::string> paths,
                              std::optional<QMStoragePolicy::Date> expirationDate,
                              QMEncryptionStatus encryption = QMEncryptionStatus::encrypted) {
    return QMStoragePolicy(id, {"alice", "bob"}, paths, {"/usr/bin/cp"}, {"SN-1", "SN-2"},
                           QMPolicyActionIdStr::deny, expirationDate, true, {"USB", "UNC"},
                           QMStoragePolicyType::write, encryption, "Policy " + id, false);
}

// Every field, each list in a fixed order, as the store keeps no order within a policy.
std::string describe(const QMStoragePolicy& policy) {
    // Sorting a copy makes the comparison independent of list order, so "b", "a" and "a", "b" both
    // give [a;b;].
    auto sorted = [](std::vector<std::string> items) {
        std::sort(items.begin(), items.end());
        std::string joined = "[";
        for (const auto& item : items) joined += item + ";";
        return joined + "]";
    };
    std::vector<std::string> paths;
    for (const auto& path : policy.paths()) paths.emplace_back(path.path());
    // The raw tick count is compared, so a date that shifts by even a fraction of a second on its
    // way through the store fails the test.
    const auto expiration =
        policy.expirationDate() ? std::to_string(policy.expirationDate()->time_since_epoch().count()) : "nil";
    return policy.storagePolicyId() + " " + policy.policyName() + " " +
           std::string(caseName(policy.actionId())) + " " + std::string(caseName(policy.policyType())) + " " +
           std::string(caseName(policy.encryptionStatus())) + " log " + std::to_string(policy.logAction()) +
           " remote " + std::to_string(policy.remotePresence()) + " expires " + expiration + " users " +
           sorted(policy.users()) + " paths " + sorted(paths) + " processes " + sorted(policy.processes()) +
           " serials " + sorted(policy.serialNumbers()) + " types " + sorted(policy.deviceTypes());
}

std::vector<std::string> described(const std::vector<QMStoragePolicy>& policies) {
    std::vector<std::string> result;
    for (const auto& policy : policies) result.push_back(describe(policy));
    return result;
}

TEST_F(StoragePolicyStorageTest, PoliciesComeBackAfterARestartInTheOrderOfTheLastAppend) {
    // The ids are deliberately out of order, so sorting by id instead of by index would be
    // noticed. The third policy has empty lists and no date, which must come back empty and not
    // drop the row.
    const std::vector<QMStoragePolicy> policies{
        storagePolicy("s2", {"regex:^/Volumes/[^/]+/Secret/.*$", "/Users/*/Desktop/*"},
                      QMStoragePolicy::Date(1'760'000'000s), QMEncryptionStatus::all),
        storagePolicy("s1", {"/Volumes/*"}, std::nullopt, QMEncryptionStatus::notEncrypted),
        QMStoragePolicy("s3", {}, {}, {}, {}, QMPolicyActionIdStr::permit, std::nullopt, false, {},
                        QMStoragePolicyType::unknown, QMEncryptionStatus::unknown, "Empty", true),
    };
    // The separate operations, as the handler queues them after a download.
    write([](QMStoreContext& context) {
        FilePersistentStorage::appendStoragePolicies({storagePolicy("old", {}, std::nullopt)}, context);
    });
    // Removing in an operation of its own must clear the policy named old, or it would turn up
    // among the fetched ones.
    write([](QMStoreContext& context) { FilePersistentStorage::removeAll(context); });
    write([&](QMStoreContext& context) { FilePersistentStorage::appendStoragePolicies(policies, context); });
    reopen();

    const auto fetched = storage->fetchStoragePolicies();
    EXPECT_EQ(described(fetched), described(policies));
    // The size is asserted first because the lines below index into the list.
    ASSERT_EQ(fetched.size(), 3u);
    EXPECT_FALSE(fetched[1].expirationDate().has_value());
    // The list may come back in another order, so the regex path is searched for and not taken by
    // position.
    const auto& regex = std::find_if(fetched[0].paths().begin(), fetched[0].paths().end(),
                                     [](const QMSearchPath& path) { return path.isContainsRegex(); });
    ASSERT_NE(regex, fetched[0].paths().end());
    // Matching a real path shows that the stored text is compiled into a working pattern again,
    // not merely kept as text.
    EXPECT_TRUE(regex->isMatching("/Volumes/USB/Secret/plan.txt"));
    EXPECT_TRUE(logger->messages("error").empty());
    EXPECT_EQ(logger->messages("debug"), std::vector<std::string>{"File Storage: Fetching items..."});
}

TEST_F(StoragePolicyStorageTest, RecordsWithCodesOutsideTheirListsAreSkippedWithAnErrorLine) {
    storage->replaceAll({storagePolicy("fine", {"/x"}, std::nullopt)});
    // Raw SQL is used since the model cannot hold such codes. The two rows take indexes 1 and 2,
    // after the valid policy at 0, which fixes the order of the error lines below.
    write([](QMStoreContext& context) {
        // Here the encryption option 4 is the value outside its list; the action and type are
        // readable.
        context.execute(
            R"(INSERT INTO "StoragePolicyItem" ("index", "storagePolicyId", "actionId", "policyType", )"
            R"("policyName", "encryptionOption") VALUES (1, 's4', '2', 'read', 'Four', 4))");
        // Here only the type is wrong: codes are compared exactly, so 'Read' is not 'read'.
        context.execute(
            R"(INSERT INTO "StoragePolicyItem" ("index", "storagePolicyId", "actionId", "policyType", )"
            R"("policyName", "encryptionOption") VALUES (2, 'sR', '2', 'Read', 'Capital', 0))");
        context.save();
    });
    const auto fetched = storage->fetchStoragePolicies();
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0].storagePolicyId(), "fine");
    const auto errors = logger->messages("error");
    ASSERT_EQ(errors.size(), 2u) << testing::PrintToString(errors);
    EXPECT_TRUE(
        errors[0].starts_with("File Storage: Cannot get storage policy from DB. Policy "
                              "StoragePolicyItem { index: 1, storagePolicyId: \"s4\""))
        << errors[0];
    EXPECT_TRUE(
        errors[1].starts_with("File Storage: Cannot get storage policy from DB. Policy "
                              "StoragePolicyItem { index: 2, storagePolicyId: \"sR\""))
        << errors[1];
}

TEST_F(StoragePolicyStorageTest, FailedAppendInsideReplaceKeepsThePreviousPolicies) {
    storage->replaceAll({storagePolicy("before", {"/kept"}, std::nullopt)});
    // The trigger is added after the first policy is stored, and makes an insert of the path
    // /refused fail inside the next replace.
    write([](QMStoreContext& context) {
        context.execute(R"(CREATE TRIGGER "refuse" BEFORE INSERT ON "PathItem" WHEN NEW."path" = '/refused' )"
                        R"(BEGIN SELECT RAISE(ABORT, 'refused by the test'); END)");
        context.save();
    });
    // By the time /refused is reached, the old policy is deleted and the new row and its path
    // /fine are inserted, so the rollback has both a delete and inserts to undo.
    storage->replaceAll({storagePolicy("after", {"/fine", "/refused"}, std::nullopt)});
    // The replace is only queued, so the store may not be reopened until it has run.
    queue->waitUntilAllOperationsAreFinished();
    reopen();

    const auto fetched = storage->fetchStoragePolicies();
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0].storagePolicyId(), "before");
    ASSERT_EQ(fetched[0].paths().size(), 1u);
    EXPECT_EQ(fetched[0].paths()[0].path(), "/kept");
    const auto errors = logger->messages("error");
    // A single error, with the append prefix, shows that the delete step went through and the
    // failure came from the insert.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("File Storage: Error appending new items. ")) << errors[0];
}

}  // namespace
}  // namespace qm
