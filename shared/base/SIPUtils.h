#pragma once

#include <string>
#include <vector>

namespace qm {

// Whether System Integrity Protection is on, as "/usr/bin/csrutil status" of
// the system root tells.
class SIPUtils {
  public:
    SIPUtils() = delete;

    // False, with an error line, when csrutil cannot be asked or answers
    // nothing readable.
    static bool isSIPEnabled();
};

// isSIPEnabled() as read once, on first use, for the life of the process.
bool sipEnabled();
// Executables below these paths are exempt while SIP is on.
const std::vector<std::string>& sipExemptPaths();

}  // namespace qm
