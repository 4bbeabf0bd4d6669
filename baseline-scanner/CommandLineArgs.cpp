/*
 * Finds options by scanning the argument vector from the front; both getters read their values
 * through one helper, which takes the argument right after the option's first occurrence.
 */
#include "baseline-scanner/CommandLineArgs.h"

namespace qm::scanner {

namespace {

std::optional<std::string> valueAfter(const std::vector<std::string>& arguments, std::string_view option) {
    const auto position = CommandLineArgs::index(arguments, option);
    // Guards the read past the end: with three arguments and the option at index 2, 3 >= 3 gives
    // none.
    if (!position || *position + 1 >= arguments.size()) return std::nullopt;
    return arguments[*position + 1];
}

}  // namespace

std::optional<std::size_t> CommandLineArgs::index(const std::vector<std::string>& arguments,
                                                  std::string_view option) {
    for (std::size_t i = 0; i < arguments.size(); ++i)
        if (arguments[i] == option) return i;
    return std::nullopt;
}

std::optional<std::string> CommandLineArgs::getApiServers(const std::vector<std::string>& arguments) {
    return valueAfter(arguments, "-apiServers");
}

std::optional<ComputerRegisterInfo> CommandLineArgs::getComputerRegisterInfo(
    const std::vector<std::string>& arguments, std::istream& standardInput) {
    auto computerId = valueAfter(arguments, "-computerId");
    auto authKey = valueAfter(arguments, "-authKey");
    // Checked before standard input is touched, so a missing option neither consumes a line nor
    // blocks waiting for one.
    if (!computerId || !authKey) return std::nullopt;
    if (*authKey == keyFromStandardInput) {
        std::string line;
        if (!std::getline(standardInput, line) || line.empty()) return std::nullopt;
        authKey = std::move(line);
    }
    return ComputerRegisterInfo{std::move(*computerId), std::move(*authKey)};
}

}  // namespace qm::scanner
