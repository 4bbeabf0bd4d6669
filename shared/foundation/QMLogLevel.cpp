/*
 * Maps a log level to a fixed word; the switch has no default branch, so an unlisted code drops to
 * the final return.
 */
#include "shared/foundation/QMLogLevel.h"

namespace qm {

std::string str(OSLogType level) {
    switch (level) {
        case OSLogType::debug:
            return "DEBUG";
        case OSLogType::error:
            return "ERROR";
        case OSLogType::info:
            return "INFO";
        case OSLogType::fault:
            return "FATAL";
        case OSLogType::defaultLevel:
            return "WARNING";
    }
    return "UNKNOWN";
}

}  // namespace qm
