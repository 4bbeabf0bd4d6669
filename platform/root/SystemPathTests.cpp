/*
 * Checks how systemPath builds a path from QUILLMARK_ROOT, from a temporary root and in a process
 * that gained privileges. The tests change the environment of the whole process, so each one has
 * to undo its change before the next runs.
 */
#include "platform/root/SystemPath.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/root/EnvironmentSetting.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

TEST(SystemPath, RootFromEnvironmentOverrideAndDefault) {
    struct Case {
        const char* root;  // nullptr: variable unset
        const char* input;
        const char* expected;
    };
    // Unset, empty and "/" all leave the input as it is; trailing slashes of a root are dropped,
    // so the join has just one.
    const Case cases[] = {
        {nullptr, "/Library/Application Support/Quillmark/", "/Library/Application Support/Quillmark/"},
        {"", "/etc/pam.d/sudo", "/etc/pam.d/sudo"},
        {"/", "/etc/pam.d/sudo", "/etc/pam.d/sudo"},
        {"/tmp/root", "/etc/pam.d/sudo", "/tmp/root/etc/pam.d/sudo"},
        {"/tmp/root///", "/var/db/auth.db", "/tmp/root/var/db/auth.db"},
        {"/tmp/root", "/", "/tmp/root/"},
    };
    // getenv returns a pointer into the environment, which setenv may overwrite or free, so the
    // value is copied; the pointer is later only tested for null, to tell unset from empty.
    const char* saved = std::getenv("QUILLMARK_ROOT");
    std::string savedValue = saved ? saved : "";
    for (const auto& c : cases) {
        if (c.root)
            setenv("QUILLMARK_ROOT", c.root, 1);
        else
            unsetenv("QUILLMARK_ROOT");
        EXPECT_EQ(systemPath(c.input), c.expected) << (c.root ? c.root : "(unset)") << " " << c.input;
    }
    if (saved)
        setenv("QUILLMARK_ROOT", savedValue.c_str(), 1);
    else
        unsetenv("QUILLMARK_ROOT");
}

TEST(SystemPath, TemporaryRootIsInForceThenRemoved) {
    std::filesystem::path made;
    {
        test::TemporarySystemRoot root;
        made = root.path();
        EXPECT_TRUE(std::filesystem::is_directory(made));
        EXPECT_EQ(systemPath("/Library/Logs/x.log"), made.string() + "/Library/Logs/x.log");
        EXPECT_EQ(std::string(std::getenv("QUILLMARK_ROOT")), made.string());
        std::filesystem::create_directories(systemPath("/Library/Logs"));
    }
    EXPECT_FALSE(std::filesystem::exists(made));
    // rfind from position 0 can match only at the start, so npos means the path no longer begins
    // with the removed root.
    EXPECT_EQ(systemPath("/Library/Logs/x.log").rfind(made.string(), 0), std::string::npos);
}

// A set-user-id program started by a user must not take its system files from
// a root that user chose.
TEST(SystemPath, RootFromEnvironmentIgnoredWhenPrivilegesWereGained) {
    const test::ScopedEnvironmentVariable root("QUILLMARK_ROOT", "/home/ann/root");
    {
        const ScopedStartPrivileges privileges(
            std::make_shared<const StartPrivileges>(StartPrivileges{true}));
        EXPECT_EQ(systemRoot(), "/");
        EXPECT_EQ(systemPath("/etc/pam.d/sudo"), "/etc/pam.d/sudo");
    }
    // With the simulated privileges gone the same variable counts again, which shows that they
    // were what hid it.
    EXPECT_EQ(systemPath("/etc/pam.d/sudo"), "/home/ann/root/etc/pam.d/sudo");
}

}  // namespace
}  // namespace qm
