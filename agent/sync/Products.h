#pragma once

#include <string>
#include <vector>

namespace qm {

// The product modules the server has switched on for this computer.
struct Products {
    bool applicationAudit = false;
    bool applicationControl = false;
    bool storageAudit = false;
    bool storageControl = false;
    bool elevation = false;
    bool platform = false;
    bool korvesh = false;
    bool lumistra = false;
    bool tandrel = false;
    bool networkAccessControl = false;
    bool defaultDeny = false;
    bool pinfolding = false;
    bool eventLogAudit = false;

    Products() = default;
    // Names match exactly; "appcontrol" and "defaultdeny" each switch on both application control
    // and default deny. A name of no module is logged and skipped.
    explicit Products(const std::vector<std::string>& productNames);

    bool operator==(const Products&) const = default;

    // The eight flags the logs show: "Application Audit: false. Application Control: false. …".
    std::string description() const;
};

}  // namespace qm
