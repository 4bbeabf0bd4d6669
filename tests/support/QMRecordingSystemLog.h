#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shared/foundation/QMSystemLog.h"

namespace qm::test {

// Takes the place of the system log while it lives and keeps the error lines
// written to it, from any thread, so that a test reads them instead of the
// machine's log.
class RecordingSystemLog {
  public:
    RecordingSystemLog() : sink_(std::make_shared<Sink>()), installed_(sink_) {}

    std::vector<std::string> lines() const {
        const std::lock_guard lock(sink_->mutex);
        return sink_->lines;
    }

  private:
    struct Sink final : SystemLogSink {
        void error(std::string_view message) override {
            const std::lock_guard lock(mutex);
            lines.emplace_back(message);
        }
        mutable std::mutex mutex;
        std::vector<std::string> lines;
    };

    std::shared_ptr<Sink> sink_;
    ScopedSystemLogSink installed_;
};

}  // namespace qm::test
