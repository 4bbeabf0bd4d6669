/*
 * Keeps one process-wide argument list behind a mutex; the searches work on a list passed in and
 * take no lock.
 */
#include "app/CommandLineArgs.h"

#include <mutex>

namespace qm::app {
namespace {

std::mutex& argumentsMutex() {
    static std::mutex mutex;
    return mutex;
}

// Built at first use, so it is ready even for a call made during static initialisation.
std::vector<std::string>& storedArguments() {
    static std::vector<std::string> arguments;
    return arguments;
}

}  // namespace

void CommandLineArgs::setArguments(std::vector<std::string> arguments) {
    std::lock_guard lock(argumentsMutex());
    storedArguments() = std::move(arguments);
}

std::vector<std::string> CommandLineArgs::arguments() {
    std::lock_guard lock(argumentsMutex());
    // The copy is made while the lock is held, so a later setArguments cannot change what the
    // caller searches.
    return storedArguments();
}

std::optional<std::size_t> CommandLineArgs::index(const std::vector<std::string>& arguments,
                                                  std::string_view of) {
    for (std::size_t at = 0; at < arguments.size(); ++at)
        if (arguments[at] == of) return at;
    return std::nullopt;
}

std::optional<std::string> CommandLineArgs::value(const std::vector<std::string>& arguments,
                                                  std::string_view of) {
    const auto at = index(arguments, of);
    // For {"app", "-k"} the index is 1 and 1 + 1 is not below the size 2, so there is no value.
    if (!at || *at + 1 >= arguments.size()) return std::nullopt;
    return arguments[*at + 1];
}

}  // namespace qm::app
