/*
 * Turns product names into boolean flags through a table of pointers to members, and renders some
 * of those flags as text. The constructor looks up one name after another and only ever sets flags
 * to true, so the order of names and repeats make no difference. A name without a row is logged
 * and skipped, and the rest still count.
 */
#include "agent/core/Products.h"

#include <string_view>

#include "shared/base/Logger.h"
#include "shared/server/QMNetworkConfig.h"

namespace qm {

Products::Products(const std::vector<std::string>& productNames) {
    using Names = QMNetworkConfig::ProductNames;
    // One name may switch on several flags, so each row lists the flags its name sets.
    struct Row {
        std::string_view name;
        bool Products::*flag;
        // Null when the name sets a single flag. Application control and default deny point at
        // each other, so either name turns on both.
        bool Products::*alsoFlag;
    };
    const Row table[] = {
        {Names::AppAudit, &Products::applicationAudit, nullptr},
        {Names::AppControl, &Products::applicationControl, &Products::defaultDeny},
        {Names::StorageAudit, &Products::storageAudit, nullptr},
        {Names::StorageControl, &Products::storageControl, nullptr},
        {Names::Elevation, &Products::elevation, nullptr},
        {Names::Platform, &Products::platform, nullptr},
        {Names::Korvesh, &Products::korvesh, nullptr},
        {Names::Lumistra, &Products::lumistra, nullptr},
        {Names::Tandrel, &Products::tandrel, nullptr},
        {Names::NetworkAccessControl, &Products::networkAccessControl, nullptr},
        {Names::DefaultDeny, &Products::defaultDeny, &Products::applicationControl},
        {Names::Pinfolding, &Products::pinfolding, nullptr},
        {Names::EventLogAudit, &Products::eventLogAudit, nullptr},
    };
    for (const auto& name : productNames) {
        const Row* row = nullptr;
        // Names are compared exactly, so a different case or a stray space finds no row. The scan
        // does not stop at a match: were two rows to share a name, the later one would win.
        for (const auto& candidate : table)
            if (candidate.name == name) row = &candidate;
        if (!row) {
            Logger::shared()->debug("Products: Unsupported product type " + name);
            continue;
        }
        this->*row->flag = true;
        if (row->alsoFlag) this->*row->alsoFlag = true;
    }
}

// Covers eight flags; platform, korvesh, lumistra, tandrel and eventLogAudit can be on without
// showing here.
std::string Products::description() const {
    const auto text = [](bool value) { return value ? "true" : "false"; };
    return std::string("Application Audit: ") + text(applicationAudit) +
           ". Application Control: " + text(applicationControl) + ". Default Deny: " + text(defaultDeny) +
           ". Storage Audit: " + text(storageAudit) + ". Storage Control: " + text(storageControl) +
           ". Elevation: " + text(elevation) + ". Network Access Control: " + text(networkAccessControl) +
           ". Pinfolding: " + text(pinfolding) + ".";
}

}  // namespace qm
