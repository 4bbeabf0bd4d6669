/*
 * Checks how the privilege answer and a variable's value combine into what a caller sees. Most
 * tests set a variable, install an answer through the seam and compare the result; one leaves the
 * process's own answer in place. Both guards are scoped objects, so they must stay alive until the
 * comparison is done.
 */
#include "platform/root/EnvironmentSetting.h"

#include <gtest/gtest.h>

#include "tests/support/ScopedEnvironmentVariable.h"

namespace qm {
namespace {

using test::ScopedEnvironmentVariable;

TEST(EnvironmentSetting, IgnoredWhenPrivilegesWereGainedAtStart) {
    struct Case {
        std::optional<std::string> variable;
        bool gained;
        std::optional<std::string> expected;
    };
    // A variable set to "" is still a setting and comes back as "", unlike an unset one; once
    // privileges were gained, all three states give none.
    const Case cases[] = {
        {std::nullopt, false, std::nullopt},
        {"/srv/root", false, "/srv/root"},
        {"", false, ""},
        {"/srv/root", true, std::nullopt},
        {"", true, std::nullopt},
        {std::nullopt, true, std::nullopt},
    };
    for (const auto& c : cases) {
        const ScopedEnvironmentVariable variable("QUILLMARK_TEST_SETTING", c.variable);
        const ScopedStartPrivileges privileges(
            std::make_shared<const StartPrivileges>(StartPrivileges{c.gained}));
        EXPECT_EQ(environmentSetting("QUILLMARK_TEST_SETTING"), c.expected)
            << c.variable.value_or("(unset)") << (c.gained ? ", gained" : "");
    }
}

// Installs no answer, so the value comes from the kernel's AT_SECURE; it holds only while the test
// program itself is started without gained privileges.
TEST(EnvironmentSetting, TestProcessGainedNoPrivileges) {
    const ScopedEnvironmentVariable variable("QUILLMARK_TEST_SETTING", "x");
    EXPECT_EQ(environmentSetting("QUILLMARK_TEST_SETTING"), "x");
}

TEST(EnvironmentSetting, SeamRestoresThePreviousAnswer) {
    const ScopedEnvironmentVariable variable("QUILLMARK_TEST_SETTING", "x");
    {
        const ScopedStartPrivileges outer(std::make_shared<const StartPrivileges>(StartPrivileges{true}));
        {
            const ScopedStartPrivileges inner(
                std::make_shared<const StartPrivileges>(StartPrivileges{false}));
            EXPECT_EQ(environmentSetting("QUILLMARK_TEST_SETTING"), "x");
        }
        // The inner object's end must bring back the outer answer, true, and not the kernel's:
        // falling back to the kernel's would show "x" here.
        EXPECT_EQ(environmentSetting("QUILLMARK_TEST_SETTING"), std::nullopt);
    }
    EXPECT_EQ(environmentSetting("QUILLMARK_TEST_SETTING"), "x");
}

TEST(TemporaryDirectory, FromTMPDIRUnlessEmptyOrPrivilegesWereGained) {
    struct Case {
        std::optional<std::string> variable;
        bool gained;
        const char* expected;
    };
    // The last two rows share one path and differ only in the privileges: with them gained, the
    // lookup gives none and the fallback "/tmp" is used.
    const Case cases[] = {
        {std::nullopt, false, "/tmp"},
        {"", false, "/tmp"},
        {"/home/ann/tmp", false, "/home/ann/tmp"},
        {"/home/ann/tmp", true, "/tmp"},
    };
    for (const auto& c : cases) {
        const ScopedEnvironmentVariable variable("TMPDIR", c.variable);
        const ScopedStartPrivileges privileges(
            std::make_shared<const StartPrivileges>(StartPrivileges{c.gained}));
        EXPECT_EQ(temporaryDirectory(), c.expected)
            << c.variable.value_or("(unset)") << (c.gained ? ", gained" : "");
    }
}

}  // namespace
}  // namespace qm
