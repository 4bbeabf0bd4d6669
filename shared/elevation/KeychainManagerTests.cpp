/*
 * Checks the manager against a file-backed keychain, wrapped so that a test can see the order of
 * keychain calls and make the next call of one kind fail with a chosen status. The fixture's log
 * sink gathers messages in memory and tests compare them word for word, so a changed log text
 * breaks them. Tables of cases run one scenario over the user data, the authorization key and the
 * computer identifier. The last test needs no fixture and checks how the shared manager is
 * replaced and restored.
 */
#include "shared/elevation/KeychainManager.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <vector>

#include "platform/security/keychain/testing/ScriptedKeychain.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

using Operation = test::ScriptedKeychain::Operation;

class KeychainManagerTest : public ::testing::Test {
  protected:
    std::vector<std::string> errorLines() {
        std::lock_guard lock(mutex);
        return lines;
    }

    // Members are built in this order and destroyed in reverse, so the root is in place before the
    // keychain's folder is worked out.
    test::TemporarySystemRoot root;
    std::shared_ptr<test::ScriptedKeychain> keychain =
        std::make_shared<test::ScriptedKeychain>(std::make_shared<FileKeychain>(defaultKeychainFolder()));
    // Declared before the manager because its log callback locks the mutex and appends to the
    // lines.
    std::mutex mutex;
    std::vector<std::string> lines;
    KeychainManager manager{keychain, [this](OSLogType level, const std::string& message) {
                                std::lock_guard lock(mutex);
                                EXPECT_EQ(level, OSLogType::error);
                                lines.push_back(message);
                            }};
};

TEST_F(KeychainManagerTest, SavingANewItemAddsItAndSavingAgainUpdatesItInPlace) {
    manager.saveAuthKey("key-1", true);
    // The copyMatching is saveValue's own read, which looks whether the item exists; it finds none
    // the first time, so add follows. The second save finds the item and calls update instead.
    EXPECT_EQ(keychain->operations(), (std::vector{Operation::copyMatching, Operation::add}));
    manager.saveAuthKey("key-2", true);
    EXPECT_EQ(keychain->operations(), (std::vector{Operation::copyMatching, Operation::add,
                                                   Operation::copyMatching, Operation::update}));
    EXPECT_EQ(manager.loadAuthKey(), "key-2");
    EXPECT_TRUE(errorLines().empty());
}

// The three saves share one rule and differ in their service and texts.
struct SaveCase {
    const char* name;
    std::function<bool(KeychainManager&)> save;
    std::function<std::optional<std::string>(KeychainManager&)> load;
    std::string savingFailure;
    std::string finalFailure;
};

const std::vector<SaveCase>& saveCases() {
    static const std::vector<SaveCase> cases{
        {"userData", [](KeychainManager& m) { return m.saveUserData("Quillmark", "p@ss", true); },
         [](KeychainManager& m) { return m.loadUserData("Quillmark"); },
         "Keychain Manager: Saving User Data data error: ", "Keychain Manager: Save User Data data error: "},
        {"authKey",
         [](KeychainManager& m) {
             // saveAuthKey returns nothing, so the true only fits the table's signature; the test
             // of two failures therefore checks the result for userData alone.
             m.saveAuthKey("p@ss", true);
             return true;
         },
         [](KeychainManager& m) { return m.loadAuthKey(); },
         "Keychain Manager: Saving Auth Key data error: ", "Keychain Manager: Save Auth Key data error: "},
        {"computerId",
         [](KeychainManager& m) {
             m.saveComputerId("p@ss", true);
             return true;
         },
         [](KeychainManager& m) { return m.loadComputerId(); },
         "Keychain Manager: Saving ComputerId data error: ",
         "Keychain Manager: Saving ComputerId data error: "},
    };
    return cases;
}

TEST_F(KeychainManagerTest, ASaveThatFailsOnceSucceedsAfterDeletingTheOldItemWithOneLine) {
    for (const auto& item : saveCases()) {
        SCOPED_TRACE(item.name);
        lines.clear();
        // This service holds no item yet, so the save takes the add path and meets this failure.
        // errSecDuplicateItem is -25299, the number in the expected line. The add after the
        // deletion has no failure queued and succeeds.
        keychain->failNext(Operation::add, errSecDuplicateItem);
        EXPECT_TRUE(item.save(manager));
        EXPECT_EQ(errorLines(),
                  std::vector<std::string>{item.savingFailure +
                                           "Unhandeled error with status -25299. Trying to delete "
                                           "old value..."});
        EXPECT_EQ(item.load(manager), "p@ss");
    }
}

TEST_F(KeychainManagerTest, ASaveThatFailsTwiceGivesUpAfterTwoLines) {
    for (const auto& item : saveCases()) {
        SCOPED_TRACE(item.name);
        lines.clear();
        // One failure for each attempt: both stop at their opening read, before an update or an
        // add. errSecIO is -36.
        keychain->failNext(Operation::copyMatching, errSecIO);
        keychain->failNext(Operation::copyMatching, errSecIO);
        const bool saved = item.save(manager);
        if (std::string(item.name) == "userData") {
            EXPECT_FALSE(saved);
        }
        EXPECT_EQ(errorLines(),
                  (std::vector<std::string>{
                      item.savingFailure + "Unhandeled error with status -36. Trying to delete old value...",
                      item.finalFailure + "Unhandeled error with status -36"}));
        // Both failures are used up, so this load really searches, and it finds nothing because
        // neither attempt wrote.
        EXPECT_EQ(item.load(manager), std::nullopt);
    }
}

TEST_F(KeychainManagerTest, LoadingFindsOnlyTheExactAccountAndLogsNothingWhenThereIsNone) {
    EXPECT_EQ(manager.loadUserData("Quillmark"), std::nullopt);  // no item of the service at all
    // This name differs from the one looked up only in the case of its first letter, so the test
    // shows that accounts match case-sensitively.
    ASSERT_TRUE(manager.saveUserData("quillmark", "lower", true));
    ASSERT_TRUE(manager.saveUserData("Other", "other", true));
    EXPECT_EQ(manager.loadUserData("Quillmark"), std::nullopt);
    EXPECT_EQ(manager.loadUserData("quillmark"), "lower");
    ASSERT_TRUE(manager.saveUserData("root", "not a registration", true));
    EXPECT_EQ(manager.loadAuthKey(), std::nullopt);  // same account, other service
    EXPECT_TRUE(errorLines().empty());
}

TEST_F(KeychainManagerTest, ALoadThatFailsLogsItsTextAndGivesNone) {
    struct Case {
        std::function<std::optional<std::string>(KeychainManager&)> load;
        std::string line;
    };
    const std::vector<Case> cases{
        {[](KeychainManager& m) { return m.loadAuthKey(); }, "Keychain Manager: Loading Auth Key error: "},
        {[](KeychainManager& m) { return m.loadComputerId(); },
         "Keychain Manager: Loading ComputerId error: "},
        {[](KeychainManager& m) { return m.loadUserData("root"); },
         "Keychain Manager: Loading User Data error: "},
    };
    for (const auto& item : cases) {
        lines.clear();
        // The load's first keychain call is the listing, so the failure strikes there, before an
        // account is compared.
        keychain->failNext(Operation::copyMatching, errSecIO);
        EXPECT_EQ(item.load(manager), std::nullopt);
        EXPECT_EQ(errorLines(), std::vector<std::string>{item.line + "Unhandeled error with status -36"});
    }
}

TEST_F(KeychainManagerTest, DeletingTheRegistrationKeepsTheAccountPassword) {
    // Three services are filled first, so the test would notice a deletion that missed one of the
    // two registration items or took the password too.
    manager.saveComputerId("computer", true);
    manager.saveAuthKey("key", true);
    ASSERT_TRUE(manager.saveUserData("Quillmark", "password", true));
    manager.deleteRegistrationItems();
    EXPECT_EQ(manager.loadComputerId(), std::nullopt);
    EXPECT_EQ(manager.loadAuthKey(), std::nullopt);
    EXPECT_EQ(manager.loadUserData("Quillmark"), "password");
    manager.deleteRegistrationItems();  // nothing left to delete: no line
    EXPECT_TRUE(errorLines().empty());
}

TEST(KeychainManagerSharedTest, AScopedManagerStandsInAndIsPutBack) {
    const auto before = KeychainManager::shared();
    // Only pointers are compared; the test neither loads nor saves through this manager, so the
    // folder need not exist.
    auto replacement = std::make_shared<KeychainManager>(std::make_shared<FileKeychain>("/nonexistent"));
    {
        ScopedKeychainManager scoped(replacement);
        EXPECT_EQ(KeychainManager::shared(), replacement);
    }
    EXPECT_EQ(KeychainManager::shared(), before);
}

}  // namespace
}  // namespace qm
