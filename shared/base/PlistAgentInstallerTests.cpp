/*
 * Tests installing, uninstalling and loading of launch jobs against real files in a temporary
 * system root. The fixture supplies that root, a logger that records lines, and the health
 * service's source and installed paths; onDisk turns such a path into its place under the root,
 * while the code under test gets the path without it. launchctl is played by a small shell script
 * written into the root's bin folder. Tests that need a file given to root are skipped for other
 * users.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shared/base/Logger.h"
#include "shared/base/PlistAgentInstaller.h"
#include "shared/base/testing/RecordingLogger.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// instead of throwing.
std::string readFile(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

class LaunchJobTest : public ::testing::Test {
  protected:
    // The leading slash must go: joining a folder with an absolute path yields the absolute path
    // alone, so "/Library" would mean the machine's own folder. `path` must therefore begin with a
    // slash.
    fs::path onDisk(const std::string& path) const { return root.path() / path.substr(1); }
    void writeFile(const std::string& path, const std::string& content, fs::perms mode = fs::perms(0644)) {
        fs::create_directories(onDisk(path).parent_path());
        // The unnamed stream is closed at the end of this statement, so the content is written
        // before the permissions change. Setting the mode separately also makes it independent of
        // the umask.
        std::ofstream(onDisk(path)) << content;
        fs::permissions(onDisk(path), mode);
    }
    // Lists hidden names too, so a leftover temporary copy, whose name starts with a dot, would
    // show up. The order is unspecified, which does not matter while tests expect one name or
    // none.
    std::vector<std::string> namesIn(const std::string& folder) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(onDisk(folder)))
            names.push_back(entry.path().filename());
        return names;
    }

    test::TemporarySystemRoot root;
    // Declared before scopedLogger, which is built from it; members are initialized in the order
    // of their declaration.
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    const std::string& source = HealthServicePlistCommon::sourcePlistPath();
    const std::string& installed = HealthServicePlistCommon::installedPlistPath();
};

TEST_F(LaunchJobTest, InstallCopiesAsRootWithMode0644AndNothingElse) {
    if (::geteuid() != 0) GTEST_SKIP() << "an installed job is given to root: needs root";
    // The source has mode 0600, so the 0644 expected below cannot have been carried over from it.
    writeFile(source, "job", fs::perms(0600));
    fs::create_directories(onDisk("/Library/LaunchDaemons"));
    installHealthServicePlistIfMissing();

    struct stat status {};
    ASSERT_EQ(::stat(onDisk(installed).c_str(), &status), 0);
    EXPECT_EQ(readFile(onDisk(installed)), "job");
    EXPECT_EQ(status.st_uid, 0u);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so one of those
    // being set would fail the comparison.
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    // Exactly one name proves that the temporary copy was renamed and not left beside the job
    // file.
    EXPECT_EQ(namesIn("/Library/LaunchDaemons"),
              std::vector<std::string>{"com.quillmark.app.HealthService.plist"});
    EXPECT_TRUE(logger->messages("error").empty());
}

// Needs no root, since install returns true before it copies or changes an owner. The two contents
// differ, so an overwrite would be seen.
TEST_F(LaunchJobTest, InstallNeverTouchesAnExistingJobFile) {
    writeFile(source, "new job");
    writeFile(installed, "old job");
    EXPECT_TRUE(PlistAgentInstaller::install(source, installed, "Quillmark Health Service"));
    EXPECT_EQ(readFile(onDisk(installed)), "old job");
}

// Both cases fail before the owner change, so they run as any user. A missing source stops at
// opening it, a missing folder at creating the temporary file; both give the same system message.
TEST_F(LaunchJobTest, InstallFailuresLeaveNoFile) {
    struct Case {
        const char* name;
        bool sourceExists;
        bool folderExists;
        std::string error;
    };
    const Case cases[] = {
        {"source missing", false, true, "No such file or directory"},
        {"destination folder missing", true, false, "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case creates the LaunchDaemons folder, which the second needs to be absent.
        fs::remove_all(root.path() / "Applications");
        fs::remove_all(root.path() / "Library");
        if (c.sourceExists) writeFile(source, "job");
        if (c.folderExists) fs::create_directories(onDisk("/Library/LaunchDaemons"));
        auto recording = std::make_shared<test::RecordingLogger>();
        Logger::Scoped scoped(recording);
        EXPECT_FALSE(PlistAgentInstaller::install(source, installed, "Quillmark Health Service"));
        EXPECT_EQ(recording->messages("error"),
                  std::vector<std::string>{
                      "Plist Agent Installer: Cannot access plist in LaunchAgents directory: " + c.error});
        // Listing a folder that does not exist would throw, so only the first case looks inside.
        if (c.folderExists) {
            EXPECT_TRUE(namesIn("/Library/LaunchDaemons").empty());
        }
    }
}

// A copy whose owner change failed used to stay in place, and every later
// install then took it for an installed job.
TEST_F(LaunchJobTest, InstallWhoseOwnerChangeFailsLeavesNoFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can watch a change to root fail for another user";
    writeFile(source, "job");
    fs::create_directories(onDisk("/Library/LaunchDaemons"));
    // Open to everyone, so that the unprivileged child can create its temporary file here and gets
    // as far as the owner change, the step meant to fail.
    fs::permissions(onDisk("/Library/LaunchDaemons"), fs::perms::all);
    // Reaching the folder needs search permission on each folder above it. The loop adds that from
    // Library upwards and stops after the temporary root itself.
    for (fs::path folder = onDisk("/Library/LaunchDaemons").parent_path();; folder = folder.parent_path()) {
        fs::permissions(folder, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
        if (folder == root.path()) break;
    }
    const auto asNobody = [&] {
        constexpr id_t nobody = 65534;
        // The order matters: groups and group id are given up while still root, because after
        // setuid the process may no longer change them. Called by root, setuid replaces the saved
        // id as well, so there is no way back.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) std::_Exit(3);
        if (PlistAgentInstaller::install(source, installed, "Quillmark Health Service")) std::_Exit(1);
        if (!fs::is_empty(onDisk("/Library/LaunchDaemons"))) std::_Exit(2);
        std::_Exit(0);
    };
    // Forked from this process, the child works in this fixture's folder; a
    // re-executed child would build a fixture of its own and, leaving through
    // _Exit, never remove its folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(asNobody(), ::testing::ExitedWithCode(0), "")
        << "1: install said yes, 2: a file was left, 3: root not given up";
    EXPECT_TRUE(fs::is_empty(onDisk("/Library/LaunchDaemons")));
}

// Only the main application has a source file. The UI agent's install runs first and fails with
// the single error expected below, and the second job must still arrive.
TEST_F(LaunchJobTest, CompanionJobsAreInstalledIndependently) {
    if (::geteuid() != 0) GTEST_SKIP() << "an installed job is given to root: needs root";
    writeFile(QuillmarkPlistCommon::sourcePlistPath(), "app job");
    fs::create_directories(onDisk("/Library/LaunchAgents"));
    installCompanionPlistsIfMissing();
    EXPECT_FALSE(fs::exists(onDisk(UIAgentPlistCommon::installedPlistPath())));
    EXPECT_EQ(readFile(onDisk(QuillmarkPlistCommon::installedPlistPath())), "app job");
    EXPECT_EQ(logger->messages("error").size(), 1u);
}

// Each case gives the exit statuses of the unload and of any other verb. With {0, 1} the unload
// passes and the load ends with 1, so both calls are recorded and one error is logged; with {3, 0}
// the load must not run.
TEST_F(LaunchJobTest, LoaderRunsUnloadThenLoad) {
    struct Case {
        const char* name;
        std::optional<std::pair<int, int>> statuses;  // none: no launchctl
        bool result;
        std::vector<std::string> calls;
        std::vector<std::string> errors;
    };
    // launchctl is expected to receive the path with the temporary root in it, although load is
    // called without it.
    const std::string job =
        (root.path() / "Library/LaunchDaemons/com.quillmark.app.HealthService.plist").string();
    const Case cases[] = {
        {"both succeed", std::pair{0, 0}, true, {"unload " + job, "load " + job}, {}},
        {"unload fails",
         std::pair{3, 0},
         false,
         {"unload " + job},
         {"Plist Loader: Unload Quillmark Health Service has finished with status: 3"}},
        {"load fails",
         std::pair{0, 1},
         false,
         {"unload " + job, "load " + job},
         {"Plist Loader: Load Quillmark Health Service has finished with status: 1"}},
        {"no launchctl",
         std::nullopt,
         false,
         {},
         {"Plist Loader: Failed to install Quillmark Health Service. No such file or directory"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Deletes the script together with its "calls" file, so each case starts with no recorded
        // calls. Without statuses no script is written, and starting launchctl fails.
        fs::remove_all(root.path() / "bin");
        if (c.statuses) {
            // The script appends its arguments to "calls" in its own folder before it exits, so a
            // call that ends with a failure is recorded too.
            writeFile("/bin/launchctl",
                      "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/calls\"\n[ \"$1\" = unload ] && exit " +
                          std::to_string(c.statuses->first) + "\nexit " + std::to_string(c.statuses->second) +
                          "\n",
                      fs::perms(0755));
        }
        auto recording = std::make_shared<test::RecordingLogger>();
        Logger::Scoped scoped(recording);
        EXPECT_EQ(PlistLaunchctlLoader::load(installed, "Quillmark Health Service"), c.result);
        EXPECT_EQ(recording->messages("error"), c.errors);
        std::vector<std::string> calls;
        // If the script never ran there is no such file; the stream fails to open and `calls`
        // stays empty, as the last case expects.
        std::ifstream file(root.path() / "bin/calls");
        for (std::string line; std::getline(file, line);) calls.push_back(line);
        EXPECT_EQ(calls, c.calls);
    }
}

// Success, status 5 and a missing launchctl must look alike to the caller: the one info line
// written before the run, and no error.
TEST_F(LaunchJobTest, UnloadRunsOnceAndWhateverItEndsWithIsNoErrorOfTheCaller) {
    const std::string job =
        (root.path() / "Library/LaunchDaemons/com.quillmark.app.HealthService.plist").string();
    const struct Case {
        const char* name;
        std::optional<int> status;  // none: no launchctl
        std::vector<std::string> calls;
    } cases[] = {
        {"succeeds", 0, {"unload " + job}}, {"fails", 5, {"unload " + job}}, {"no launchctl", {}, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root.path() / "bin");
        if (c.status)
            writeFile("/bin/launchctl",
                      "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/calls\"\nexit " +
                          std::to_string(*c.status) + "\n",
                      fs::perms(0755));
        auto recording = std::make_shared<test::RecordingLogger>();
        Logger::Scoped scoped(recording);
        PlistLaunchctlLoader::unload(installed, "Quillmark Health Service");
        EXPECT_EQ(recording->messages("info"),
                  (std::vector<std::string>{"Plist Loader: Unloading Quillmark Health Service..."}));
        EXPECT_TRUE(recording->messages("error").empty());
        std::vector<std::string> calls;
        std::ifstream file(root.path() / "bin/calls");
        for (std::string line; std::getline(file, line);) calls.push_back(line);
        EXPECT_EQ(calls, c.calls);
    }
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// A file that comes back once is deleted, restored in the first pause and deleted again: two
// deletions, two pauses. With 100 returns the third deletion is the last, and the pause after it
// restores the file once more.
TEST_F(LaunchJobTest, UninstallDeletesAgainWhatComesBackThreeTimesAtMostAndPausesASecondAfterEach) {
    const struct Case {
        const char* name;
        bool present;
        int comesBack;  // how many times the file is back after a pause
        int deletions;
    } cases[] = {{"missing", false, 0, 0},
                 {"present", true, 0, 1},
                 {"back once", true, 1, 2},
                 {"back every time", true, 100, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto recording = std::make_shared<test::RecordingLogger>();
        Logger::Scoped scoped(recording);
        if (c.present) writeFile(installed, "job");
        int pauses = 0;
        // A copy to count down in, since the cases are const.
        int comesBack = c.comesBack;
        PlistAgentInstaller::uninstall(installed, "Quillmark Health Service",
                                       [&](std::chrono::nanoseconds pause) {
                                           EXPECT_EQ(pause, std::chrono::seconds(1));
                                           ++pauses;
                                           if (comesBack-- > 0) writeFile(installed, "job again");
                                       });
        EXPECT_EQ(pauses, c.deletions);
        // Three returns are needed for a file to remain, one for each of the three pauses; with
        // fewer, a later deletion has the last word.
        EXPECT_EQ(fs::exists(onDisk(installed)), c.comesBack >= 3);
        const std::vector<test::RecordingLogger::Line> expected{
            {"info", "Plist Agent Installer: Quillmark Health Service plist successfully uninstalled."}};
        // Compares severity and text of the recorded lines, so an additional error would fail the
        // case as well.
        EXPECT_EQ(recording->lines(), expected);
        fs::remove(onDisk(installed));
    }
}

TEST_F(LaunchJobTest, UninstallThatCannotDeleteLogsWhyAndLeavesTheOthersAlone) {
    // A folder in the job file's place cannot be unlinked; a file beside it stays.
    fs::create_directories(onDisk(installed));
    // Its name begins with the job file's whole name, so a deletion by prefix would take it too.
    writeFile(installed + "-other", "other");
    PlistAgentInstaller::uninstall(installed, "Quillmark Health Service", [](std::chrono::nanoseconds) {
        ADD_FAILURE() << "no pause without a deletion";
    });
    EXPECT_TRUE(fs::is_directory(onDisk(installed)));
    EXPECT_TRUE(fs::exists(onDisk(installed + "-other")));
    ASSERT_EQ(logger->messages("error").size(), 1u);
    // Only the start is compared, because the rest is the system's text for an unlink refused on a
    // folder.
    EXPECT_TRUE(logger->messages("error")[0].starts_with(
        "Plist Agent Installer: Cannot remove plist from LaunchAgents directory: "));
    EXPECT_TRUE(logger->messages("info").empty());
}

}  // namespace
}  // namespace qm
