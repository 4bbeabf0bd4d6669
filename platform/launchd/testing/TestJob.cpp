// A launch job for the runner's tests: appends one line to the file named by
// its argument when it starts (pid, ids, the environment it was given, its
// folder) and one when SIGTERM ends it, then exits 0. A second argument is
// written to its standard error at the start, as a line.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

void append(const char* file, const std::string& line) {
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

std::string setting(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "(unset)";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) return 64;
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &terminate, nullptr);
    char folder[4096] = "?";
    (void)!::getcwd(folder, sizeof folder);
    append(argv[1], "started pid=" + std::to_string(::getpid()) + " uid=" + std::to_string(::getuid()) +
                        " euid=" + std::to_string(::geteuid()) + " gid=" + std::to_string(::getgid()) +
                        " HOME=" + setting("HOME") + " USER=" + setting("USER") +
                        " LOGNAME=" + setting("LOGNAME") + " QUILLMARK_ROOT=" + setting("QUILLMARK_ROOT") +
                        " DISPLAY=" + setting("DISPLAY") + " RUNNER_ONLY=" + setting("RUNNER_ONLY") +
                        " XDG_RUNTIME_DIR=" + setting("XDG_RUNTIME_DIR") + " cwd=" + folder + "\n");
    if (argc == 3) {
        const std::string said = std::string(argv[2]) + "\n";
        (void)!::write(STDERR_FILENO, said.data(), said.size());
    }
    int received = 0;
    ::sigwait(&terminate, &received);
    append(argv[1], "terminated pid=" + std::to_string(::getpid()) + "\n");
    return 0;
}
