/*
 * Runs the sudo edits over many awkward PAM and sudoers texts and expects the shared checker to
 * find no broken invariant. One test walks fixed lists of hostile files and one builds random
 * files from pools of lines; both hand three texts to the fixture, which prints them escaped when
 * the checker objects. The last test checks how the checker itself reads such texts, since a wrong
 * reading could let the other two pass for nothing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/elevation/AuthManager.h"
#include "shared/elevation/testing/SudoEditInvariants.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

namespace sudoedit = test::sudoedit;

using sudoedit::hostilePamFiles;
using sudoedit::hostileSudoersFiles;
using sudoedit::kBreaks;
using sudoedit::kEntry;

std::string escaped(const std::string& bytes) {
    std::string text;
    // The bytes are taken as unsigned: a negative char would be widened before printing, and 0xFF
    // would come out as FFFFFFFF instead of FF.
    for (const unsigned char c : bytes) {
        // The backslash is escaped too, so that a printed \x0B can only mean the byte and not four
        // characters of the file.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            text += static_cast<char>(c);
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02X", c);
            text += code;
        }
    }
    return text;
}

// A file of random lines from the pool, each ended by a random break (or
// by none, or by a backslash and a line feed), the last one maybe by none.
std::string generated(std::mt19937& random, const std::vector<std::string>& pool) {
    std::vector<std::string> separators = kBreaks;
    // No separator glues two pool lines into one, and a backslash with a line feed continues the
    // first into the second. The plain line feed is added twice to make ordinary line ends
    // likelier.
    separators.insert(separators.end(), {"", "\\\n", "\n", "\n"});
    std::string text;
    // Zero lines is a wanted outcome: it gives an empty file.
    const auto count = std::uniform_int_distribution<int>(0, 7)(random);
    for (int i = 0; i < count; ++i) {
        text += pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(random)];
        text += separators[std::uniform_int_distribution<std::size_t>(0, separators.size() - 1)(random)];
    }
    return text;
}

class AuthManagerEditPropertyTest : public ::testing::Test {
  protected:
    void expectInvariants(const sudoedit::Files& files) {
        const auto broken = sudoedit::violations(files);
        EXPECT_TRUE(broken.empty()) << ::testing::PrintToString(broken) << "\nsudo: " << escaped(files.pam)
                                    << "\nsudo-i: " << escaped(files.pamDashI)
                                    << "\nsudoers: " << escaped(files.sudoers);
    }

    // Every edit is synced to disk: in memory, where the machine has such a
    // folder, a thousand rounds take a second instead of a minute.
    static std::optional<std::string> memoryFolder() {
        // With the error code passed in, a machine that lacks the folder gives false here instead
        // of an exception.
        std::error_code error;
        if (std::filesystem::is_directory("/dev/shm", error)) return "/dev/shm";
        return std::nullopt;
    }
    // Declared before the root, so TMPDIR is already set when the root is constructed and is put
    // back only after the root is destroyed.
    std::optional<test::ScopedEnvironmentVariable> temporaryFolder =
        memoryFolder() ? std::make_optional<test::ScopedEnvironmentVariable>("TMPDIR", memoryFolder())
                       : std::nullopt;
    test::TemporarySystemRoot root;
    Logger::Scoped scopedLogger{std::make_shared<test::RecordingLogger>()};
};

TEST_F(AuthManagerEditPropertyTest, TheEditsHoldTheirInvariantsOverHostileFiles) {
    const std::string dashI = "#%PAM-1.0\n@include common-auth\n";
    for (const auto& pam : hostilePamFiles()) {
        for (const auto& sudoers : hostileSudoersFiles()) expectInvariants({pam, pam, sudoers});
        // In the loop above both sudo services share one text; here they differ, so an edit that
        // treats the two files alike without reading each would show.
        expectInvariants({dashI, pam, "root ALL=(ALL) ALL\n"});
    }
}

TEST_F(AuthManagerEditPropertyTest, TheEditsHoldTheirInvariantsOverGeneratedFiles) {
    // Mixes the entry's own lines with near misses: the module line commented out, a guard naming
    // another group, and bytes that are not valid UTF-8.
    const std::vector<std::string> pamPool = {
        "#%PAM-1.0",
        "",
        "#",
        "auth required pam_permit.so",
        "auth sufficient pam_permit.so",
        "@include common-auth",
        "auth sufficient QuillmarkAuthModule.dylib",
        "#auth sufficient QuillmarkAuthModule.dylib",
        "# QuillmarkAuthModule: only root and administrators past here",
        "auth [success=1 default=ignore] pam_succeed_if.so quiet uid eq 0",
        "auth requisite pam_succeed_if.so quiet user ingroup admins",
        "auth requisite pam_succeed_if.so quiet user ingroup wheel",
        "# f\xFCr \xFF",
        "account required pam_unix.so",
        "  # note",
    };
    // In sudoers "#1000" names a user by number and is no comment, so a reader that drops every
    // line starting with # gets it wrong.
    const std::vector<std::string> sudoersPool = {
        "root ALL=(ALL) ALL",     "",
        "%staff ALL=(ALL) ALL",   "# %staff ALL=(ALL) ALL",
        "%STAFF ALL=(ALL) ALL",   "## QuillmarkConfig begin",
        "## QuillmarkConfig end", "Defaults env_reset",
        "#1000 ALL=(ALL) ALL",    "# M\xFCller",
    };
    // The fixed seed repeats the same files on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 random(20261215);
    for (int i = 0; i < 400; ++i) {
        const std::string pam = generated(random, pamPool);
        const std::string dashI = generated(random, pamPool);
        expectInvariants({pam, dashI, generated(random, sudoersPool)});
        if (HasFailure()) break;
    }
}

// The reading the invariants rest on, checked where it must be sound: a
// stack it says keeps a standard user out keeps him out of the real PAM.
TEST(SudoEditReading, AStackReadAsClosedIsClosed) {
    const std::string guarded = "#%PAM-1.0\n" + kEntry + "auth required pam_permit.so\n";
    EXPECT_FALSE(sudoedit::standardUserPasses(guarded, "admins"));
    EXPECT_TRUE(sudoedit::standardUserPasses("#%PAM-1.0\nauth required pam_permit.so\n", "admins"));
    // After a vertical tab, the module line is in the comment.
    EXPECT_FALSE(sudoedit::pamHasActiveModuleLine("# c\v" + kEntry));
    // The entry comes too late here: the sufficient pam_permit line before it has already let the
    // user in.
    EXPECT_TRUE(sudoedit::standardUserPasses("auth sufficient pam_permit.so\n" + kEntry, "admins"));
    EXPECT_FALSE(sudoedit::pamHasActiveModuleLine("#" + kEntry));
    // The backslash leaves the pam_permit line open and the lone # does not close it, so the
    // module line is read as more of that line.
    EXPECT_FALSE(sudoedit::pamHasActiveModuleLine("auth optional pam_permit.so \\\n#\n" + kEntry));
    // A backslash does not carry a sudoers comment onto the next line, so the grant counts, even
    // without a final line feed. After an ordinary line it does carry on, and the grant below is
    // swallowed.
    EXPECT_TRUE(sudoedit::sudoersHasActiveGrant("# c \\\n%staff ALL=(ALL) ALL"));
    EXPECT_FALSE(sudoedit::sudoersHasActiveGrant("root ALL=(ALL) ALL \\\n%staff ALL=(ALL) ALL\n"));
}

}  // namespace
}  // namespace qm
