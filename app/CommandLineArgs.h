#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::app {

// The process's arguments, the program's path at index 0.
class CommandLineArgs {
  public:
    CommandLineArgs() = delete;

    // Kept by the program's entry before anything reads them.
    static void setArguments(std::vector<std::string> arguments);
    static std::vector<std::string> arguments();

    // The index of the first argument equal to `of`.
    static std::optional<std::size_t> index(const std::vector<std::string>& arguments, std::string_view of);
    static std::optional<std::size_t> index(std::string_view of) { return index(arguments(), of); }
    // The argument after the first `of`; none when `of` is absent or last.
    static std::optional<std::string> value(const std::vector<std::string>& arguments, std::string_view of);
    static std::optional<std::string> value(std::string_view of) { return value(arguments(), of); }
};

}  // namespace qm::app
