// The system root inside a set-user-id host: whoever starts sudo chooses its
// environment, so QUILLMARK_ROOT must not point the module at his own agent.
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "auth-plugins/testing/TestAgentPeer.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::pam {
namespace set_user_id_host_tests {

namespace fs = std::filesystem;
using testing::TestAgentPeer;

// The host's owner, whose rights a set-user-id copy runs with, and the user
// who starts it. Neither is root: a set-user-id root copy would write the
// module's log into this machine's own library.
constexpr uid_t kHostOwner = 65534;
constexpr uid_t kCaller = 4242;
constexpr int kPamAuthErr = 7;
constexpr int kNoNamespace = 122;
// What the child says when it could not become the caller or start the host:
// above every status of PAM's and the host's own.
constexpr int kNotTheCaller = 120;
constexpr int kNotStarted = 121;

// The host run as kCaller in a mount namespace of its own, where the real
// root's service folder "/var/run/xpc" is `realAgentFolder` (on a fresh
// /run, so nothing of this machine's is seen or changed); its exit status,
// kNoNamespace when no such namespace could be made, or -1. A child that
// could not become the caller or start the host fails the test, named.
int runAsCaller(const fs::path& host, const fs::path& services, const fs::path& realAgentFolder) {
    // Made before the fork: the test's agent peer has threads running, and a
    // child of a threaded process must not allocate.
    std::vector<std::string> environment{"QM_TEST_PAM_SERVICE=sudo", "QM_TEST_PAM_USER=nobody",
                                         "QM_TEST_PAM_CONFDIR=" + services.string()};
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (!std::string_view(*entry).starts_with("QM_TEST_PAM_")) environment.emplace_back(*entry);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char name[] = "sudo";
    char* argv[] = {name, nullptr};
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return -1;
    }
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || ::mkdir("/run/xpc", 0755) != 0 ||
            ::mount(realAgentFolder.c_str(), "/run/xpc", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(kNoNamespace);
        if (::setgroups(0, nullptr) != 0 || ::setgid(kCaller) != 0 || ::setuid(kCaller) != 0)
            ::_exit(kNotTheCaller);
        ::execve(host.c_str(), argv, envp.data());
        ::_exit(kNotStarted);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        ADD_FAILURE() << "the caller's child ended with wait status " << status;
        return -1;
    }
    const int code = WEXITSTATUS(status);
    if (code == kNotTheCaller) ADD_FAILURE() << "the child could not become uid " << kCaller;
    if (code == kNotStarted) ADD_FAILURE() << "uid " << kCaller << " could not start " << host;
    return code;
}

TEST(AuthModuleSetUserIdHost, ASetUserIdHostIgnoresTheCallersSystemRootAndAsksNoAgentThere) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving the host to one user and running it as another takes root";
    test::TemporaryDirectory work;
    struct statvfs mounted {};
    ASSERT_EQ(::statvfs(work.path().c_str(), &mounted), 0);
    if (mounted.f_flag & ST_NOSUID)
        GTEST_SKIP() << work.path() << " is on a file system mounted without set-user-id (nosuid)";

    // The real root's agent denies; the agent of the root the caller names allows.
    test::TemporarySystemRoot realRoot;
    const auto realAgent = TestAgentPeer::start(1);
    const fs::path realAgentFolder = realRoot.path() / "var/run/xpc";
    test::TemporarySystemRoot root;  // QUILLMARK_ROOT, inherited by the host
    fs::permissions(root.path(), fs::perms(0755));
    fs::permissions(realRoot.path(), fs::perms(0755));
    fs::permissions(work.path(), fs::perms(0755));
    // The caller's host loads a copy of the module from here, open to all as
    // an installation is: the build folder may lie where no other user may
    // go (a clone in a private folder), and the module would not load.
    const fs::path module = work.path() / fs::path(QM_AUTH_MODULE_PATH).filename();
    fs::copy_file(QM_AUTH_MODULE_PATH, module);
    fs::permissions(module, fs::perms(0755));
    fs::create_directories(work.path() / "services");
    fs::permissions(work.path() / "services", fs::perms(0755));
    std::ofstream(work.path() / "services/sudo")
        << "auth sufficient " << module.string() << "\nauth required pam_deny.so\n";
    const fs::path host = work.path() / "sudo";
    fs::copy_file(QM_PAM_TEST_HOST, host);
    ASSERT_EQ(::chown(host.c_str(), kHostOwner, kHostOwner), 0);

    const auto agent = TestAgentPeer::start(0);
    // Without the bit the caller's root holds: the agent there allows.
    ASSERT_EQ(::chmod(host.c_str(), 0755), 0);
    const int plain = runAsCaller(host, work.path() / "services", realAgentFolder);
    if (plain == kNoNamespace) GTEST_SKIP() << "no mount namespace of its own can be made here";
    EXPECT_EQ(plain, 0);
    ASSERT_EQ(agent->requests().size(), 1u);
    EXPECT_EQ(agent->requests()[0].username, "nobody");
    EXPECT_TRUE(realAgent->requests().empty());

    // With it, the module asks the real root's agent, which denies: the
    // module steps aside and the stack refuses.
    ASSERT_EQ(::chmod(host.c_str(), 04755), 0);
    struct stat status {};
    ASSERT_EQ(::stat(host.c_str(), &status), 0);
    ASSERT_TRUE(status.st_mode & S_ISUID);
    EXPECT_EQ(runAsCaller(host, work.path() / "services", realAgentFolder), kPamAuthErr);
    agent->stop();
    realAgent->stop();
    EXPECT_EQ(agent->requests().size(), 1u) << "the caller's agent was asked by the set-user-id host";
    ASSERT_EQ(realAgent->requests().size(), 1u);
    EXPECT_EQ(realAgent->requests()[0].username, "nobody");
    EXPECT_TRUE(realAgent->requests()[0].isSudoProcess);
}

}  // namespace set_user_id_host_tests
}  // namespace qm::pam
