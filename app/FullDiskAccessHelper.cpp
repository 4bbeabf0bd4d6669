/*
 * Passes the settings URL to the caller's opener; an empty opener logs the same error as a
 * refusal.
 */
#include "app/FullDiskAccessHelper.h"

#include "shared/base/Logger.h"

namespace qm::app {

void FullDiskAccessHelper::openFullDiskAccessSettings(
    const std::function<bool(const std::string&)>& openURL) {
    if (!openURL || !openURL(settingsURL))
        Logger::shared()->error("Can't create Full Disk Access url to open");
}

}  // namespace qm::app
