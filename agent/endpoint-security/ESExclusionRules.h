#pragma once

#include <array>
#include <string>
#include <string_view>

#include "agent/endpoint-security/QMESProcess.h"
#include "shared/models/QMExclusion.h"

namespace qm {

// The exclusion rules the event clients consult before any decider: the
// processes that are always trusted, the product's own executables, and the
// server's exclusions (the implementer holds the policy store). The base
// trusts and excludes nothing, which is what the clients see until the
// maintenance subsystem is wired in.
class ESExclusionRules {
  public:
    virtual ~ESExclusionRules() = default;

    virtual bool isAlwaysExcluded(const QMESProcess& /*process*/) const { return false; }
    virtual bool isProductExecutable(const std::string& /*path*/) const { return false; }
    virtual bool isExcluded(const QMESProcess& /*process*/, const std::string& /*username*/,
                            QMExclusionType /*exclusionType*/) const {
        return false;
    }

    // The PAM module's folders and the sudo PAM configuration: reading links
    // and folders there is never a storage decision.
    static constexpr std::array<std::string_view, 3> pamPathPrefixes = {
        "/usr/lib/pam/", "/usr/local/lib/pam/", "/etc/pam.d/sudo"};
    static bool hasPamPathPrefix(std::string_view path) {
        for (const auto prefix : pamPathPrefixes)
            if (path.starts_with(prefix)) return true;
        return false;
    }
};

}  // namespace qm
