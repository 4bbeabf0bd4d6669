/*
 * Remembers which process last issued a recorded fcntl command on a file and hands that record out
 * once. add filters messages by command and file and then stores through Records, where each
 * change of the map also publishes its new size in count_ before the lock is released. take relies
 * on that: it reads the count first and locks only when something is kept.
 */
#include "agent/pinfolding/FcntlEventsStorage.h"

#include <algorithm>
#include <utility>

#include "shared/base/Logger.h"

namespace qm {

void FcntlEventsStorage::add(const QMESFcntlEventMessage<QMESNotifyEventType>& fcntlMessage,
                             QMProcessEvent processEvent) {
    if (std::find(storeFcntlEventsForCmd.begin(), storeFcntlEventsForCmd.end(), fcntlMessage.cmd()) ==
        storeFcntlEventsForCmd.end())
        return;
    // The key is the target file's path, read straight from the message: a
    // whole record of the file would only be built to be thrown away.
    const auto& file = fcntlMessage.sourceFile();
    if (!file) return;
    const std::string& filePath = file->path();

    const auto logger = Logger::shared();
    // The count, the clearing and the insertion are separate steps, each under
    // the records' own lock.
    if (fcntLaunchingProcessEventStorage.count() > fcntlEventsMaxCount) {
        // Reached from 101 entries on: with 100 the test 100 > 100 fails, and the new file becomes
        // the 101st.
        logger->debug("Pinfolding Execute Event Monitor: Clear fcntl event storage");
        fcntLaunchingProcessEventStorage.removeAll();
    }
    // Logged before the insertion, which moves processEvent away.
    logger->debug("Pinfolding Execute Event Monitor: Adding FCNTL for file " + filePath +
                  ", process: " + processEvent.path());
    fcntLaunchingProcessEventStorage.insert(filePath, std::move(processEvent));
}

std::optional<QMProcessEvent> FcntlEventsStorage::Records::value(const std::string& path) const {
    const std::lock_guard guard(lock_);
    const auto found = records_.find(path);
    if (found == records_.end()) return std::nullopt;
    return found->second;
}

void FcntlEventsStorage::Records::insert(const std::string& path, QMProcessEvent processEvent) {
    const std::lock_guard guard(lock_);
    records_.insert_or_assign(path, std::move(processEvent));
    // Taken from the map, not incremented, because replacing a file's record leaves the size as it
    // was.
    count_.store(static_cast<int64_t>(records_.size()), std::memory_order_release);
}

void FcntlEventsStorage::Records::removeAll() {
    const std::lock_guard guard(lock_);
    records_.clear();
    count_.store(0, std::memory_order_release);
}

std::optional<QMProcessEvent> FcntlEventsStorage::Records::take(const std::string& path) {
    // A count above zero promises nothing about this path, and another thread may empty the map
    // meanwhile, so the search under the lock decides.
    if (count() == 0) return std::nullopt;
    const std::lock_guard guard(lock_);
    const auto found = records_.find(path);
    if (found == records_.end()) return std::nullopt;
    // Moved out before the erase, which destroys the element.
    QMProcessEvent taken = std::move(found->second);
    records_.erase(found);
    count_.store(static_cast<int64_t>(records_.size()), std::memory_order_release);
    return taken;
}

}  // namespace qm
