#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "platform/proc/Subprocess.h"
#include "platform/root/SystemPath.h"
#include "shared/base/GlobalConfig.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/elevation/AuthManager.h"
#include "shared/files/HashUtils.h"
#include "shared/foundation/QMDigest.h"
#include "tests/support/SystemLibrary.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::auth_manager_sudo_tests {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSudo = "/usr/bin/sudo";
constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kUnshare = "/usr/bin/unshare";

std::string read(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write(const std::string& path, const std::string& text, mode_t mode) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

// The real sudo and Linux-PAM, run by users of the test's own account files
// in a private mount namespace where the agent's edited files stand in for
// the system's: the test module answers for the agent, and pam_permit for
// the user's own password.
class AuthManagerSudoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the real sudo runs in a private mount namespace";
        struct stat status {};
        if (::stat(kSudo, &status) != 0 || (status.st_mode & S_ISUID) == 0 || !fs::exists(kSetpriv) ||
            !fs::exists(kUnshare))
            GTEST_SKIP() << "needs sudo, setpriv and unshare (scripts/install-deps installs sudo)";
        if (Subprocess::spawn(kUnshare, {"-m", "true"}, Subprocess::Output::captured).waitUntilExit() != 0)
            GTEST_SKIP() << "cannot make a private mount namespace here";
        // sudo started by a user is set-user-ID, so the loader ignores
        // LD_PRELOAD there, and a module built with a sanitizer cannot load
        // without that sanitizer's runtime loaded first. The module's own
        // code runs under the sanitizers in the pamtester tests.
        if (!test::sanitizerRuntime().empty())
            GTEST_SKIP() << "a sanitizer build's module cannot load into a user's sudo";

        write(work / "passwd",
              "root:x:0:0:root:/root:/bin/sh\n"
              "alice:x:43001:43001::/tmp:/bin/sh\n"
              "bob:x:43002:43002::/tmp:/bin/sh\n"
              "carol:x:43003:43003::/tmp:/bin/sh\n",
              0644);
        write(work / "group",
              "root:x:0:\nstaff:x:50:alice,bob,carol\nadmins:x:43100:alice\n"
              "alice:x:43001:\nbob:x:43002:\ncarol:x:43003:\n",
              0644);
        for (const char* service : {"/etc/pam.d/sudo", "/etc/pam.d/sudo-i"})
            write(systemPath(service), kStack, 0644);
        write(systemPath(AuthManager::kSudoersPath), "root ALL=(ALL) ALL\n", 0440);
        const std::string shipped = systemPath(GlobalConfig::authModuleSourcePath());
        write(shipped, "module", 0644);
        digests.authModule = fileSha256HexStr(shipped).value();
    }

    // The agent's files as sudo reads them in the namespace, the module line
    // naming the test module, which lets carol through (sudo keeps its own
    // environment from PAM modules).
    void installForSudo() {
        for (const std::string service : {"sudo", "sudo-i"}) {
            std::string text = read(systemPath("/etc/pam.d/" + service));
            const std::string module = "QuillmarkAuthModule.dylib";
            for (auto at = text.find(module); at != std::string::npos;
                 at = text.find(module, at + std::string(QM_TEST_AUTH_MODULE).size()))
                text.replace(at, module.size(), std::string(QM_TEST_AUTH_MODULE) + " allowed=carol");
            write(work / service, text, 0644);
        }
        write(work / "sudoers", read(systemPath(AuthManager::kSudoersPath)), 0440);
    }

    // Runs `sudo true` and `sudo -i true` as each user, fresh (no cached
    // credentials), and answers which succeeded: "bob" or "bob -i".
    std::map<std::string, bool> runSudo() {
        const std::string w = work.path().string();
        std::string script =
            "set -e; mount --make-rprivate /; mount --bind " + w + "/passwd /etc/passwd; mount --bind " + w +
            "/group /etc/group; mount --bind " + w + "/sudoers /etc/sudoers; mount --bind " + w +
            "/sudo /etc/pam.d/sudo; mount --bind " + w + "/sudo-i /etc/pam.d/sudo-i; set +e; ";
        for (const char* user : {"alice", "bob", "carol"})
            for (const char* option : {"", "-i"})
                script += std::string(kSetpriv) + " --reuid=" + user + " --regid=" + user +
                          " --init-groups " + kSudo + " -k -S " + option +
                          " /bin/true </dev/null >/dev/null 2>&1; echo " + user + (*option ? " -i " : " ") +
                          "$?; ";
        Subprocess run = Subprocess::spawn(
            "/usr/bin/env", {"QM_TEST_PAM_ALLOWED=carol", kUnshare, "-m", "/bin/sh", "-c", script},
            Subprocess::Output::captured);
        std::istringstream output(run.readOutputToEnd());
        EXPECT_EQ(run.waitUntilExit(), 0);
        std::map<std::string, bool> succeeded;
        for (std::string line; std::getline(output, line);) {
            const auto last = line.rfind(' ');
            if (last != std::string::npos) succeeded[line.substr(0, last)] = line.substr(last + 1) == "0";
        }
        return succeeded;
    }

    const std::string kStack =
        "#%PAM-1.0\nauth required pam_permit.so\naccount required pam_permit.so\nsession required "
        "pam_permit.so\n";
    test::TemporarySystemRoot root;
    test::TemporaryDirectory work;
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    AuthManager::ComponentDigests digests;
};

// Debian's sudo authenticates "sudo -i" through the "sudo-i" service: the
// guard must stand there too, or a user the policy denies gets root with
// his own password.
TEST_F(AuthManagerSudoTest, SudoDashIPassesTheGuard) {
    AuthManager manager(AuthManager::kResetCommand, AuthManager::defaultOSVersion, digests, "admins");
    manager.setSudoElevation(true);
    ASSERT_TRUE(manager.isSudoElevationEnabled());
    installForSudo();
    const std::map<std::string, bool> expected = {
        {"alice", true}, {"alice -i", true},  // an administrator: his own password
        {"bob", false},  {"bob -i", false},   // denied by the policy
        {"carol", true}, {"carol -i", true},  // allowed by the policy
    };
    EXPECT_EQ(runSudo(), expected);

    // Where the agent guarded only "sudo", bob got root through "sudo -i".
    write(work / "sudo-i", kStack, 0644);
    const auto unguarded = runSudo();
    EXPECT_FALSE(unguarded.at("bob"));
    EXPECT_TRUE(unguarded.at("bob -i"));
}

}  // namespace
}  // namespace qm::auth_manager_sudo_tests
