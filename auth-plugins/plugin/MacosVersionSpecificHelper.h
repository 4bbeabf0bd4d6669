#pragma once

#include <string>

#include "shared/foundation/QMSystemInfoSource.h"

namespace qm::authplugin {

// Which rights the plug-in answers with its own password view when the agent
// does not allow the elevation.
class MacosVersionSpecificHelper {
  public:
    static bool needsCredentialsView(const std::string& authRight, const std::string& clientPath,
                                     const QMOperatingSystemVersion& version);
};

}  // namespace qm::authplugin
