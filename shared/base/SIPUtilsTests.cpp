/*
 * Runs real shell commands through ExecUtils and checks what comes back as output, status or
 * exception, then uses the same path to drive SIPUtils. The fixture puts a shell below a temporary
 * root, so a script placed there as csrutil decides what isSIPEnabled() reads. Log lines go to a
 * recording logger, which lets the tests compare the exact error texts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "shared/base/ExecUtils.h"
#include "shared/base/Logger.h"
#include "shared/base/SIPUtils.h"
#include "shared/base/testing/RecordingLogger.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

// A temporary root whose "/bin/zsh" is the machine's POSIX shell, so the
// tests need no Z shell installed.
class ShellTest : public ::testing::Test {
  protected:
    ShellTest() {
        std::filesystem::create_directories(root.path() / "bin");
        std::filesystem::create_symlink("/bin/sh", root.path() / "bin/zsh");
    }
    void placeScript(const std::string& path, const std::string& body) {
        // The leading slash is dropped because joining an absolute path would replace the root
        // instead of extending it.
        const auto file = root.path() / path.substr(1);
        std::filesystem::create_directories(file.parent_path());
        // The temporary stream is destroyed at the end of this statement, so the script is written
        // out and closed before it is made executable and run.
        std::ofstream(file) << "#!/bin/sh\n" << body;
        ::chmod(file.c_str(), 0755);
    }

    test::TemporarySystemRoot root;
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
};

TEST_F(ShellTest, ShellOutputOnlyForStatusZeroAndUTF8) {
    EXPECT_EQ(ExecUtils::runShellCommandWithOutput("echo 'a b'"), "a b\n");
    // A status other than zero discards the output already written, here "partial".
    EXPECT_EQ(ExecUtils::runShellCommandWithOutput("echo partial; exit 2"), std::nullopt);
    // Success without any output gives no value either, not an empty string.
    EXPECT_EQ(ExecUtils::runShellCommandWithOutput("true"), std::nullopt);
    // Octal 377 is the byte 0xFF, which cannot occur in UTF-8.
    EXPECT_EQ(ExecUtils::runShellCommandWithOutput("printf '\\377'"), std::nullopt);
    EXPECT_EQ(ExecUtils::runShellCommand("exit 7", true), 7);
    // With false the exit status is not reported: 7 comes back as 0, and run() below gives true
    // for a status of 1.
    EXPECT_EQ(ExecUtils::runShellCommand("exit 7", false), 0);
    EXPECT_TRUE(ExecUtils::run("/bin/sh", {"-c", "exit 0"}, true));
    EXPECT_FALSE(ExecUtils::run("/bin/sh", {"-c", "exit 1"}, true));
    EXPECT_TRUE(ExecUtils::run("/bin/sh", {"-c", "exit 1"}, false));
    EXPECT_EQ(ExecUtils::launch("/bin/sh", {"-c", "exit 4"}).waitUntilExit(), 4);
    // A program that cannot be started throws, unlike one that starts and fails.
    EXPECT_THROW(ExecUtils::run("/nonexistent/program", {}, true), SubprocessError);
}

TEST_F(ShellTest, LaunchWithStandardInputGivesTheTextThenEndOfFile) {
    // The shell exits 5 only when it read exactly the line and then the end.
    const std::vector<std::string> readsOneLine = {
        "-c", "IFS= read -r line; [ \"$line\" = 'k e y' ] || exit 1; read -r more && exit 2; exit 5"};
    // Status 1 would mean a different line and 2 a further one; if the input were left open, the
    // second read would wait forever.
    EXPECT_EQ(ExecUtils::launch("/bin/sh", readsOneLine, "k e y\n").waitUntilExit(), 5);
    // A child that never reads neither blocks the launch nor raises SIGPIPE here.
    EXPECT_EQ(ExecUtils::launch("/bin/sh", {"-c", "exit 3"}, std::string(4 << 20, 'x')).waitUntilExit(), 3);
    EXPECT_THROW(ExecUtils::launch("/nonexistent/program", {}, "key\n"), SubprocessError);
}

// Waiting for the shell before reading its output would hang once the
// output fills the pipe.
TEST_F(ShellTest, ShellOutputLargerThanThePipeDoesNotHang) {
    const auto output = ExecUtils::runShellCommandWithOutput(
        "i=0; while [ $i -lt 20000 ]; do echo 0123456789; i=$((i+1)); done");
    ASSERT_TRUE(output);
    // Each echo writes ten digits and a newline: 20000 * 11 = 220000 bytes.
    EXPECT_EQ(output->size(), 220000u);
}

TEST_F(ShellTest, ShellWordQuotesOnlyWhatTheShellWouldRead) {
    EXPECT_EQ(ExecUtils::shellWord("/usr/bin/csrutil"), "/usr/bin/csrutil");
    // A single quote cannot be escaped inside single quotes, so the word closes them, adds \' and
    // opens them again.
    EXPECT_EQ(ExecUtils::shellWord("/tmp/a b/it's"), "'/tmp/a b/it'\\''s'");
    EXPECT_EQ(ExecUtils::runShellCommandWithOutput("printf %s " + ExecUtils::shellWord("$(echo no) `x` 'q'")),
              "$(echo no) `x` 'q'");
}

TEST_F(ShellTest, SIPStateFromCsrutil) {
    struct Case {
        const char* name;
        std::optional<std::string> script;  // none: no csrutil at all
        bool enabled;
        std::vector<std::string> errors;
    };
    // The "exit 1" script prints "enabled" and still counts as false, since its status discards
    // the output. A missing csrutil gives the same error, because the shell itself did start.
    const Case cases[] = {
        {"enabled", "echo 'System Integrity Protection status: enabled.'", true, {}},
        {"disabled", "echo 'System Integrity Protection status: disabled.'", false, {}},
        {"enabled anywhere", "echo 'status: unknown (Custom Configuration). enabled'", true, {}},
        {"exit 1",
         "echo 'enabled'; exit 1",
         false,
         {"SIPUtils: Failed to get SIP status. csrutil output is invalid"}},
        {"missing", std::nullopt, false, {"SIPUtils: Failed to get SIP status. csrutil output is invalid"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one root, so the script of the case before must go, or "missing" would
        // find it. Removing a file that is not there is no error.
        std::filesystem::remove(root.path() / "usr/bin/csrutil");
        // The script exits 9 for any argument but "status", so a wrong command line would fail the
        // enabled cases.
        if (c.script) placeScript("/usr/bin/csrutil", "[ \"$1\" = status ] || exit 9\n" + *c.script + "\n");
        auto recording = std::make_shared<test::RecordingLogger>();
        Logger::Scoped scoped(recording);
        EXPECT_EQ(SIPUtils::isSIPEnabled(), c.enabled);
        EXPECT_EQ(recording->messages("error"), c.errors);
    }
}

TEST_F(ShellTest, SIPStateWithoutAShellIsFalseWithTheReason) {
    // Now the shell itself cannot start, so the call throws and the line carries the exception's
    // text instead of the invalid output message.
    std::filesystem::remove(root.path() / "bin/zsh");
    EXPECT_FALSE(SIPUtils::isSIPEnabled());
    EXPECT_EQ(logger->messages("error"),
              std::vector<std::string>{"SIPUtils: Failed to get SIP status. No such file or directory"});
}

}  // namespace
}  // namespace qm
