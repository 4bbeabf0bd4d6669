#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/root/Error.h"

namespace qm {

// A program could not be started, or its output could not be read; what()
// is the system's description of the cause.
class SubprocessError : public Error {
  public:
    SubprocessError(int code, const std::string& description) : Error(description), code_(code) {}
    int code() const { return code_; }

  private:
    int code_;
};

// A program started with posix_spawn from a path and an argument vector; no
// shell is involved unless the path names one. The child inherits the
// environment and standard error, and standard input unless it is given a
// text: then it reads that text and an end of file. A child that nobody waits
// for is reaped in the background when its object goes, so it never lingers
// as a zombie.
class Subprocess {
  public:
    enum class Output { inherited, captured };

    // Throws SubprocessError when the program cannot be started. A standard
    // input text is written whole before this returns (a child that does not
    // read keeps it waiting once the text outgrows the socket's buffer); a
    // child that exits before reading it leaves it unread.
    static Subprocess spawn(const std::string& executablePath, const std::vector<std::string>& arguments,
                            Output output = Output::inherited,
                            std::optional<std::string_view> standardInput = std::nullopt);

    // A child of this process started another way (as another user, say),
    // taken over with the read end of its output (-1 when it has none): it is
    // read, waited for and reaped as a spawned one is.
    static Subprocess adopt(pid_t pid, int outputFd = -1) { return Subprocess(pid, outputFd); }

    Subprocess(Subprocess&& other) noexcept;
    Subprocess& operator=(Subprocess&& other) noexcept;
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;
    ~Subprocess();

    pid_t pid() const { return pid_; }

    // The captured standard output up to its end; the child may still run.
    // Throws SubprocessError when the read fails.
    std::string readOutputToEnd();

    // Waits for the child and returns its exit status; a child ended by a
    // signal gives 128 plus the signal's number, as a shell reports it.
    int waitUntilExit();

  private:
    Subprocess(pid_t pid, int outputFd) : pid_(pid), outputFd_(outputFd) {}
    void release();

    pid_t pid_ = -1;
    int outputFd_ = -1;
    std::optional<int> status_;
};

}  // namespace qm
