#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/models/QMExclusion.h"

namespace qm {

class ExclusionsPersistentStorage;
class QMESProcess;

// The checks the event client makes before any monitor judges an event: processes the agent never
// judges, and the product's own executables. Static lists only; no state.
class ExclusionsHelper {
  public:
    ExclusionsHelper() = delete;

    // Endpoint Security clients, the system's security and backup daemons, the authorization module
    // and plug-in, and the product's own programs.
    static bool isAlwaysExcluded(const QMESProcess& process);

    // Whether the server excluded the process for this kind of event and user: its own path, or
    // else its responsible or parent process when that runs from inside the same outermost bundle.
    // No storage (the policy store has not loaded) excludes nothing.
    static bool isExcluded(const ExclusionsPersistentStorage* exclusions, const QMESProcess& process,
                           const std::optional<std::string>& username, QMExclusionType exclusionType);

    // Whether the path is, as a whole, one of the product's executables.
    static bool isProductExecutable(std::string_view path);

    // The PAM and sudo locations the storage-access monitors leave alone: a path lies under them
    // when it begins with one of the entries.
    static const std::vector<std::string>& pamAndSudoPaths();
};

}  // namespace qm
