#include "platform/xpc/XPCServiceDaemon.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>

namespace qm {

int runServiceDaemon(const std::string& program, const std::string& keeps,
                     const std::function<std::shared_ptr<void>()>& start) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "%s: runs as root: it keeps %s\n", program.c_str(), keeps.c_str());
        return 1;
    }
    // A peer that hangs up before its answer must not end the daemon.
    ::signal(SIGPIPE, SIG_IGN);
    std::shared_ptr<void> service;
    try {
        service = start();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), error.what());
        return 1;
    }
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    never.wait(lock, [] { return false; });
    return 0;
}

void logDaemonLine(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

}  // namespace qm
