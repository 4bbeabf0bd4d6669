#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "shared/base/BaseLogger.h"

namespace qm {

// A BaseLogger that writes its lines in batches: a batch goes to the file
// when a line arrives and the cache already holds 1,000 lines or 60 seconds
// have passed since the last write. The line that triggers a write waits for
// the next batch; there is no timer.
class CachedLogger : public BaseLogger {
  public:
    CachedLogger(std::string logFileName, bool useUserLibrary, bool resetLog,
                 Collaborators collaborators = Collaborators::defaults());

    void writeLine(const std::string& line) override;

  private:
    // Called with cacheWriteLock_ held.
    void flushCacheIfNeeded();

    std::string logCache_;
    int64_t logCacheCount_ = 0;
    std::chrono::system_clock::time_point logCacheNextWrite_;
    std::mutex cacheWriteLock_;
};

}  // namespace qm
