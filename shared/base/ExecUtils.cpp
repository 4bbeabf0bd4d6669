/*
 * Starts child processes through Subprocess, either as a command text given to the shell with "-c"
 * or as a program with its own argument list. Waiting turns the exit status into the result;
 * without waiting, the result says only that the start did not throw.
 */
#include "shared/base/ExecUtils.h"

#include <algorithm>
#include <cctype>

#include "platform/root/SystemPath.h"
#include "shared/foundation/QMUTF8.h"

namespace qm {

namespace {

std::string shellPath() {
    return systemPath("/bin/zsh");
}

}  // namespace

std::optional<std::string> ExecUtils::runShellCommandWithOutput(const std::string& command) {
    Subprocess shell = Subprocess::spawn(shellPath(), {"-c", command}, Subprocess::Output::captured);
    // Read before waiting: a child whose output outgrows the pipe would
    // otherwise wait for a reader that waits for it.
    std::string output = shell.readOutputToEnd();
    if (shell.waitUntilExit() != 0) return std::nullopt;
    // A command that succeeds but prints nothing gives the same empty result as one that fails.
    if (output.empty() || !isValidUTF8(output)) return std::nullopt;
    return output;
}

int32_t ExecUtils::runShellCommand(const std::string& command, bool waitUntilExit) {
    Subprocess shell = Subprocess::spawn(shellPath(), {"-c", command});
    return waitUntilExit ? shell.waitUntilExit() : 0;
}

Subprocess ExecUtils::launch(const std::string& executablePath, const std::vector<std::string>& arguments) {
    return Subprocess::spawn(executablePath, arguments);
}

Subprocess ExecUtils::launch(const std::string& executablePath, const std::vector<std::string>& arguments,
                             std::string_view standardInput) {
    return Subprocess::spawn(executablePath, arguments, Subprocess::Output::inherited, standardInput);
}

bool ExecUtils::run(const std::string& executablePath, const std::vector<std::string>& arguments,
                    bool waitUntilExit) {
    Subprocess program = Subprocess::spawn(executablePath, arguments);
    return !waitUntilExit || program.waitUntilExit() == 0;
}

std::string ExecUtils::shellWord(const std::string& path) {
    // The empty path is not literal: it becomes '' so that it still counts as a word. The
    // characters are taken as unsigned because isalnum is undefined for negative values.
    const bool literal = !path.empty() && std::all_of(path.begin(), path.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' ||
               c == ':';
    });
    if (literal) return path;
    std::string quoted = "'";
    // A single quote cannot stand inside single quotes, so each one closes the quoting, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace qm
