#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/ComputerRegisterInfo.h"

namespace qm::scanner {

// The scanner's three options, in any order, each followed by its value:
// "-apiServers" <JSON>, "-computerId" <id>, "-authKey" <key>. A value is taken
// as given, also when it begins with a hyphen, except that the key "-" means
// "read it from standard input": the agent never puts the key on a command
// line, where every user of the machine could read it.
class CommandLineArgs {
  public:
    CommandLineArgs() = delete;

    static constexpr std::string_view keyFromStandardInput = "-";

    // The position of the first argument equal to the option (exact), or none.
    static std::optional<std::size_t> index(const std::vector<std::string>& arguments,
                                            std::string_view option);
    // The argument after "-apiServers", none when missing or last.
    static std::optional<std::string> getApiServers(const std::vector<std::string>& arguments);
    // The arguments after "-computerId" and "-authKey", none when either is
    // missing or last. A key of "-" is one line of `standardInput` without its
    // line end; none when that line is empty or there is none.
    static std::optional<ComputerRegisterInfo> getComputerRegisterInfo(
        const std::vector<std::string>& arguments, std::istream& standardInput);
};

}  // namespace qm::scanner
