#pragma once

#include <syslog.h>

#include <functional>
#include <string>

#include "shared/foundation/QMLogLevel.h"

namespace qm {

// Where a component's log lines go: the level and the whole message. The
// components take one through their constructor so that tests read the
// exact lines they write.
using LogSink = std::function<void(OSLogType level, const std::string& message)>;

// The process's log. Until the process-wide logger is at hand, lines go to
// the system log in its formats, and debug lines go nowhere, as they will
// then. Every component of this folder and of agent/elevation reaches the
// process's log only through here, so switching to the logger is one change.
inline LogSink systemLogSink() {
    return [](OSLogType level, const std::string& message) {
        switch (level) {
            case OSLogType::error:
                ::syslog(LOG_ERR, "Quillmark [ERROR] %s", message.c_str());
                break;
            case OSLogType::defaultLevel:
                ::syslog(LOG_WARNING, "Quillmark [WARNING] %s", message.c_str());
                break;
            case OSLogType::info:
                ::syslog(LOG_INFO, "Quillmark [INFO] %s", message.c_str());
                break;
            case OSLogType::debug:
            case OSLogType::fault:
                break;
        }
    };
}

}  // namespace qm
