#pragma once

#include <string>
#include <vector>

namespace qm {

// The per-computer options the server names in its check-in answers.
struct Options {
    bool debug = false;
    bool allowSilentUninstall = false;

    Options() = default;
    // Names match whole and ignoring case; a name of neither option is logged and skipped.
    explicit Options(const std::vector<std::string>& options);

    bool operator==(const Options&) const = default;

    // "Options(debug: true, allowSilentUninstall: false)"
    std::string description() const;
};

}  // namespace qm
