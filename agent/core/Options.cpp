#include "agent/core/Options.h"

#include <algorithm>
#include <string_view>

#include "shared/base/Logger.h"
#include "shared/server/QMNetworkConfig.h"

namespace qm {

namespace {

// Both option names are ASCII, and no other text lower-cases to either of them, so an ASCII
// comparison ignoring case matches exactly what lower-casing both sides would.
bool equalIgnoringASCIICase(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

Options::Options(const std::vector<std::string>& options) {
    for (const auto& option : options) {
        if (equalIgnoringASCIICase(option, QMNetworkConfig::OptionNames::Debug)) {
            debug = true;
        } else if (equalIgnoringASCIICase(option, QMNetworkConfig::OptionNames::AllowSilentUninstall)) {
            allowSilentUninstall = true;
        } else {
            Logger::shared()->debug("Options: Unsupported option type " + option);
        }
    }
}

std::string Options::description() const {
    return std::string("Options(debug: ") + (debug ? "true" : "false") +
           ", allowSilentUninstall: " + (allowSilentUninstall ? "true" : "false") + ")";
}

}  // namespace qm
