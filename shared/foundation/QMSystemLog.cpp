#include "shared/foundation/QMSystemLog.h"

#include <syslog.h>

#include <climits>

namespace qm {

namespace {

ProcessWide<SystemLogSink> installedSink([]() -> std::shared_ptr<SystemLogSink> {
    return std::make_shared<SyslogSink>();
});

}  // namespace

void SyslogSink::error(std::string_view message) {
    // The message is a view, not a C string: its length bounds the output.
    const int length = message.size() > INT_MAX ? INT_MAX : static_cast<int>(message.size());
    ::syslog(LOG_ERR, "Quillmark [ERROR] %.*s", length, message.data());
}

void systemLogError(std::string_view message) {
    installedSink.get()->error(message);
}

ScopedSystemLogSink::ScopedSystemLogSink(std::shared_ptr<SystemLogSink> sink)
    : Scoped(installedSink, std::move(sink)) {}

}  // namespace qm
