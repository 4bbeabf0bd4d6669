// Path patterns come from the management server and paths from every launch
// on the machine: the input is a pattern, a NUL byte, then a path (a path may
// hold further NUL bytes; without one the path is empty). The pattern is
// compiled as the policies compile it (wildcards, or an expression after
// "regex:") and matched with the time limit every expression carries.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/root/SystemLog.h"
#include "shared/foundation/QMSearchPath.h"

namespace {

// Expressions that run out of time are expected here; their log lines are not.
class DiscardingSystemLog final : public qm::SystemLog {
  public:
    void write(int, std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static const qm::ScopedSystemLog quiet(std::make_shared<DiscardingSystemLog>());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string_view pattern = input.substr(0, split);
    const std::string_view path =
        split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    const std::vector<qm::QMSearchPath> patterns = {qm::QMSearchPath(std::string(pattern)),
                                                    qm::QMSearchPath(std::string(path))};
    const qm::QMSearchPath& searchPath = patterns.front();
    const bool alone = searchPath.isMatching(path);
    const bool inList = qm::isMatching(patterns, path);
    // The list holds the path itself as an exact pattern, so it matches any
    // path that is not empty, and a pattern matching alone must match there too.
    if ((alone && !inList) || (!path.empty() && !inList && !patterns.back().isContainsRegex()))
        __builtin_trap();
    if (const auto& regex = searchPath.regex()) {
        (void)regex->matchGroups(path);
    }
    return 0;
}
