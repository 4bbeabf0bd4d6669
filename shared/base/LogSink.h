#pragma once

#include <functional>
#include <string>

#include "shared/base/Logger.h"
#include "shared/foundation/QMLogLevel.h"

namespace qm {

// Where a component's log lines go: the level and the whole message. The
// components take one through their constructor so that tests read the
// exact lines they write.
using LogSink = std::function<void(OSLogType level, const std::string& message)>;

// The process's log: each line goes to the process-wide logger, read when the
// line is written so that a logger installed later is used.
inline LogSink systemLogSink() {
    return [](OSLogType level, const std::string& message) {
        const auto logger = Logger::shared();
        switch (level) {
            case OSLogType::error:
            case OSLogType::fault:
                logger->error(message, true);
                break;
            case OSLogType::defaultLevel:
                logger->warning(message, true);
                break;
            case OSLogType::info:
                logger->info(message, true);
                break;
            case OSLogType::debug:
                logger->debug(message, true);
                break;
        }
    };
}

}  // namespace qm
