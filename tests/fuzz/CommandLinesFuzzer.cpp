// Any bytes as a command line (arguments cut at NUL bytes, the program's path
// first) and what stands behind it on standard input (after the first 0x01
// byte), given to the main application's, the baseline scanner's, the
// uninstaller's and the log collector's readings of their command lines:
// - the application's options are the first exact match, each value the
//   argument after it;
// - the scanner's registration is the arguments after its options, except
//   that the key "-" is one whole, non-empty line read from standard input;
//   its API servers are the strict decoder's or a malformed-JSON error;
// - the uninstaller and the collector, started from anywhere but their
//   installed paths, refuse with 1 and touch nothing. A command line naming
//   the scratch root is not run: from there they would start their work.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/CommandLineArgs.h"
#include "baseline-scanner/CommandLineArgs.h"
#include "log-collector/LogCollectorProgram.h"
#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMApiServer.h"
#include "tests/fuzz/FuzzScratchFolder.h"
#include "uninstaller/Uninstaller.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void lineFault(const char* what) {
    std::fprintf(stderr, "fault: %s\n", what);
    std::abort();
}

// A scratch system root for the process, so that the installed paths the
// programs compare with lie nowhere on the machine.
class ScratchRoot {
  public:
    ScratchRoot() : folder_(qm::fuzz::makeScratchFolder()) { ::setenv("QUILLMARK_ROOT", folder_.c_str(), 1); }
    ~ScratchRoot() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    const fs::path& folder() const { return folder_; }

  private:
    fs::path folder_;
};

std::optional<std::size_t> firstEqual(const std::vector<std::string>& arguments, std::string_view option) {
    for (std::size_t i = 0; i < arguments.size(); ++i)
        if (arguments[i] == option) return i;
    return std::nullopt;
}

void checkApplication(const std::vector<std::string>& arguments) {
    for (const char* option : {"-uninstall", "-customApi", "-registerApiName"}) {
        const auto index = qm::app::CommandLineArgs::index(arguments, option);
        if (index != firstEqual(arguments, option)) lineFault("the application's option found elsewhere");
        const auto value = qm::app::CommandLineArgs::value(arguments, option);
        const bool follows = index && *index + 1 < arguments.size();
        if (value.has_value() != follows || (value && *value != arguments[*index + 1]))
            lineFault("the application's option's value is not the argument after it");
    }
}

void checkScanner(const std::vector<std::string>& arguments, const std::string& input) {
    using qm::scanner::CommandLineArgs;
    std::istringstream standardInput(input);
    const auto registration = CommandLineArgs::getComputerRegisterInfo(arguments, standardInput);
    if (registration) {
        const auto asked = firstEqual(arguments, "-authKey");
        const auto named = firstEqual(arguments, "-computerId");
        if (!asked || *asked + 1 >= arguments.size() || !named || *named + 1 >= arguments.size())
            lineFault("a registration without both options and their values");
        if (registration->computerId != arguments[*named + 1])
            lineFault("the computer id is not the argument");
        const std::string& given = arguments[*asked + 1];
        if (given != CommandLineArgs::keyFromStandardInput) {
            // Taken as given, also when empty: an empty half is never used.
            if (registration->authKey != given) lineFault("the key is not the argument");
        } else if (registration->authKey.empty() || registration->authKey.find('\n') != std::string::npos ||
                   input.compare(0, registration->authKey.size(), registration->authKey) != 0) {
            lineFault("the key read is not the first line of standard input");
        }
    }
    if (const auto servers = CommandLineArgs::getApiServers(arguments)) {
        try {
            (void)qm::decodeWithFullErrorDescription<std::vector<qm::QMApiServer>>(*servers);
        } catch (const qm::JSONDecoderError&) {
        }
    }
}

void checkRefusals(const ScratchRoot& root, const std::vector<std::string>& arguments) {
    const std::string scratch = root.folder().filename().string();
    for (const auto& argument : arguments)
        if (argument.find(scratch) != std::string::npos) return;
    if (qm::uninstaller::runUninstaller(arguments) != 1) lineFault("the uninstaller ran from elsewhere");
    std::ostringstream output;
    const qm::logcollector::LogCollectorContext context{
        output, [] { return std::optional<std::string>("root"); },
        [&] { return std::optional<std::string>(root.folder().string()); }};
    if (qm::logcollector::runLogCollector(arguments, context) != 1)
        lineFault("the collector ran from elsewhere");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ScratchRoot root;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto split = bytes.find('\x01');
    const std::string_view line = bytes.substr(0, split);
    const std::string input =
        split == std::string_view::npos ? std::string() : std::string(bytes.substr(split + 1));
    std::vector<std::string> arguments;
    if (!line.empty()) {
        arguments.emplace_back();
        for (const char c : line) {
            if (c == '\0')
                arguments.emplace_back();
            else
                arguments.back().push_back(c);
        }
    }
    checkApplication(arguments);
    checkScanner(arguments, input);
    checkRefusals(root, arguments);
    return 0;
}
