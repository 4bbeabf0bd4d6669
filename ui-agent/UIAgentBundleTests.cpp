// The UI agent's bundle as the build lays it out, and its launch job as the
// launch runner reads it once installed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/launchd/LaunchJob.h"
#include "shared/base/BundleHelper.h"
#include "shared/base/GlobalConfig.h"
#include "shared/base/InstalledPaths.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::uiagent {
namespace bundle_tests {

namespace fs = std::filesystem;
// The build passes the path of the bundle as a macro, so the tests look at its real output, not at
// a fixture.
const fs::path kBundle = QM_UIAGENT_BUNDLE;

TEST(UIAgentBundle, TheBuildLaysOutTheExecutableItsIdentityVersionJobAndIcon) {
    EXPECT_EQ(kBundle.filename(), installed::detail::uiAgentApp);
    const auto info = BundleHelper::getInfoPlist(kBundle.string());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->bundleId, "com.quillmark.app.UIAgent");
    EXPECT_EQ(info->executableName, "Quillmark UIAgent");
    EXPECT_EQ(info->versionShort, QM_VERSION);
    EXPECT_EQ(info->buildNumber, QM_BUILD_NUMBER);
    EXPECT_EQ(info->executablePath, (kBundle / "Contents/MacOS/Quillmark UIAgent").string());
    EXPECT_EQ(::access(info->executablePath.c_str(), X_OK), 0);

    std::ifstream icon(kBundle / "Contents/Resources/AppIcon.png", std::ios::binary);
    // Eight zero bytes beforehand: a missing or shorter icon leaves some of them in place, and the
    // comparison fails.
    std::string signature(8, '\0');
    icon.read(signature.data(), 8);
    EXPECT_EQ(signature, "\x89PNG\r\n\x1a\n");
}

TEST(UIAgentBundle, TheInstalledJobRunsTheInstalledExecutableForEveryGraphicalSessionAndKeepsItAlive) {
    qm::test::TemporarySystemRoot root;
    // Joining an absolute path would replace the left side: "/tmp/r" / "/a/b" gives "/a/b".
    // relative_path() drops the leading slash, so the copy lands under the temporary root.
    const fs::path installed = root.path() / fs::path(GlobalConfig::uiAgentPlistPath()).relative_path();
    fs::create_directories(installed.parent_path());
    // The copy takes over the source's permissions, so the mode is then set outright and does not
    // depend on the build tree.
    fs::copy_file(kBundle / "Contents/Resources/com.quillmark.app.UIAgent.plist", installed);
    ::chmod(installed.c_str(), 0644);
    EXPECT_EQ(fs::path(GlobalConfig::uiAgentPlistSourcePath()).filename(), installed.filename());

    // The copy belongs to whoever runs the test, hence the effective user id here.
    const auto read = launchd::readLaunchJobFile(installed.string(), ::geteuid());
    ASSERT_TRUE(read.job) << read.refusal;
    EXPECT_EQ(read.job->label, "com.quillmark.app.UIAgent");
    EXPECT_EQ(read.job->kind, launchd::LaunchJob::Kind::agent);
    EXPECT_EQ(read.job->program, installed::uiAgentExecutable);
    // The list holds the program itself as its first and sole argument.
    EXPECT_EQ(read.job->arguments, std::vector<std::string>{std::string(installed::uiAgentExecutable)});
    EXPECT_TRUE(read.job->runAtLoad);
    EXPECT_TRUE(read.job->keepAlive);
}

}  // namespace bundle_tests
}  // namespace qm::uiagent
