#include "platform/root/SystemLog.h"

#include <syslog.h>

namespace qm {

namespace {

ProcessWide<SystemLog>& slot() {
    static ProcessWide<SystemLog> instance(
        []() -> std::shared_ptr<SystemLog> { return std::make_shared<SyslogSystemLog>(); });
    return instance;
}

}  // namespace

void SyslogSystemLog::write(int priority, std::string_view entry) {
    // The entry is an argument, never the format, so a message holding "%"
    // is written as it is.
    ::syslog(priority, "%.*s", static_cast<int>(entry.size()), entry.data());
}

void SystemLogCapture::write(int priority, std::string_view entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back({priority, std::string(entry)});
}

std::vector<SystemLogCapture::Entry> SystemLogCapture::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::shared_ptr<SystemLog> currentSystemLog() {
    return slot().get();
}

ScopedSystemLog::ScopedSystemLog(std::shared_ptr<SystemLog> systemLog)
    : ProcessWide<SystemLog>::Scoped(slot(), std::move(systemLog)) {}

}  // namespace qm
