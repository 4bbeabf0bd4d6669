#pragma once

#include <string>

namespace qm {

// The store files in the product's folder under the system root. Each call
// resolves the path under the root in force, so a test's root is honoured.
std::string storeFolderPath();
std::string policyStoreURL();
std::string baselineStoreURL();
std::string configurationStoreURL();
std::string elevationConfigurationStoreURL();

}  // namespace qm
