#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/root/ProcessWide.h"

namespace qm {

// The system log. Programs write to syslog(3); tests install a capture and
// read back what a component sent there.
class SystemLog {
  public:
    virtual ~SystemLog() = default;
    // One finished entry at a syslog(3) priority (LOG_ERR, LOG_NOTICE, …).
    virtual void write(int priority, std::string_view entry) = 0;
};

// syslog(3), which is safe to call from any thread.
class SyslogSystemLog final : public SystemLog {
  public:
    void write(int priority, std::string_view entry) override;
};

// Keeps every entry in memory, in the order written.
class SystemLogCapture final : public SystemLog {
  public:
    struct Entry {
        int priority;
        std::string text;
        bool operator==(const Entry&) const = default;
    };

    void write(int priority, std::string_view entry) override;
    std::vector<Entry> entries() const;

  private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// The process-wide system log: syslog(3) unless a test installed another.
std::shared_ptr<SystemLog> currentSystemLog();

// Test seam: installs a system log for the lifetime of the object.
class ScopedSystemLog : public ProcessWide<SystemLog>::Scoped {
  public:
    explicit ScopedSystemLog(std::shared_ptr<SystemLog> systemLog);
};

}  // namespace qm
