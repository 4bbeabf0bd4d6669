#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/defaults/UserDefaults.h"
#include "platform/proc/Subprocess.h"
#include "platform/root/SystemPath.h"
#include "shared/base/GlobalConfig.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/elevation/AuthManager.h"
#include "shared/elevation/testing/SudoEditInvariants.h"
#include "tests/support/SystemLibrary.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPamtester = "/usr/bin/pamtester";

std::string read(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The sudo PAM stack as the agent writes it, run by the real PAM library
// under the PAM and NSS wrappers: a test module answers for the agent, and
// pam_permit stands for the user's own password.
class AuthManagerPamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pamWrapper = test::findSystemLibrary("libpam_wrapper.so");
        nssWrapper = test::findSystemLibrary("libnss_wrapper.so");
        if (!fs::exists(kPamtester) || !pamWrapper || !nssWrapper)
            GTEST_SKIP()
                << "needs pamtester, libpam-wrapper and libnss-wrapper (scripts/install-deps installs them)";
        if (!test::pamWrapperLoads())
            GTEST_SKIP()
                << "the PAM wrapper cannot load PAM under the thread sanitizer; the module's own tests "
                   "run under it";

        std::ofstream(work / "passwd") << "root:x:0:0:root:/root:/bin/sh\n"
                                          "alice:x:1001:1001::/home/alice:/bin/sh\n"
                                          "bob:x:1002:1002::/home/bob:/bin/sh\n"
                                          "carol:x:1003:1003::/home/carol:/bin/sh\n";
        std::ofstream(work / "group")
            << "root:x:0:\nadmins:x:2000:alice\nalice:x:1001:\nbob:x:1002:\ncarol:x:1003:\n";
        fs::create_directories(work / "services");
        // The library looks for a fallback service; one that refuses keeps it quiet.
        std::ofstream(work / "services/other") << "auth required pam_deny.so\n";

        const std::string shippedModule = systemPath(GlobalConfig::authModuleSourcePath());
        fs::create_directories(fs::path(shippedModule).parent_path());
        std::ofstream(shippedModule) << "module";
        const std::string pam = systemPath(AuthManager::kSudoPamPath);
        fs::create_directories(fs::path(pam).parent_path());
        std::ofstream(pam) << "#%PAM-1.0\nauth required pam_permit.so\n";
        std::ofstream(systemPath("/etc/pam.d/sudo-i")) << "#%PAM-1.0\nauth required pam_permit.so\n";
        std::ofstream(systemPath(AuthManager::kSudoersPath)) << "root ALL=(ALL) ALL\n";
    }

    // Installs `text` as the wrappers' service, the module line naming the
    // test module.
    void installService(std::string text, const std::string& service = "sudo") {
        const std::string module = "QuillmarkAuthModule.dylib";
        for (auto at = text.find(module); at != std::string::npos;
             at = text.find(module, at + std::strlen(QM_TEST_AUTH_MODULE)))
            text.replace(at, module.size(), QM_TEST_AUTH_MODULE);
        std::ofstream(work / ("services/" + service), std::ios::binary | std::ios::trunc) << text;
    }

    bool authenticates(const std::string& user, const std::string& service = "sudo") {
        Subprocess tester =
            Subprocess::spawn("/usr/bin/env",
                              {
                                  "PAM_WRAPPER=1",
                                  "PAM_WRAPPER_SERVICE_DIR=" + (work / "services"),
                                  "NSS_WRAPPER_PASSWD=" + (work / "passwd"),
                                  "NSS_WRAPPER_GROUP=" + (work / "group"),
                                  "LD_PRELOAD=" + test::preloadList({*pamWrapper, *nssWrapper}),
                                  "QM_TEST_PAM_ALLOWED=carol",
                                  kPamtester,
                                  service,
                                  user,
                                  "authenticate",
                              },
                              Subprocess::Output::captured);
        tester.readOutputToEnd();
        return tester.waitUntilExit() == 0;
    }

    test::TemporarySystemRoot root;
    test::TemporaryDirectory work;
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::optional<std::string> pamWrapper;
    std::optional<std::string> nssWrapper;
};

TEST_F(AuthManagerPamTest, OnlyTheAgentsAllowOrTheAdminGroupReachesSudo) {
    AuthManager manager(AuthManager::kResetCommand, AuthManager::defaultOSVersion, {}, "admins",
                        std::make_shared<UserDefaults>("com.quillmark.app.agent"));
    manager.setSudoElevation(true);
    ASSERT_TRUE(manager.isSudoElevationEnabled());
    // "sudo -i" authenticates through a service of its own.
    const std::string services[] = {"sudo", "sudo-i"};
    for (const auto& service : services) installService(read(systemPath("/etc/pam.d/" + service)), service);

    struct Case {
        std::string user;
        bool authenticated;
    };
    const Case cases[] = {
        {"carol", true},  // the agent allows
        {"bob", false},   // the agent denies, ignores or times out: refused
        {"alice", true},  // the agent ignores an administrator: his own password
        {"root", true},
    };
    for (const auto& service : services)
        for (const auto& c : cases)
            EXPECT_EQ(authenticates(c.user, service), c.authenticated) << service << " " << c.user;
}

// The edits' invariants read a stack with a lenient model of PAM; where it
// says a standard user is kept out, the real PAM library must keep him out
// too, before the edits and after them.
TEST_F(AuthManagerPamTest, TheInvariantsReadingOfTheStackHoldsForTheRealPam) {
    AuthManager manager(AuthManager::kResetCommand, AuthManager::defaultOSVersion, {}, "admins",
                        std::make_shared<UserDefaults>("com.quillmark.app.agent"));
    const std::string pam = systemPath(AuthManager::kSudoPamPath);
    int closed = 0;
    for (const auto& before : test::sudoedit::hostilePamFiles()) {
        std::ofstream(pam, std::ios::binary | std::ios::trunc) << before;
        manager.setSudoElevation(true);
        for (const auto& text : {before, read(pam)}) {
            if (test::sudoedit::standardUserPasses(text, "admins")) continue;
            ++closed;
            installService(text);
            EXPECT_FALSE(authenticates("bob")) << text;
        }
        manager.setSudoElevation(false);
    }
    EXPECT_GT(closed, 0);
}

// The module line alone is "sufficient", so a user the agent turns away falls
// through to his own password: the fault the guard is there for.
TEST_F(AuthManagerPamTest, WithoutTheGuardADeniedUserPassesOnHisOwnPassword) {
    installService("#%PAM-1.0\n" + std::string(AuthManager::kPamLine) + "auth required pam_permit.so\n");
    EXPECT_TRUE(authenticates("bob"));
}

}  // namespace
}  // namespace qm
