#include "shared/foundation/QMFolderEntries.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/root/UniqueHandle.h"
#include "shared/foundation/QMFileError.h"

namespace qm {

std::vector<std::string> folderEntryNames(int folder, std::size_t most) {
    // The listing takes a descriptor of its own: closing it must not close the caller's.
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw QMFileError(errno);
    const UniqueHandle<DIR, ::closedir> listing(::fdopendir(copy));
    if (!listing) {
        const int code = errno;
        ::close(copy);
        throw QMFileError(code);
    }
    // A duplicate shares the caller's position, which an earlier listing moved.
    ::rewinddir(listing.get());
    std::vector<std::string> names;
    while (names.size() < most) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            if (errno != 0) throw QMFileError(errno);
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace qm
