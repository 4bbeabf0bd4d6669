#include "shared/base/AgentDataRemoval.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/root/SystemPath.h"
#include "shared/foundation/QMFileAccess.h"

namespace qm {

std::string AgentDataRemoval::folderPath() {
    return systemPath(std::string(folder));
}

std::string AgentDataRemoval::requestPath() {
    return folderPath() + "/Remove With Uninstall";
}

std::string AgentDataRemoval::claimPath() {
    return folderPath() + "/Removal Under Way";
}

bool AgentDataRemoval::request() {
    std::error_code error;
    // The stores make the folder as they open; an agent that never opened
    // one has settings and a registration to remove all the same.
    std::filesystem::create_directories(folderPath(), error);
    if (error) return false;
    try {
        restrictFileAccess(requestPath(), QMFileAccess{0600, 0}, true);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void AgentDataRemoval::withdraw() {
    ::unlink(requestPath().c_str());
}

bool AgentDataRemoval::requested() {
    struct stat status {};
    return ::lstat(requestPath().c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool AgentDataRemoval::claim() {
    // One step, so that the agent's withdrawal finds either the request or
    // nothing: a claim left by an uninstaller that was ended is replaced.
    const std::string claimed = claimPath();
    if (::rename(requestPath().c_str(), claimed.c_str()) != 0) return false;
    struct stat status {};
    if (::lstat(claimed.c_str(), &status) == 0 && S_ISREG(status.st_mode)) return true;
    releaseClaim();
    return false;
}

void AgentDataRemoval::releaseClaim() {
    ::unlink(claimPath().c_str());
}

}  // namespace qm
