/*
 * Checks that a session built from the agent's sources reads its password from a file keychain
 * under a temporary root, both when used directly and when installed as the shared session.
 */
#include "agent/elevation/AgentSessionSources.h"

#include <gtest/gtest.h>

#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/elevation/KeychainManager.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

TEST(AgentSessionSourcesTest, TheSessionReadsTheProductAccountPasswordFromTheKeychain) {
    test::TemporarySystemRoot root;
    const auto logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger(logger);
    const auto keychain =
        std::make_shared<KeychainManager>(std::make_shared<FileKeychain>(defaultKeychainFolder()));

    // An account that differs only in case must not be taken for the product account, so the
    // password stays absent until the exact name is saved. Each check builds a new session, so no
    // value from an earlier one can answer.
    ASSERT_TRUE(keychain->saveUserData("quillmark", "other case", true));
    EXPECT_EQ(SessionStorage(agentSessionSources(keychain)).qmAdminPassword(), std::nullopt);
    ASSERT_TRUE(keychain->saveUserData("Quillmark", "secret", true));
    EXPECT_EQ(SessionStorage(agentSessionSources(keychain)).qmAdminPassword(), "secret");
    EXPECT_TRUE(logger->messages("error").empty());
}

TEST(AgentSessionSourcesTest, TheInstalledSessionIsTheProcesssSession) {
    test::TemporarySystemRoot root;
    Logger::Scoped scopedLogger(std::make_shared<test::RecordingLogger>());
    ScopedSessionStorage previous(SessionStorage::shared());
    const auto keychain =
        std::make_shared<KeychainManager>(std::make_shared<FileKeychain>(defaultKeychainFolder()));
    ASSERT_TRUE(keychain->saveUserData("Quillmark", "secret", true));

    // The password is saved before the session is installed, and then read through shared() as
    // other components would.
    SessionStorage::setShared(std::make_shared<SessionStorage>(agentSessionSources(keychain)));
    EXPECT_EQ(SessionStorage::shared()->qmAdminPassword(), "secret");
}

}  // namespace
}  // namespace qm
