#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/defaults/UserDefaults.h"
#include "platform/root/SystemPath.h"
#include "shared/base/AgentGlobalSettings.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/elevation/AuthManager.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace auth_manager_uninstall_tests {

namespace fs = std::filesystem;

constexpr const char* kOthersPam = "# sudo: auth account password session\nauth include sudo_local\n";
constexpr const char* kOthersSudoers = "root ALL=(ALL) ALL\n";

void writeText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

std::string readText(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

class AuthManagerUninstallTest : public ::testing::Test {
  protected:
    AuthManager makeManager() {
        return AuthManager(
            AuthManager::kResetCommand,
            [] {
                return QMOperatingSystemVersion{13, 0, 0};
            },
            {}, "admin", defaults);
    }
    std::string pam() const { return systemPath(AuthManager::kSudoPamPath); }
    std::string sudoers() const { return systemPath(AuthManager::kSudoersPath); }
    std::string block() const {
        return std::string(AuthManager::kSudoersBeginMarker) + AuthManager::kSudoersLine +
               AuthManager::kSudoersEndMarker;
    }

    test::TemporarySystemRoot root;
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>("com.quillmark.app.agent");
};

TEST_F(AuthManagerUninstallTest, TheSudoEntriesGoWithEitherHalfLeftAloneButAGrantOfSomebodyElseStays) {
    const std::string entry = makeManager().pamEntry();
    const struct Case {
        const char* name;
        std::string pam;
        std::string sudoers;
        std::string pamAfter;
        std::string sudoersAfter;
    } cases[] = {
        {"both", kOthersPam + entry, kOthersSudoers + block(), kOthersPam, kOthersSudoers},
        {"the PAM entry alone", entry + kOthersPam, kOthersSudoers, kOthersPam, kOthersSudoers},
        {"the agent's block alone", kOthersPam, kOthersSudoers + block(), kOthersPam, kOthersSudoers},
        {"a grant line of somebody else", kOthersPam, std::string(kOthersSudoers) + AuthManager::kSudoersLine,
         kOthersPam, std::string(kOthersSudoers) + AuthManager::kSudoersLine},
        {"nothing of the agent's", kOthersPam, kOthersSudoers, kOthersPam, kOthersSudoers},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(pam(), c.pam);
        writeText(sudoers(), c.sudoers);
        makeManager().uninstallAuthComponents();
        EXPECT_EQ(readText(pam()), c.pamAfter);
        EXPECT_EQ(readText(sudoers()), c.sudoersAfter);
    }
}

TEST_F(AuthManagerUninstallTest, TheModuleItsLinkThePluginAndTheRightsVersionGoWhatIsNotTheirsStays) {
    writeText(pam(), kOthersPam);
    writeText(sudoers(), kOthersSudoers);
    const std::string module = systemPath(AuthManager::kModuleInstallPath);
    writeText(module, "module");
    const std::string pamFolder = systemPath(AuthManager::kPamModulesFolder);
    fs::create_directories(pamFolder);
    fs::create_symlink(module, pamFolder + "/QuillmarkAuthModule.dylib");
    writeText(pamFolder + "/pam_other.so", "another module");
    // A link inside the plug-in bundle leads out of it: what it names stays.
    test::TemporaryDirectory outside;
    writeText((outside.path() / "kept").string(), "somebody else's");
    const std::string plugin = systemPath(AuthManager::kPluginInstallPath);
    writeText(plugin + "/Contents/MacOS/QuillmarkAuthPlugin", "plug-in");
    fs::create_directory_symlink(outside.path(), plugin + "/Contents/Resources");
    AgentGlobalSettings(defaults).setAuthRightsVersion(1);

    makeManager().uninstallAuthComponents();

    EXPECT_FALSE(fs::exists(fs::symlink_status(module)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(pamFolder + "/QuillmarkAuthModule.dylib")));
    EXPECT_TRUE(fs::exists(pamFolder + "/pam_other.so"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(plugin)));
    EXPECT_EQ(readText((outside.path() / "kept").string()), "somebody else's");
    EXPECT_EQ(AgentGlobalSettings(defaults).authRightsVersion(), std::nullopt);
    EXPECT_EQ(logger->messages("error"), std::vector<std::string>{});

    // A second run finds nothing to do, and makes no settings file.
    fs::remove(defaults->filePath());
    makeManager().uninstallAuthComponents();
    EXPECT_FALSE(fs::exists(defaults->filePath()));
}

}  // namespace auth_manager_uninstall_tests
}  // namespace qm
