#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/endpoint-security/QMESEventMessages.h"
#include "shared/foundation/SyncDictionary.h"
#include "shared/models/QMProcessEvent.h"

namespace qm {

// For each file, the process that last issued a recorded fcntl command on it.
// A program started as an XPC service is reported as launched by the system's
// launcher; the execute monitor takes the file's entry out and counts that
// process as the launcher instead.
class FcntlEventsStorage {
  public:
    FcntlEventsStorage() = default;
    virtual ~FcntlEventsStorage() = default;
    FcntlEventsStorage(const FcntlEventsStorage&) = delete;
    FcntlEventsStorage& operator=(const FcntlEventsStorage&) = delete;

    // Keeps `processEvent` under the message's file when the command is one
    // that is recorded and the file is known. Bounded without bookkeeping:
    // emptied whole once it holds more than the maximum.
    virtual void add(const QMESFcntlEventMessage<QMESNotifyEventType>& fcntlMessage,
                     QMProcessEvent processEvent);

    // File path to the process event of the process that issued the command;
    // the execute monitor removes entries as it judges their files.
    SyncDictionary<std::string, QMProcessEvent> fcntLaunchingProcessEventStorage;
    const int64_t fcntlEventsMaxCount = 100;
    const std::vector<int32_t> storeFcntlEventsForCmd = {101};
};

}  // namespace qm
