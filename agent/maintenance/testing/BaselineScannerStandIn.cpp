// Stands in for the baseline scanner in the supervisor's tests. Copied to the
// scanner's path, it records each run in the "launches" folder beside itself
// (<pid>.input, then <pid>.arguments, one argument a line, written last and
// whole so a reader that sees it sees both) and then does what the "control"
// file beside itself says: a number is the exit status; anything else, or no
// file, keeps it running until a signal ends it.
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

void writeWhole(const std::filesystem::path& path, const std::string& text) {
    const auto partial = path.string() + ".partial";
    std::ofstream(partial, std::ios::binary) << text;
    std::filesystem::rename(partial, path);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string input;
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == "-authKey" && arguments[i + 1] == "-") {
            input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
            break;
        }
    }

    const auto folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    const auto launches = folder / "launches";
    std::filesystem::create_directories(launches);
    const std::string pid = std::to_string(::getpid());
    writeWhole(launches / (pid + ".input"), input);
    std::string listed;
    for (const auto& argument : arguments) listed += argument + "\n";
    writeWhole(launches / (pid + ".arguments"), listed);

    std::ifstream control(folder / "control");
    std::string word;
    int status = 0;
    if (control >> word) {
        const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), status);
        if (error == std::errc() && end == word.data() + word.size()) return status;
    }
    for (;;) ::pause();
}
