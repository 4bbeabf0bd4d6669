/*
 * Walks a path from the first folder below a given root down to its last, trying to make each in
 * turn.
 */
#include "platform/root/MissingFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/root/UniqueFd.h"

namespace qm {

void makeMissingFolders(const std::string& path, const std::string& within, mode_t mode) {
    const std::size_t from = within == "/" ? 0 : within.size();
    if (from != 0 && !(path.size() > from && path.starts_with(within) && path[from] == '/')) return;
    for (std::size_t end = path.find('/', from + 1);; end = path.find('/', end + 1)) {
        const std::string prefix = path.substr(0, end);
        if (!prefix.empty() && !prefix.ends_with('/') && ::mkdir(prefix.c_str(), mode) == 0) {
            // The umask cuts mkdir's mode, so fchmod sets it in full. A folder that exists makes
            // mkdir fail and keeps its mode.
            UniqueFd made(::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (made) (void)::fchmod(made.get(), mode);
        }
        if (end == std::string::npos) return;
    }
}

}  // namespace qm
