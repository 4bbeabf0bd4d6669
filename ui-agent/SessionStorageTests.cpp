/*
 * Checks how the UI agent's settings are read from the user defaults and how the storage seeded
 * with them behaves. The first test writes the two keys into a fresh root, loads them back and
 * builds a storage from the result. The others build a storage directly and check its starting
 * values, the choice of request server and the exact log lines of the setters. The last one swaps
 * the process-wide storage for one scope and checks both the swap and its end.
 */
#include "ui-agent/SessionStorage.h"

#include <gtest/gtest.h>

#include "platform/defaults/UserDefaults.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/server/QMNetworkConfig.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::uiagent {
namespace {

TEST(UIAgentUserDefaultsManagerTest, SettingsOnlyWhenBothKeysHoldTexts) {
    struct Case {
        const char* name;
        std::optional<std::string> requestEmail;
        std::optional<std::string> updateHash;
        // Stores the number 7 under "UpdateHash", to tell a key that holds the wrong type from one
        // that is absent.
        bool hashAsNumber;
        std::optional<UIAgentSettings> expected;
    };
    const std::vector<Case> cases{
        {"both", "me@example.com", "abc", false, UIAgentSettings{"me@example.com", "abc"}},
        {"both empty texts", "", "", false, UIAgentSettings{"", ""}},
        {"request e-mail alone", "me@example.com", std::nullopt, false, std::nullopt},
        {"update hash alone", std::nullopt, "abc", false, std::nullopt},
        {"hash not a text", "me@example.com", std::nullopt, true, std::nullopt},
        {"neither", std::nullopt, std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        // Made anew in each pass and before the defaults, so the keys one case stores cannot
        // satisfy the next.
        qm::test::TemporarySystemRoot root;
        UserDefaults defaults(UserDefaultsManager::domain);
        if (c.requestEmail) {
            ASSERT_TRUE(defaults.setString("RequestEmail", *c.requestEmail));
        }
        if (c.updateHash) {
            ASSERT_TRUE(defaults.setString("UpdateHash", *c.updateHash));
        }
        if (c.hashAsNumber) {
            ASSERT_TRUE(defaults.setInteger("UpdateHash", 7));
        }
        EXPECT_EQ(UserDefaultsManager::loadUIAgentSettings(), c.expected) << c.name;
        // The storage seeds itself from them, empty texts otherwise.
        SessionStorage storage(UserDefaultsManager::loadUIAgentSettings());
        EXPECT_EQ(storage.uiAgentSettings(), c.expected.value_or(UIAgentSettings{})) << c.name;
    }
}

TEST(UIAgentSessionStorageTest, StartsWithTheDefaultServerAndEmptyValues) {
    SessionStorage storage(std::nullopt);
    EXPECT_EQ(storage.customApiServer(), std::nullopt);
    EXPECT_EQ(storage.apiServer(), QMNetworkConfig::Urls::DefaultApiHostname());
    EXPECT_EQ(storage.computerRegisterInfo(), (ComputerRegisterInfo{"", ""}));
    EXPECT_EQ(storage.uiAgentSettings(), (UIAgentSettings{"", ""}));
    EXPECT_EQ(storage.updatePath(), "");
    // No finder was passed, so the constructor must have made its own.
    ASSERT_NE(storage.serverFinder(), nullptr);
    EXPECT_EQ(storage.requestServer(), QMNetworkConfig::Urls::DefaultApiHostname());
}

TEST(UIAgentSessionStorageTest, AnEmptyCustomServerIsStoredButRequestsGoToTheApiServer) {
    auto logger = std::make_shared<qm::test::RecordingLogger>();
    // Installed before the first setter runs, since the lists below must hold each line the
    // setters log.
    Logger::Scoped scopedLogger(logger);
    SessionStorage storage(std::nullopt);
    storage.setApiServer("https://api.example.com/");
    storage.setCustomApiServer("https://custom.example.com/");
    EXPECT_EQ(storage.requestServer(), "https://custom.example.com/");

    storage.setCustomApiServer("");
    EXPECT_EQ(storage.customApiServer(), std::optional<std::string>(""));
    EXPECT_EQ(storage.requestServer(), "https://api.example.com/");

    // Clearing the custom server is logged too, with nothing after "to ". The whole list is
    // compared, so an extra info line would fail the test.
    EXPECT_EQ(
        logger->messages("info"),
        (std::vector<std::string>{"Session Storage: Setting custom API server to https://custom.example.com/",
                                  "Session Storage: Setting custom API server to "}));
    EXPECT_EQ(logger->messages("debug"),
              (std::vector<std::string>{"Session Storage: Setting API server to https://api.example.com/"}));
}

TEST(UIAgentSessionStorageTest, TheSharedStorageIsReplacedForOneScope) {
    // Held beyond the inner scope, so no storage made later can have the same address and the last
    // comparison stays meaningful.
    const auto installed = std::make_shared<SessionStorage>(UIAgentSettings{"a@example.com", "h"});
    {
        ScopedSessionStorage scoped(installed);
        EXPECT_EQ(SessionStorage::shared().get(), installed.get());
        EXPECT_EQ(SessionStorage::shared()->uiAgentSettings().requestEmail, "a@example.com");
    }
    EXPECT_NE(SessionStorage::shared().get(), installed.get());
}

}  // namespace
}  // namespace qm::uiagent
