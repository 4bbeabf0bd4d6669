#include "platform/xpc/XPCServiceDaemon.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

namespace qm {

int runServiceDaemon(const std::string& program, const std::string& keeps,
                     const std::function<std::function<void()>()>& start) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "%s: runs as root: it keeps %s\n", program.c_str(), keeps.c_str());
        return 1;
    }
    // A peer that hangs up before its answer must not end the daemon.
    ::signal(SIGPIPE, SIG_IGN);
    // The end its job asks for is taken here, by this thread alone (every
    // thread the service starts inherits the mask), so that the service goes
    // as it would at any end: its lines still owed are written first.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    std::function<void()> end;
    try {
        end = start();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), error.what());
        return 1;
    }
    int signal = 0;
    while (::sigwait(&ending, &signal) != 0) {
    }
    end();
    std::fflush(stderr);
    // The service is never let go: connections it accepted are still served
    // on their own threads until the process is gone.
    ::_exit(0);
}

void logDaemonLine(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

}  // namespace qm
