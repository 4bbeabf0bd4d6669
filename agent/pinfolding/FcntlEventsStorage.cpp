#include "agent/pinfolding/FcntlEventsStorage.h"

#include <algorithm>

#include "agent/core/Logger.h"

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
    // the dictionary's own lock.
    if (fcntLaunchingProcessEventStorage.count() > fcntlEventsMaxCount) {
        logger->debug("Pinfolding Execute Event Monitor: Clear fcntl event storage");
        fcntLaunchingProcessEventStorage.removeAll();
    }
    logger->debug("Pinfolding Execute Event Monitor: Adding FCNTL for file " + filePath +
                  ", process: " + processEvent.path());
    fcntLaunchingProcessEventStorage.insert(filePath, std::move(processEvent));
}

}  // namespace qm
