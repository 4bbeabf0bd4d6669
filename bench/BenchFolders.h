#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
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

// The program's own temporary folder, "<prefix>-XXXXXX" in the temporary
// folder, holds a lock file the program keeps locked while it lives: the
// kernel lets the lock go however the program ends, a kill or an abort
// included, so a folder whose lock can be taken belongs to a program that has
// ended. The lock file takes its name only once locked, so that no other
// program ever sees it unlocked while its owner lives.
inline constexpr std::string_view ownFolderPrefix = "quillmark-bench";
inline constexpr const char* ownerLockName = ".owner";

// Removes, from `temporary`, the own folders of this user's programs that
// ended without removing them.
inline void removeFoldersOfEndedPrograms(const std::filesystem::path& temporary) {
    std::error_code error;
    const std::string prefix = std::string(ownFolderPrefix) + "-";
    for (std::filesystem::directory_iterator it(temporary, error), end; !error && it != end;
         it.increment(error)) {
        const std::filesystem::path folder = it->path();
        struct stat status {};
        if (!folder.filename().string().starts_with(prefix) || ::lstat(folder.c_str(), &status) != 0 ||
            !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid())
            continue;
        // None: a folder being made at this moment, left alone.
        const int lock = ::open((folder / ownerLockName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (lock < 0) continue;
        const bool ended = ::flock(lock, LOCK_EX | LOCK_NB) == 0;
        ::close(lock);
        if (ended) test::removeTemporaryFolder(folder);
    }
}

// Clears what ended programs left, makes the program's own temporary folder
// and makes it the temporary folder (TMPDIR) of the program and of every
// program it starts; the folder goes as the kept fixtures' do. False, with
// why, when it cannot be made.
inline bool takeOwnTemporaryFolder(std::string& why) {
    std::error_code error;
    const std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
    if (error) {
        why = "no temporary folder: " + error.message();
        return false;
    }
    removeFoldersOfEndedPrograms(temporary);
    std::filesystem::path folder;
    try {
        folder = test::makeTemporaryFolder(ownFolderPrefix);
    } catch (const std::exception& failure) {
        why = failure.what();
        return false;
    }
    const std::filesystem::path making = folder / (std::string(ownerLockName) + ".new");
    // Never closed: the lock is held until the program ends.
    const int lock = ::open(making.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0 ||
        ::rename(making.c_str(), (folder / ownerLockName).c_str()) != 0) {
        why = "the temporary folder " + folder.string() + " cannot be locked: " + std::strerror(errno);
        if (lock >= 0) ::close(lock);
        test::removeTemporaryFolder(folder);
        return false;
    }
    removeAtExit({folder});
    ::setenv("TMPDIR", folder.c_str(), 1);
    return true;
}

}  // namespace qm::benchmarks
