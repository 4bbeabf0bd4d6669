#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proc/Subprocess.h"

namespace qm {

// Runs command lines through the Z shell ("/bin/zsh" of the system root) and
// starts programs directly. Only fixed command texts go to the shell; values
// travel as arguments of a program started directly. Each throws
// SubprocessError when the shell or program cannot be started.
class ExecUtils {
  public:
    ExecUtils() = delete;

    // The shell's standard output when it ends with status 0 and the output
    // is UTF-8; nothing otherwise. Also throws when the output cannot be read.
    static std::optional<std::string> runShellCommandWithOutput(const std::string& command);
    // The exit status when waiting, else 0 at once.
    static int32_t runShellCommand(const std::string& command, bool waitUntilExit);
    static Subprocess launch(const std::string& executablePath, const std::vector<std::string>& arguments);
    // As launch, the child reading `standardInput` and then an end of file on
    // its standard input: a secret passed so never shows on its command line.
    static Subprocess launch(const std::string& executablePath, const std::vector<std::string>& arguments,
                             std::string_view standardInput);
    // When waiting, whether the exit status was 0; else true once started.
    static bool run(const std::string& executablePath, const std::vector<std::string>& arguments,
                    bool waitUntilExit);

    // A path as one shell word: itself when it holds only characters the shell
    // takes literally, else in single quotes.
    static std::string shellWord(const std::string& path);
};

}  // namespace qm
