#pragma once

#include <memory>
#include <optional>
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

    // The calling thread's logger: the one a ThreadScoped of the thread
    // installed, else the process's.
    static std::shared_ptr<LoggerProtocol> shared();
    // The process's logger, whatever the calling thread installed.
    static std::shared_ptr<LoggerProtocol> processShared();
    // What a ThreadScoped of the calling thread installed; none outside one.
    static std::shared_ptr<LoggerProtocol> threadLogger();
    // `block`, to run on another thread as it would on this one: with the
    // logger a ThreadScoped of the calling thread installed, if any. Work a
    // peer's request hands to another queue logs in that peer's share.
    template <class Block>
    static auto carryingThreadLogger(Block block) {
        return [logger = threadLogger(), block = std::move(block)]() mutable {
            std::optional<ThreadScoped> scope;
            if (logger) scope.emplace(logger);
            block();
        };
    }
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

    // Installs a logger for the thread that makes the object, until the
    // object goes (made and ended on that thread): what one thread writes
    // while it serves one peer's request goes through that peer's bound.
    class ThreadScoped {
      public:
        explicit ThreadScoped(std::shared_ptr<LoggerProtocol> logger);
        ~ThreadScoped();
        ThreadScoped(const ThreadScoped&) = delete;
        ThreadScoped& operator=(const ThreadScoped&) = delete;

      private:
        std::shared_ptr<LoggerProtocol> previous_;
    };
};

}  // namespace qm
