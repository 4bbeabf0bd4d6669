#include "tests/support/FolderWait.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>

#include "platform/root/UniqueFd.h"

namespace qm::test {

bool waitInFolder(const std::filesystem::path& folder, const std::function<bool()>& done,
                  std::chrono::milliseconds bound) {
    // Without a watch (the user's inotify instances are machine-wide, and
    // other programs may hold them all) the wait only asks at every interval.
    UniqueFd changes(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (changes && ::inotify_add_watch(changes.get(), folder.c_str(),
                                       IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_DELETE) < 0)
        changes.reset();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (done()) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // Without a descriptor poll only waits out its time.
        pollfd watched{changes ? changes.get() : -1, POLLIN, 0};
        ::poll(&watched, 1, static_cast<int>(std::min(left, kFolderWaitReaskInterval).count()));
        char events[4096];
        while (changes && ::read(changes.get(), events, sizeof events) > 0) {
        }
    }
}

}  // namespace qm::test
