/*
 * Runs csrutil through the shell and looks for "enabled" in its output; a thrown error and an
 * absent output both become false with an error line, and sipEnabled() keeps the first answer.
 */
#include "shared/base/SIPUtils.h"

#include "platform/root/SystemPath.h"
#include "shared/base/ExecUtils.h"
#include "shared/base/Logger.h"

namespace qm {

bool SIPUtils::isSIPEnabled() {
    std::optional<std::string> output;
    try {
        output = ExecUtils::runShellCommandWithOutput(ExecUtils::shellWord(systemPath("/usr/bin/csrutil")) +
                                                      " status");
    } catch (const std::exception& error) {
        Logger::shared()->error(std::string("SIPUtils: Failed to get SIP status. ") + error.what());
        return false;
    }
    if (!output) {
        Logger::shared()->error("SIPUtils: Failed to get SIP status. csrutil output is invalid");
        return false;
    }
    // The word may stand anywhere in the output; "disabled" does not contain "enabled", so it
    // gives false.
    return output->find("enabled") != std::string::npos;
}

bool sipEnabled() {
    // A false from a failed first query is kept as well.
    static const bool enabled = SIPUtils::isSIPEnabled();
    return enabled;
}

const std::vector<std::string>& sipExemptPaths() {
    static const std::vector<std::string> paths{"/private/var/db/KernelExtensionManagement/Staging"};
    return paths;
}

}  // namespace qm
