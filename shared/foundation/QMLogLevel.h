#pragma once

#include <cstdint>
#include <string>

namespace qm {

// The level of a system-log entry, with the platform's codes.
enum class OSLogType : uint8_t {
    defaultLevel = 0x00,
    info = 0x01,
    debug = 0x02,
    error = 0x10,
    fault = 0x11,
};

// The word the product's log lines use for a level: "DEBUG", "ERROR", "INFO",
// "FATAL" (fault), "WARNING" (default), "UNKNOWN" for any other code.
std::string str(OSLogType level);

}  // namespace qm
