/*
 * Takes the first argument from a process's /proc command line and pairs it with its stat result,
 * if it names a regular file by a full path.
 */
#include "platform/root/StartedPath.h"

#include <climits>
#include <fstream>

namespace qm {

std::optional<std::pair<std::string, struct stat>> startedPathOfRootProcess(pid_t pid) {
    std::ifstream commandLine("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string first;
    if (!std::getline(commandLine, first, '\0') || !first.starts_with('/') || first.size() >= PATH_MAX)
        return std::nullopt;
    struct stat named {};
    if (::stat(first.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return std::nullopt;
    return std::make_pair(std::move(first), named);
}

}  // namespace qm
