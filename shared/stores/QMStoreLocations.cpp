/*
 * Builds the store paths on one shared folder, so changing it changes all four paths together.
 */
#include "shared/stores/QMStoreLocations.h"

#include "platform/root/SystemPath.h"

namespace qm {

std::string storeFolderPath() {
    // The functions below append a bare file name, so the closing slash must stay.
    return systemPath("/Library/Application Support/Quillmark/");
}

std::string policyStoreURL() {
    return storeFolderPath() + "QuillmarkStorage.db";
}

std::string baselineStoreURL() {
    return storeFolderPath() + "CacheStorage.db";
}

std::string configurationStoreURL() {
    return storeFolderPath() + "ConfigurationStorage.db";
}

std::string elevationConfigurationStoreURL() {
    return storeFolderPath() + "ElevationConfigurationStorage.db";
}

}  // namespace qm
