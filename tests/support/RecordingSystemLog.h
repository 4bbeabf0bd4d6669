#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/root/SystemLog.h"

namespace qm::test {

// Takes the place of the system log while it lives and keeps the messages of
// the error lines written to it, from any thread, so that a test reads them
// instead of the machine's log.
class RecordingSystemLog {
  public:
    RecordingSystemLog() : capture_(std::make_shared<SystemLogCapture>()), installed_(capture_) {}

    std::vector<std::string> lines() const {
        constexpr std::string_view prefix = "Quillmark [ERROR] ";
        std::vector<std::string> lines;
        for (const auto& entry : capture_->entries()) {
            std::string_view text = entry.text;
            if (text.substr(0, prefix.size()) == prefix) text.remove_prefix(prefix.size());
            lines.emplace_back(text);
        }
        return lines;
    }

  private:
    std::shared_ptr<SystemLogCapture> capture_;
    ScopedSystemLog installed_;
};

}  // namespace qm::test
