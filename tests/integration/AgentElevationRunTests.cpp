// Elevation control in the running agent, under a plain temporary system
// root: no user pictures, the system's "security" program at
// "/usr/bin/security", the rights database seeded from its default rights.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/security/authorization/AuthorizationServices.h"
#include "platform/security/authorization/testing/AuthorizationDatabaseDriver.h"
#include "tests/run/AgentRun.h"
#include "tests/support/ScopedEnvironmentVariable.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Absolute, as on an installed computer. SetUp takes the leading slash off with relative_path()
// before joining it to the run's root, since joining an absolute path with "/" would discard the
// root.
constexpr const char* kResources = "/Applications/Quillmark.app/Contents/Resources/";
constexpr const char* kDisabled = "AuthManager: All elevation components are disabled";
// The rights both waits look at. SetUp seeds each with the default mechanisms, so a right added
// here is seeded and checked without further change.
const char* const kAdminRights[] = {"system.privilege.admin",
                                    "com.apple.ServiceManagement.blesshelper",
                                    "com.apple.desktopservices",
                                    "system.install.software",
                                    "system.install.app-store-software.standard-user",
                                    "system.install.apple-software.standard-user"};
// What the admin rights hold while elevation is in force; the whole array is compared, not just
// the plug-in's entry.
const AuthorizationArray kPluginMechanisms{"QuillmarkAuthPlugin:invoke", "builtin:reset-password,privileged",
                                           "builtin:authenticate,privileged"};
const AuthorizationArray kDefaultMechanisms{"builtin:authenticate"};

// Creates missing parent folders and replaces earlier content. The stream is a temporary, so the
// file is closed by the time this returns.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The mechanisms of a right in the rights database under the run's root;
// none when the right or its mechanisms are missing.
std::optional<AuthorizationValue> mechanisms(const std::string& right) {
    std::optional<AuthorizationDictionary> definition;
    if (AuthorizationRightGet(right.c_str(), &definition) != errAuthorizationSuccess || !definition)
        return std::nullopt;
    const auto found = definition->find("mechanisms");
    if (found == definition->end()) return std::nullopt;
    return found->second;
}

// A right that is missing or has no mechanisms yields an empty optional, which never equals a
// value, so it counts as a mismatch rather than being skipped.
bool everyAdminRightHas(const AuthorizationArray& expected) {
    for (const char* right : kAdminRights)
        if (mechanisms(right) != AuthorizationValue(expected)) return false;
    return true;
}

// A right that decides nothing itself and hands the question to the one rule named.
AuthorizationDictionary ruleOf(const char* delegate) {
    return AuthorizationDictionary{{"class", "rule"}, {"rule", AuthorizationArray{delegate}}};
}

// Prepares the root, the default rights and the server's state before the test starts the agent,
// so that the agent finds all of it in place from its first moment.
class AgentElevationRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path root = run.root();
        // The computer's default rights: the admin rights ask for a password;
        // the system's rules that the built-in configuration delegates to and
        // the rights whose delegates it writes straight into the database.
        AuthorizationDictionary rights{
            {"authenticate-admin", AuthorizationDictionary{{"class", "user"}, {"group", "admin"}}},
            {"is-root", AuthorizationDictionary{{"class", "user"}, {"group", "wheel"}}},
            {"is-admin", AuthorizationDictionary{{"class", "user"}, {"group", "admin"}}},
            {"is-lpadmin", AuthorizationDictionary{{"class", "user"}, {"group", "lpadmin"}}},
            {"entitled", ruleOf("is-root")},
            {"entitled-admin", ruleOf("is-admin")},
            {"entitled-admin-nonshared", ruleOf("is-admin")},
            {"system.sharepoints.", ruleOf("is-admin")},
            {"com.apple.DiskManagement.internal.", ruleOf("is-root")},
            {"system.preferences", ruleOf("is-root")},
            {"system.privilege.taskport", AuthorizationDictionary{{"class", "allow"}}},
        };
        // The same mechanisms the test waits for at its end: seeding anything else here would make
        // the restored rights differ from kDefaultMechanisms.
        for (const char* name : kAdminRights)
            rights[name] = AuthorizationDictionary{
                {"class", "evaluate-mechanisms"}, {"mechanisms", kDefaultMechanisms}, {"shared", false}};
        AuthorizationDatabaseDriver::writeDefaultRights(rights);
        fs::create_directories(fs::path(authorizationDatabasePath()).parent_path());
        // The system's shell, and its "security" where the shell looks for it.
        fs::create_directories(root / "bin");
        // symlink_status looks at the link itself. A plain exists() follows it and calls a
        // dangling link missing, and create_symlink would then throw because the name is taken.
        if (!fs::exists(fs::symlink_status(root / "bin/zsh")))
            fs::create_symlink("/bin/sh", root / "bin/zsh");
        fs::create_directories(root / "usr/bin");
        fs::copy_file(QM_SECURITY_PROGRAM, root / "usr/bin/security");
        const char* path = std::getenv("PATH");
        // The root's folder goes first so that its "security" is found before the computer's own.
        // With root /tmp/r and a PATH of /bin the result is "/tmp/r/usr/bin:/bin"; an unset PATH
        // falls back to the usual two folders.
        searchPath.emplace("PATH", (root / "usr/bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
        // The installed application's components and the sudo files; no
        // "/Library/User Pictures" at all.
        const fs::path resources = root / fs::path(kResources).relative_path();
        write(resources / "QuillmarkAuthPlugin.bundle/Contents/Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
              "<string>QuillmarkAuthPlugin</string></dict></plist>");
        write(resources / "QuillmarkAuthPlugin.bundle/Contents/MacOS/QuillmarkAuthPlugin", "plug-in");
        write(resources / "QuillmarkAuthModule.dylib", "pam module");
        write(root / "etc/pam.d/sudo", "# sudo: auth account password session\nauth include sudo_local\n");
        write(root / "etc/sudoers", "root ALL=(ALL) ALL\n");
        write(root / "usr/bin/sudo", "sudo");

        // One second between refreshes, so that the running agent soon picks up the changed
        // products the test loads later.
        state["checkin"]["policyRefreshIntervalSeconds"] = 1;
        state["checkin"]["products"] = Json::array({"appcontrol", "appaudit", "elevation"});
        run.server().loadState(state.dump());
    }

    void TearDown() override {
        if (HasFailure())
            for (const auto& line : run.logLines()) std::cerr << line << "\n";
    }

    // Gives up with false after 120 seconds. The condition needs all the admin rights to match at
    // once, so a partly rewritten set does not end the wait.
    bool waitForRights(const AuthorizationArray& expected) {
        return run.waitUntil(
            run.root() / "var/db", [&] { return everyAdminRightHas(expected); }, 120s);
    }

    AgentRun run;
    // Optional because its value needs the run's root, which SetUp reads; it is filled there.
    std::optional<ScopedEnvironmentVariable> searchPath;
    // Kept between loads: the test changes only the products and sends the whole state again.
    Json state = Json::parse(AgentRun::sampleStateJson());
};

// Goes through both directions in one run, because a restore proves something only after the
// rights were seen to change.
TEST_F(AgentElevationRunTest, ElevationStartsWithoutUserPicturesAndItsDisableRestoresTheDefaultRights) {
    run.startAgent();
    ASSERT_TRUE(run.waitForLogLine("UserManager: Successfully created Quillmark user"));
    EXPECT_EQ(run.countLogLines("UserManager: Creating Quillmark user without a picture"), 1u);
    // Fatal on failure: the seeded rights already equal the defaults, so without this step the
    // last wait could pass with elevation never having touched them.
    ASSERT_TRUE(waitForRights(kPluginMechanisms));
    EXPECT_EQ(run.countLogLines("ElevationControlManager: Unable to start. Quillmark user is not created."),
              0u);

    // Elevation leaves the products: the rights database is reset by the
    // system's own command, and the admin rights ask for a password again.
    const size_t disabledBefore = run.countLogLines(kDisabled);
    state["checkin"]["products"] = Json::array({"appcontrol", "appaudit"});
    run.server().loadState(state.dump());
    // Waits for one line more than were there before the change. If the agent had already logged
    // it once while starting, the second is awaited, and the old one cannot satisfy the wait.
    ASSERT_TRUE(run.waitForLogLine(kDisabled, disabledBefore + 1));
    // Waited for rather than read once, since the log line alone does not show that the database
    // has been rewritten.
    EXPECT_TRUE(waitForRights(kDefaultMechanisms));
    // Searches inside each line, so text around the message does not hide it.
    for (const auto& line : run.logLines())
        EXPECT_EQ(line.find("AuthManager: Cannot restore default rights."), std::string::npos) << line;
    // A right outside the admin ones, seeded among the defaults, must still be found after the
    // reset. Only the lookup's status is checked, not the definition.
    std::optional<AuthorizationDictionary> taskport;
    EXPECT_EQ(AuthorizationRightGet("system.privilege.taskport", &taskport), errAuthorizationSuccess);
}

}  // namespace
}  // namespace qm::test
