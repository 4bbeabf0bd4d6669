/*
 * Checks the two text builders of the collector against fixed facts, so that the results do not
 * depend on the machine that runs the tests. One test swaps the system information source for a
 * computer with known values and compares the whole text; the other swaps the process table and
 * compares the whole listing. Both replacements are scoped objects that must stay alive while the
 * collector is asked for its text.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "log-collector/Collector.h"
#include "shared/base/testing/ResponsibleProcessTable.h"
#include "shared/foundation/OSHelper.h"
#include "shared/foundation/QMSystemInfoSource.h"
#include "shared/foundation/testing/FixedSystemInfoSource.h"

namespace qm::logcollector {
namespace {

// A computer whose facts a test gives.
class CollectorComputer final : public test::FixedSystemInfoSource {
  public:
    explicit CollectorComputer(std::vector<std::string> addresses)
        : FixedSystemInfoSource("studio", std::move(addresses)) {}

    // Joined with the build number given below, this is expected as "macOS 14.4.1 (23E224)".
    QMOperatingSystemVersion operatingSystemVersion() const override { return {14, 4, 1}; }
    std::optional<std::string> sysctlValue(std::string_view name) const override {
        if (name == "hw.model") return std::string("Mac14,13");
        if (name == "kern.osversion") return std::string("23E224");
        if (name == "machdep.cpu.brand_string") return std::string("Apple M2 Max");
        return std::nullopt;
    }
    // The 12345 bytes over 32 GiB must not show: the text expects "32 GB".
    std::uint64_t physicalMemory() const override { return (32ull << 30) + 12345; }
    std::int64_t processorCount() const override { return 12; }
};

TEST(CollectorSystemInformation, EightLabelledLinesEndingInTheAddressListWithoutANewline) {
    const struct Case {
        const char* name;
        std::vector<std::string> addresses;
        const char* lastLine;
    } cases[] = {
        {"no active interface", {}, "IP adresses:       []"},
        {"two addresses",
         {"192.168.1.20", "10.0.0.7"},
         "IP adresses:       [\"192.168.1.20\", \"10.0.0.7\"]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto computer = std::make_shared<CollectorComputer>(c.addresses);
        const ScopedSystemInfoSource source(computer);
        std::ostringstream output;
        const Collector collector(output);
        EXPECT_EQ(collector.systemInformationText(),
                  "Hostname:          studio\n"
                  "Model identifier:  Mac14,13\n"
                  "OS version:        macOS 14.4.1 (23E224)\n"
                  "CPU name:          Apple M2 Max\n"
                  "Architecture:      arm64\n"
                  "Processor count:   12\n"
                  "RAM:               32 GB\n" +
                      std::string(c.lastLine));
    }
}

std::string column(std::string text, std::size_t width) {
    // Taking the larger of the two sizes keeps resize from cutting a name longer than the column.
    text.resize(std::max(width, text.size()), ' ');
    return text;
}

TEST(CollectorSystemInformation, ProcessesSortedByNameUpperCaseFirstStableAndThoseWithoutAPathLeftOut) {
    // Six characters more than the name column holds, so the row shows that a long name pushes the
    // path along instead of being cut.
    const std::string longName(70, 'w');
    const test::ScopedResponsibleProcessTable table({
        {1, {1, "/sbin/launchd"}},
        {20, {1, "/bin/zsh"}},
        {30, {1, "/usr/bin/zsh"}},
        {40, {1, "/bin/bash"}},
        {50, {1, std::nullopt}},  // ended during the listing
        {60, {1, "/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder"}},
        {12345, {1, "/opt/" + longName}},
    });
    std::ostringstream output;
    const Collector collector(output);
    // Capital F (70) sorts before small b (98), which puts Finder first. "launchd" has 7
    // characters and gets 57 blanks to reach 64; pid 12345 overruns its 4 columns; and of the two
    // zsh rows 20 precedes 30, as in the table.
    EXPECT_EQ(collector.runningProcessesText(),
              "60   " + column("Finder", 64) +
                  " /System/Library/CoreServices/Finder.app/Contents/MacOS/Finder\n" + "40   " +
                  column("bash", 64) + " /bin/bash\n" + "1    launchd" + std::string(57, ' ') +
                  " /sbin/launchd\n" + "12345 " + longName + " /opt/" + longName + "\n" + "20   " +
                  column("zsh", 64) + " /bin/zsh\n" + "30   " + column("zsh", 64) + " /usr/bin/zsh\n");
}

}  // namespace
}  // namespace qm::logcollector
