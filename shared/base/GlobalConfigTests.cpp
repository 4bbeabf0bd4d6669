/*
 * Compares the configured paths with full literal texts instead of the constants they are built
 * from, so a change to a constant, a file name or a joining slash shows up as a failure. An
 * intended change of an install path therefore has to be made here as well.
 */
#include "shared/base/GlobalConfig.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(GlobalConfigTest, ProductExecutablesAreTheEightInstalledProgramsInOrder) {
    // Neighbouring literals join into one string, so the space at the end of a piece belongs to
    // the path: "Quillmark Baseline " and "Scanner.app" give "Quillmark Baseline Scanner.app".
    // Eight entries result, although they fill more lines.
    const std::vector<std::string> expected{
        "/Library/Security/SecurityAgentPlugins/QuillmarkAuthPlugin.bundle/Contents/MacOS/"
        "QuillmarkAuthPlugin",
        "/usr/local/lib/pam/QuillmarkAuthModule.dylib",
        "/Applications/Quillmark.app/Contents/Resources/Quillmark Baseline "
        "Scanner.app/Contents/MacOS/Quillmark "
        "Baseline Scanner",
        "/Applications/Quillmark.app/Contents/MacOS/Quillmark",
        "/Applications/Quillmark.app/Contents/Resources/QuillmarkLogCollector",
        "/Applications/Quillmark.app/Contents/Resources/Quillmark UIAgent.app/Contents/MacOS/Quillmark "
        "UIAgent",
        "/Applications/Quillmark.app/Contents/Resources/Quillmark Health Service",
        "/Applications/Quillmark.app/Contents/Resources/QuillmarkUninstaller",
    };
    EXPECT_EQ(GlobalConfig::productExecutablePaths(), expected);
    // Ties the first entry to its own accessor, so that the two cannot drift apart.
    EXPECT_EQ(GlobalConfig::productExecutablePaths().front(), GlobalConfig::authPluginExecutablePath());
}

TEST(GlobalConfigTest, TemporaryFoldersAreFourWithTrailingSlashes) {
    // Vector equality also fixes the order and the count, so an added folder fails here until it
    // is listed.
    EXPECT_EQ(GlobalConfig::temporaryFolders(),
              (std::vector<std::string>{"/var/folders/", "/tmp/", "/private/var/folders/", "/private/tmp/"}));
}

TEST(GlobalConfigTest, PathsAreTheSystemsOwnNeverPlacedUnderTheRoot) {
    // Installed lists and their sources appear side by side. They share a file name but not a
    // folder: the UI agent's source is inside its nested bundle, the other two directly in the
    // application's resources.
    const std::vector<std::pair<std::string, std::string>> cases{
        {GlobalConfig::authPluginSourcePath(),
         "/Applications/Quillmark.app/Contents/Resources/QuillmarkAuthPlugin.bundle"},
        {GlobalConfig::authModuleSourcePath(),
         "/Applications/Quillmark.app/Contents/Resources/QuillmarkAuthModule.dylib"},
        {GlobalConfig::healthServicePlistPath(),
         "/Library/LaunchDaemons/com.quillmark.app.HealthService.plist"},
        {GlobalConfig::healthServicePlistSourcePath(),
         "/Applications/Quillmark.app/Contents/Resources/com.quillmark.app.HealthService.plist"},
        {GlobalConfig::appPlistPath(), "/Library/LaunchAgents/com.quillmark.app.plist"},
        {GlobalConfig::appPlistSourcePath(),
         "/Applications/Quillmark.app/Contents/Resources/com.quillmark.app.plist"},
        {GlobalConfig::uiAgentPlistPath(), "/Library/LaunchAgents/com.quillmark.app.UIAgent.plist"},
        {GlobalConfig::uiAgentPlistSourcePath(),
         "/Applications/Quillmark.app/Contents/Resources/Quillmark UIAgent.app/Contents/Resources/"
         "com.quillmark.app.UIAgent.plist"},
        {GlobalConfig::uninstallerPath(),
         "/Applications/Quillmark.app/Contents/Resources/QuillmarkUninstaller"},
        {GlobalConfig::logCollectorPath(),
         "/Applications/Quillmark.app/Contents/Resources/QuillmarkLogCollector"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every wrong path. The
    // expected texts all differ, which is enough to tell the accessor from the message.
    for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

}  // namespace
}  // namespace qm
