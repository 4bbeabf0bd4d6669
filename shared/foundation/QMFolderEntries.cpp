/*
 * Lists a folder through a descriptor the caller already holds: folderEntryNames hands
 * forEachFolderEntry a callback that returns false to end the walk, then sorts what it gathered.
 */
#include "shared/foundation/QMFolderEntries.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "platform/root/UniqueHandle.h"
#include "shared/foundation/QMFileError.h"

namespace qm {

void forEachFolderEntry(int folder, const std::function<bool(const char* name, unsigned char type)>& each) {
    // The listing takes a descriptor of its own: closing it must not close the caller's.
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw QMFileError(errno);
    const UniqueHandle<DIR, ::closedir> listing(::fdopendir(copy));
    if (!listing) {
        // Kept before close can overwrite it; a failed fdopendir leaves the descriptor ours to
        // close.
        const int code = errno;
        ::close(copy);
        throw QMFileError(code);
    }
    // A duplicate shares the caller's position, which an earlier listing moved.
    ::rewinddir(listing.get());
    for (;;) {
        // Null means either the end or a failure, and only a failure sets errno, so a value left
        // by the callback must be cleared.
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            if (errno != 0) throw QMFileError(errno);
            return;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != ".." && !each(entry->d_name, entry->d_type)) return;
    }
}

std::vector<std::string> folderEntryNames(int folder, std::size_t most) {
    std::vector<std::string> names;
    forEachFolderEntry(folder, [&](const char* name, unsigned char) {
        // True only when most is 0; with 2, the second name already ends the walk.
        if (names.size() >= most) return false;
        names.emplace_back(name);
        return names.size() < most;
    });
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace qm
