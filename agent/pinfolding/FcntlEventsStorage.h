#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/endpoint-security/QMESEventMessages.h"
#include "shared/models/QMProcessEvent.h"

namespace qm {

// For each file, the process that last issued a recorded fcntl command on it.
// A program started as an XPC service is reported as launched by the system's
// launcher; the execute monitor takes the file's entry out and counts that
// process as the launcher instead.
class FcntlEventsStorage {
  public:
    // File path to the process event of the process that issued the command.
    // Every execution asks for its file's record, and almost none has one:
    // while none is kept, asking reads one counter that nobody writes, so
    // launches side by side do not queue on a lock for nothing.
    class Records {
      public:
        int64_t count() const { return count_.load(std::memory_order_acquire); }
        std::optional<QMProcessEvent> value(const std::string& path) const;
        void insert(const std::string& path, QMProcessEvent processEvent);
        void removeAll();
        // The file's record, taken out: a record is good for one launch.
        std::optional<QMProcessEvent> take(const std::string& path);

      private:
        mutable std::mutex lock_;
        std::unordered_map<std::string, QMProcessEvent> records_;  // guarded by lock_
        // The size of records_, written under lock_ after each change.
        std::atomic<int64_t> count_{0};
    };

    FcntlEventsStorage() = default;
    virtual ~FcntlEventsStorage() = default;
    FcntlEventsStorage(const FcntlEventsStorage&) = delete;
    FcntlEventsStorage& operator=(const FcntlEventsStorage&) = delete;

    // Keeps `processEvent` under the message's file when the command is one
    // that is recorded and the file is known. Bounded without bookkeeping:
    // emptied whole once it holds more than the maximum.
    virtual void add(const QMESFcntlEventMessage<QMESNotifyEventType>& fcntlMessage,
                     QMProcessEvent processEvent);

    // The execute monitor takes entries out as it judges their files.
    Records fcntLaunchingProcessEventStorage;
    const int64_t fcntlEventsMaxCount = 100;
    const std::vector<int32_t> storeFcntlEventsForCmd = {101};
};

}  // namespace qm
