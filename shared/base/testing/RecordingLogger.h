#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "shared/base/LoggerProtocol.h"

namespace qm::test {

// Keeps every message logged through it, debug included, in order. Install
// it with Logger::Scoped to see what a component logs.
class RecordingLogger : public LoggerProtocol {
  public:
    struct Line {
        std::string level;  // "debug", "error", "warning" or "info"
        std::string message;
        bool writeToFile = true;
        bool operator==(const Line&) const = default;
    };

    using LoggerProtocol::debug;
    using LoggerProtocol::error;
    using LoggerProtocol::info;
    using LoggerProtocol::warning;
    void debug(const std::string& message, bool writeToFile) override { add("debug", message, writeToFile); }
    void error(const std::string& message, bool writeToFile) override { add("error", message, writeToFile); }
    void warning(const std::string& message, bool writeToFile) override {
        add("warning", message, writeToFile);
    }
    void info(const std::string& message, bool writeToFile) override { add("info", message, writeToFile); }

    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The messages of one level, in order.
    std::vector<std::string> messages(const std::string& level) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> result;
        for (const auto& line : lines_)
            if (line.level == level) result.push_back(line.message);
        return result;
    }

    // Waits until a message of that level is `message`; false after `bound`.
    bool waitFor(const std::string& level, const std::string& message,
                 std::chrono::seconds bound = std::chrono::seconds(30)) const {
        std::unique_lock lock(mutex_);
        return logged_.wait_for(lock, bound, [&] {
            for (const auto& line : lines_)
                if (line.level == level && line.message == message) return true;
            return false;
        });
    }

  private:
    void add(const char* level, const std::string& message, bool writeToFile) {
        std::lock_guard lock(mutex_);
        lines_.push_back({level, message, writeToFile});
        logged_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable logged_;
    std::vector<Line> lines_;
};

}  // namespace qm::test
