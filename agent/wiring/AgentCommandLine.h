#pragma once

#include <optional>
#include <ostream>
#include <string>

namespace qm {

// The agent is a service: it takes no arguments. The two a person may type
// to learn what it is are answered and the program ends there, before the
// log or any file under the system root is touched; anything else is refused.
struct AgentCommandLine {
    // The exit status when the command line ends the program (0 for "--help"
    // and "--version", 2 for anything else, with the usage on `error`); none
    // when there is no argument and the agent is to run.
    static std::optional<int> handle(int argc, const char* const* argv, std::ostream& output,
                                     std::ostream& error);
    static std::string usage();
    // "quillmark-agent VERSION (build BUILD)" from the agent's bundle; a
    // program outside its bundle says so instead.
    static std::string versionLine();
};

}  // namespace qm
