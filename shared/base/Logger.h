#pragma once

#include <memory>
#include <string>

#include "platform/root/ProcessWide.h"
#include "shared/base/LoggerProtocol.h"

namespace qm {

// The holder of the process's logger. Unless a program assigns its own
// before anything logs, the first use makes a BaseLogger with the file name
// and library chosen here (both read at that moment).
class Logger {
  public:
    Logger() = delete;

    static std::shared_ptr<LoggerProtocol> shared();
    // Replaces the process's logger; the previous one goes once its last
    // user lets it go.
    static void setShared(std::shared_ptr<LoggerProtocol> logger);

    // "Quillmark.log" unless set.
    static std::string logFileName();
    static void setLogFileName(std::string name);
    // false unless set.
    static bool useUserLibrary();
    static void setUseUserLibrary(bool useUserLibrary);

    // Test seam: installs a logger for the lifetime of the object.
    class Scoped : public ProcessWide<LoggerProtocol>::Scoped {
      public:
        explicit Scoped(std::shared_ptr<LoggerProtocol> logger);
    };
};

}  // namespace qm
