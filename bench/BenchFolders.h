#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/TemporaryDirectory.h"

namespace qm::benchmarks {

namespace kept_folders {

// Never destroyed: the thread that serves a stop signal may still use it
// while the program's static objects are being destroyed.
struct Folders {
    std::mutex mutex;
    std::vector<std::filesystem::path> paths;

    void removeAll() {
        std::vector<std::filesystem::path> removing;
        {
            const std::lock_guard lock(mutex);
            removing.swap(paths);
        }
        for (const auto& folder : removing) test::removeTemporaryFolder(folder);
    }
};

inline Folders& folders();

// The stop signals a person or a script ends a program with. Their handler
// only writes the signal's number to a pipe, all a handler may safely do; a
// thread of its own reads it, removes the folders and ends the program by
// the same signal, as whoever sent it expects.
inline int signalWriteEnd = -1;
inline pid_t signalOwner = 0;
inline constexpr int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};

inline void endBy(int signal) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);
}

inline void forwardStopSignal(int signal) {
    // A child forked by a benchmark inherits the handler, not the folders.
    if (::getpid() != signalOwner) return endBy(signal);
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const auto written = ::write(signalWriteEnd, &number, 1);
    errno = saved;
}

inline void serveStopSignals() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    signalWriteEnd = ends[1];
    signalOwner = ::getpid();
    std::thread([readEnd = ends[0]] {
        unsigned char number = 0;
        ssize_t read = 0;
        while ((read = ::read(readEnd, &number, 1)) < 0 && errno == EINTR) {
        }
        if (read != 1) return;
        folders().removeAll();
        endBy(number);
    }).detach();
    for (const int signal : stopSignals) {
        struct sigaction current {};
        // One the program ignores (Ctrl-C for a job in the background) or
        // handles itself stays as it is.
        if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
        struct sigaction forward {};
        forward.sa_handler = forwardStopSignal;
        ::sigemptyset(&forward.sa_mask);
        ::sigaction(signal, &forward, nullptr);
    }
}

inline Folders& folders() {
    static Folders* const made = [] {
        auto* kept = new Folders;
        std::atexit([] { folders().removeAll(); });
        serveStopSignals();
        return kept;
    }();
    return *made;
}

}  // namespace kept_folders

// A fixture kept for the program's life is never destroyed, so that no
// teardown races the work it still has queued, and neither are the folders it
// holds. They go when the program ends, by the end of its main, an exit or a
// stop signal: a program a script starts thirty times would otherwise leave
// thirty copies.
inline void removeAtExit(std::initializer_list<std::filesystem::path> folders) {
    auto& kept = kept_folders::folders();
    const std::lock_guard lock(kept.mutex);
    kept.paths.insert(kept.paths.end(), folders);
}

}  // namespace qm::benchmarks
