#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/root/SystemPath.h"
#include "shared/base/Logger.h"
#include "shared/base/LoggerProtocol.h"
#include "shared/elevation/testing/SudoEditInvariants.h"
#include "tests/fuzz/FuzzScratchFolder.h"

namespace {

class QuietLogger : public qm::LoggerProtocol {
  public:
    void debug(const std::string&, bool) override {}
    void error(const std::string&, bool) override {}
    void warning(const std::string&, bool) override {}
    void info(const std::string&, bool) override {}
};

// A system root of its own for the whole run, in memory when the machine
// has such a folder: every input is three files edited eight times, each
// edit synced.
class Root {
  public:
    Root() {
        folder_ = qm::fuzz::makeScratchFolder();
        settings_ = std::make_unique<qm::ScopedSystemRootSettings>(
            std::make_shared<const qm::SystemRootSettings>(qm::SystemRootSettings{folder_.string()}));
    }
    ~Root() {
        settings_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

  private:
    std::filesystem::path folder_;
    std::unique_ptr<qm::ScopedSystemRootSettings> settings_;
};

// The next piece of the input: a length in two bytes (little-endian), then
// that many bytes, as far as the input goes.
std::string_view take(std::string_view& input) {
    if (input.size() < 2) {
        const auto rest = input;
        input = {};
        return rest;
    }
    const std::size_t length = static_cast<unsigned char>(input[0]) | static_cast<unsigned char>(input[1])
                                                                          << 8;
    input.remove_prefix(2);
    const auto piece = input.substr(0, length);
    input.remove_prefix(piece.size());
    return piece;
}

}  // namespace

// Any bytes as the sudo and sudo-i PAM files and sudoers (each but the last
// after a two-byte length); sudo elevation is turned on, on again, off and
// off again over them, and every broken invariant of the edits ends the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const Root root;
    static const qm::Logger::Scoped logger{std::make_shared<QuietLogger>()};
    std::string_view input(reinterpret_cast<const char*>(data), size);
    qm::test::sudoedit::Files files;
    files.pam = take(input);
    files.pamDashI = take(input);
    files.sudoers = input;
    const auto broken = qm::test::sudoedit::violations(files);
    if (broken.empty()) return 0;
    for (const auto& what : broken) std::fprintf(stderr, "broken: %s\n", what.c_str());
    std::abort();
}
