#pragma once

#include <memory>
#include <string_view>

#include "platform/root/ProcessWide.h"

namespace qm {

// Where error lines go until the product's logger exists: the system log, in
// that logger's line format ("Quillmark [ERROR] " and the message). Programs
// use the process-wide sink; tests install their own to read the lines.
class SystemLogSink {
  public:
    virtual ~SystemLogSink() = default;
    virtual void error(std::string_view message) = 0;
};

// Writes to syslog(3) at the error level.
class SyslogSink final : public SystemLogSink {
  public:
    void error(std::string_view message) override;
};

// One error line through the process-wide sink.
void systemLogError(std::string_view message);

// Test seam: installs a sink for the lifetime of the object, then restores the
// previous one.
class ScopedSystemLogSink : public ProcessWide<SystemLogSink>::Scoped {
  public:
    explicit ScopedSystemLogSink(std::shared_ptr<SystemLogSink> sink);
};

}  // namespace qm
