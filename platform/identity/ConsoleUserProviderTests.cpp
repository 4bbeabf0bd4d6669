/*
 * A temporary root gets seat and session records, and the session provider is asked who owns the
 * console. The seat's ACTIVE value leads to a session file whose USER value is the answer, unless
 * QUILLMARK_CONSOLE_USER overrides it. The last test covers the process-wide provider instead and
 * needs no records.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/identity/ConsoleUserProvider.h"
#include "platform/root/EnvironmentSetting.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

class SessionConsoleUser : public ::testing::Test {
  protected:
    // The environment is shared by the whole test process, so a value set outside or by an earlier
    // test would otherwise decide the answer.
    void SetUp() override { ::unsetenv("QUILLMARK_CONSOLE_USER"); }
    void TearDown() override { ::unsetenv("QUILLMARK_CONSOLE_USER"); }

    void writeState(const std::string& relative, const std::string& contents) {
        const fs::path path = root.path() / "run/systemd" / relative;
        fs::create_directories(path.parent_path());
        // The unnamed stream is closed at the end of the statement, so the record is complete on
        // disk before the provider reads it.
        std::ofstream(path) << contents;
    }

    test::TemporarySystemRoot root;
    SessionConsoleUserProvider provider;
};

TEST_F(SessionConsoleUser, OwnerOfTheActiveSession) {
    writeState("seats/seat0", "IS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=1001\n");
    writeState("sessions/c2", "UID=1001\nUSER=ann\nACTIVE=1\n");
    EXPECT_EQ(provider.consoleUser(), "ann");
}

TEST_F(SessionConsoleUser, NobodyOwnsTheConsole) {
    EXPECT_EQ(provider.consoleUser(), std::nullopt);  // no seat at all
    writeState("seats/seat0", "IS_SEAT0=1\n");
    EXPECT_EQ(provider.consoleUser(), std::nullopt);  // no active session
    writeState("seats/seat0", "ACTIVE=c9\n");
    EXPECT_EQ(provider.consoleUser(), std::nullopt);  // session record missing
    // A file sessions/x does exist and names ann, so a provider that kept only the last part of
    // the path would answer "ann" here.
    writeState("seats/seat0", "ACTIVE=../../../etc/x\n");
    writeState("sessions/x", "USER=ann\n");
    EXPECT_EQ(provider.consoleUser(), std::nullopt);  // not a plain session name
}

TEST_F(SessionConsoleUser, SettingWins) {
    writeState("seats/seat0", "ACTIVE=c2\n");
    writeState("sessions/c2", "USER=ann\n");
    ::setenv("QUILLMARK_CONSOLE_USER", "bob", 1);
    EXPECT_EQ(provider.consoleUser(), "bob");
    ::setenv("QUILLMARK_CONSOLE_USER", "", 1);
    // An empty setting counts as none, so the records decide again.
    EXPECT_EQ(provider.consoleUser(), "ann");
}

TEST_F(SessionConsoleUser, SettingIgnoredWhenPrivilegesWereGained) {
    writeState("seats/seat0", "ACTIVE=c2\n");
    writeState("sessions/c2", "USER=ann\n");
    ::setenv("QUILLMARK_CONSOLE_USER", "bob", 1);
    const ScopedStartPrivileges privileges(std::make_shared<const StartPrivileges>(StartPrivileges{true}));
    EXPECT_EQ(provider.consoleUser(), "ann");
}

TEST(ConsoleUserProvider, TestSeamInstallsAndRestores) {
    const auto original = consoleUserProvider();
    {
        const ScopedConsoleUserProvider scoped(std::make_shared<FixedConsoleUserProvider>("carol"));
        EXPECT_EQ(consoleUserProvider()->consoleUser(), "carol");
    }
    // The pointers are compared, so the very same provider object must be back, not merely an
    // equal one.
    EXPECT_EQ(consoleUserProvider(), original);
}

}  // namespace
}  // namespace qm
