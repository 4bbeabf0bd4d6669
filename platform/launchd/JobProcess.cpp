/*
 * Turns a launch job into a running process of a given user. lookUpJobUser supplies the IDs, home
 * and shell that the other steps work from. prepareRuntimeFolder comes before jobEnvironment when
 * its path is to be in the environment, and the finished list goes to startJobProcess. Nothing is
 * kept between calls. An unknown user or an unsuitable folder gives an empty result, while a
 * failed start throws.
 */
#include "platform/launchd/JobProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/root/SystemPath.h"
#include "platform/root/UniqueFd.h"

extern char** environ;

namespace qm::launchd {
namespace {

// Copies the strings, because the entry points into a buffer that the caller owns. A null home or
// shell becomes empty, which jobEnvironment later replaces with a default.
JobUser fromEntry(const passwd& entry) {
    JobUser user;
    user.name = entry.pw_name;
    user.uid = entry.pw_uid;
    user.gid = entry.pw_gid;
    user.home = entry.pw_dir ? entry.pw_dir : "";
    user.shell = entry.pw_shell ? entry.pw_shell : "";
    user.groups = {entry.pw_gid};
    return user;
}

// The display prefixes end in "=", so "DISPLAY=:0" passes but "DISPLAY_X=1" does not. "QUILLMARK_"
// is open-ended and lets through whatever name follows it.
bool passedOn(const std::string& entry) {
    static const char* const kDisplay[] = {"DISPLAY=",         "WAYLAND_DISPLAY=",        "XAUTHORITY=",
                                           "QT_QPA_PLATFORM=", "QT_QPA_GENERIC_PLUGINS=", "QT_PLUGIN_PATH="};
    if (entry.starts_with("QUILLMARK_")) return true;
    for (const char* prefix : kDisplay)
        if (entry.starts_with(prefix)) return true;
    return false;
}

}  // namespace

std::optional<JobUser> lookUpJobUser(const std::string& name) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // The C library's lookup reads the real machine's accounts, so it is used only when the system
    // root is the real one.
    if (systemRoot() == "/") {
        if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
            return std::nullopt;
        JobUser user = fromEntry(*found);
        // In the call this is the room available, and afterwards the number of groups found. With
        // 70 groups the first call fails and sets it to 70, and the second fills the enlarged
        // list; with 5 the list is cut to 5 below.
        int count = 64;
        std::vector<gid_t> groups(static_cast<std::size_t>(count));
        if (::getgrouplist(name.c_str(), user.gid, groups.data(), &count) < 0) {
            groups.resize(static_cast<std::size_t>(count));
            ::getgrouplist(name.c_str(), user.gid, groups.data(), &count);
        }
        groups.resize(static_cast<std::size_t>(count));
        if (!groups.empty()) user.groups = groups;
        return user;
    }
    FILE* file = ::fopen(systemPath("/etc/passwd").c_str(), "re");
    if (!file) return std::nullopt;
    std::optional<JobUser> user;
    // Stops at the end of the file or at an entry that cannot be read. The first entry with the
    // name wins when there are several.
    while (::fgetpwent_r(file, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        if (name == found->pw_name) {
            user = fromEntry(*found);
            break;
        }
    }
    ::fclose(file);
    return user;
}

// No name set here can come twice, because passedOn lets none of them through: from "HOME=/root"
// and "DISPLAY=:0" only the second is added.
std::vector<std::string> jobEnvironment(const JobUser& user, const std::vector<std::string>& inherited,
                                        const std::string& runtimeFolder) {
    std::vector<std::string> environment{"PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                         "HOME=" + (user.home.empty() ? std::string("/") : user.home),
                                         "USER=" + user.name, "LOGNAME=" + user.name,
                                         "SHELL=" + (user.shell.empty() ? "/bin/sh" : user.shell)};
    // Without it the window toolkit makes a folder of its own in the real /tmp.
    if (!runtimeFolder.empty()) environment.push_back("XDG_RUNTIME_DIR=" + runtimeFolder);
    for (const auto& entry : inherited)
        if (passedOn(entry)) environment.push_back(entry);
    return environment;
}

std::optional<std::string> prepareRuntimeFolder(const JobUser& user) {
    const std::string users = systemPath("/run/user");
    // The result is not looked at because the open below fails if the folder is still missing.
    std::error_code ignored;
    std::filesystem::create_directories(users, ignored);
    // Holding the parent open ties the later steps to this one folder, even if its path is made to
    // point elsewhere meanwhile.
    const UniqueFd parent(::open(users.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parent) return std::nullopt;
    const std::string name = std::to_string(user.uid);
    if (::mkdirat(parent.get(), name.c_str(), 0700) == 0) {
        // A new folder belongs to the calling process and its mode is cut by the umask, so both
        // are set here, on the opened folder and not by name.
        const UniqueFd made(::openat(parent.get(), name.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made || ::fchown(made.get(), user.uid, user.gid) != 0 || ::fchmod(made.get(), 0700) != 0)
            return std::nullopt;
    } else if (errno != EEXIST) {
        return std::nullopt;
    }
    // Checks a folder just made and one found there alike. The mask 077 covers group and others:
    // mode 0700 leaves 0 and passes, 0750 leaves 050 and is refused.
    struct stat status {};
    if (::fstatat(parent.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(status.st_mode) || status.st_uid != user.uid || (status.st_mode & 077) != 0)
        return std::nullopt;
    return users + "/" + name;
}

std::vector<std::string> currentEnvironment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
    return entries;
}

// Returns once the child's exec has succeeded or failed. The child reports a failure by writing
// its errno to a pipe, and the parent waits on the other end.
pid_t startJobProcess(const LaunchJob& job, const JobUser& user, const std::vector<std::string>& environment,
                      int output) {
    // Everything the child needs is made before the fork: after it, only
    // calls that are safe in a copy of a possibly threaded process.
    const std::string program = systemPath(job.program);
    // These pointers refer to the strings of the job and the environment, which must stay
    // unchanged until the exec.
    std::vector<char*> argv;
    for (const auto& argument : job.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    // Changing groups and IDs needs privilege, so a runner already acting as this user skips it
    // and can start jobs without being root. The job then keeps the runner's supplementary groups.
    const bool switchUser = ::geteuid() != user.uid || ::getegid() != user.gid;

    int errors[2];
    // Close-on-exec makes a successful exec close the child's end, which the parent sees as end of
    // file.
    if (::pipe2(errors, O_CLOEXEC) != 0) throw std::system_error(errno, std::system_category(), "pipe");
    UniqueFd readEnd(errors[0]);
    UniqueFd writeEnd(errors[1]);

    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::system_category(), "fork");
    if (pid == 0) {
        // Saves errno before another call can change it. _exit skips the exit handlers and
        // buffered output copied from the parent.
        const auto fail = [&] {
            const int code = errno;
            (void)!::write(writeEnd.get(), &code, sizeof code);
            ::_exit(127);
        };
        // A blocked or ignored signal stays so across exec, so the job would otherwise inherit the
        // runner's choices.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int number = 1; number < NSIG; ++number) ::signal(number, SIG_DFL);
        ::setsid();
        const int input = ::open("/dev/null", O_RDONLY);
        if (input < 0 || ::dup2(input, STDIN_FILENO) < 0) fail();
        // If the runner had no standard input, the open may return 0 itself; closing it then would
        // take the input away again.
        if (input > STDERR_FILENO) ::close(input);
        if (output >= 0 && (::dup2(output, STDOUT_FILENO) < 0 || ::dup2(output, STDERR_FILENO) < 0)) fail();
        if (switchUser) {
            // The order is fixed: once setuid has given up root, the groups and the group ID can
            // no longer be changed.
            if (::setgroups(user.groups.size(), user.groups.data()) != 0) fail();
            if (::setgid(user.gid) != 0) fail();
            if (::setuid(user.uid) != 0) fail();
            // A process that could regain root must not run a user's job.
            if (user.uid != 0 && ::setuid(0) == 0) {
                // The setuid call has just succeeded and left no error code, so one is set for
                // fail to report.
                errno = EPERM;
                fail();
            }
        }
        if (::chdir("/") != 0) fail();
        // No descriptor of the runner reaches the job (the error pipe closes at exec).
        ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
        ::execve(program.c_str(), argv.data(), envp.data());
        // Reached only when execve fails. The descriptors were marked for closing at exec, not
        // closed, so the error pipe still works.
        fail();
    }
    // The parent's own copy has to go, or the read below would never see end of file.
    writeEnd.reset();
    int code = 0;
    ssize_t count;
    do {
        count = ::read(readEnd.get(), &code, sizeof code);
    } while (count < 0 && errno == EINTR);
    // A full code means the start failed, and the child is reaped here because the caller never
    // gets its pid. No bytes mean that the exec went through, and reaping is then left to the
    // caller.
    if (count == static_cast<ssize_t>(sizeof code)) {
        ::waitpid(pid, nullptr, 0);
        throw std::system_error(code, std::system_category(), program);
    }
    return pid;
}

}  // namespace qm::launchd
