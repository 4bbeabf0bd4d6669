/*
 * Exercises LocalWorkspace against real bundles built in a temporary folder, and the notification
 * settings helper against a recording workspace. A program started from a bundle proves that it
 * ran by creating a marker file, which the fixture polls for. Refusals are judged by the false
 * answer together with the line that reaches the recording logger, which the fixture puts in place
 * for each test.
 */
#include "ui-agent/Workspace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "tests/support/TemporaryDirectory.h"
#include "ui-agent/testing/RecordingAgentLink.h"

namespace qm::uiagent {
namespace workspace_tests {

using Lines = std::vector<std::string>;

// A bundle at `bundle` whose Info.plist names `executable`; the program in
// Contents/MacOS, when `program` is given, writes `marker` when it runs.
void makeWorkspaceBundle(const std::filesystem::path& bundle, const std::string& executable,
                         const std::optional<std::string>& program, const std::filesystem::path& marker) {
    // Output streams create no folders, so this comes before either file is written.
    std::filesystem::create_directories(bundle / "Contents/MacOS");
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        << "<key>CFBundleExecutable</key><string>" << executable << "</string></dict></plist>\n";
    // Leaving here gives a bundle whose Info.plist names an executable that is not there.
    if (!program) return;
    const auto path = bundle / "Contents/MacOS" / *program;
    // The temporary stream closes at the end of the statement, so the script is complete and no
    // longer open for writing when it is started.
    std::ofstream(path) << "#!/bin/sh\necho ran > '" << marker.string() << "'\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

class LocalWorkspaceTest : public ::testing::Test {
  protected:
    // Whether the marker appeared within a generous bound.
    bool markerAppears(const std::filesystem::path& marker) {
        // 2000 rounds of 10 ms bound the wait at about 20 seconds, and a marker found early ends
        // it at once. Existence is all that is checked: the shell creates the file before echo
        // fills it.
        for (int round = 0; round < 2000; ++round) {
            if (std::filesystem::exists(marker)) return true;
            std::unique_lock lock(mutex_);
            // No test notifies the condition, so this is a plain pause; a spurious wake-up only
            // shortens one round.
            pause_.wait_for(lock, std::chrono::milliseconds(10));
        }
        return false;
    }

    std::shared_ptr<qm::test::RecordingLogger> logger = std::make_shared<qm::test::RecordingLogger>();
    Logger::Scoped loggerScope{logger};
    qm::test::TemporaryDirectory folder;
    LocalWorkspace workspace;
    std::mutex mutex_;
    std::condition_variable pause_;
};

TEST_F(LocalWorkspaceTest, AnApplicationBundleIsOpenedByStartingTheExecutableItsInfoPlistNames) {
    const auto bundle = folder.path() / "Tool.app";
    const auto marker = folder.path() / "ran";
    makeWorkspaceBundle(bundle, "Tool", "Tool", marker);
    EXPECT_TRUE(workspace.openFile(bundle.string()));
    // The answer alone would not show that the program ran, and the marker may come only after
    // openFile has returned.
    EXPECT_TRUE(markerAppears(marker));
    EXPECT_TRUE(logger->lines().empty());
}

TEST_F(LocalWorkspaceTest, WhatIsNoApplicationOrCannotStartIsNotOpened) {
    struct Case {
        std::string name;
        std::string executable;
        std::optional<std::string> program;
        std::string lead;
    };
    // An empty executable stands for a bundle without Info.plist. In the second case the three
    // ".." climb from Contents/MacOS through Contents and the bundle to the folder that holds it.
    const std::vector<Case> cases{
        {"no Info.plist", "", std::nullopt, "Workspace: No application to open at "},
        {"an executable outside the bundle", "../../../bin/sh", std::nullopt,
         "Workspace: No application to open at "},
        {"a missing executable", "Tool", std::nullopt, "Workspace: No application to open at "},
        {"an executable that cannot run", "Tool", "Tool", "Workspace: Cannot open "},
    };
    int index = 0;
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // Each case gets its own bundle, Case0.app to Case3.app, so nothing left by one can affect
        // the next.
        const auto bundle = folder.path() / ("Case" + std::to_string(index++) + ".app");
        const auto marker = folder.path() / "never";
        if (item.executable.empty())
            std::filesystem::create_directories(bundle / "Contents/MacOS");
        else
            makeWorkspaceBundle(bundle, item.executable, item.program, marker);
        // This replaces the whole mode, dropping the execute permission set by
        // makeWorkspaceBundle; without it not even root can run the file.
        if (item.program)
            std::filesystem::permissions(bundle / "Contents/MacOS" / *item.program,
                                         std::filesystem::perms::owner_read);
        // The logger gathers errors over all the cases, so each case counts from where the last
        // one ended.
        const size_t before = logger->messages("error").size();
        EXPECT_FALSE(workspace.openFile(bundle.string()));
        const auto errors = logger->messages("error");
        // An assertion rather than an expectation, because back() below needs a non-empty list.
        ASSERT_EQ(errors.size(), before + 1);
        EXPECT_TRUE(errors.back().starts_with(item.lead + bundle.string())) << errors.back();
    }
}

TEST_F(LocalWorkspaceTest, AURLHasNoHandlerHereAndIsLogged) {
    EXPECT_FALSE(workspace.openURL(NotificationAccessHelper::notificationSettingsURL));
    EXPECT_EQ(
        logger->messages("info"),
        Lines{"Workspace: No handler to open x-apple.systempreferences:com.apple.preference.notifications"});
}

TEST_F(LocalWorkspaceTest, TheNotificationSettingsAreOpenedAtTheirURL) {
    test::CallLog opened;
    test::RecordingWorkspace recording(opened);
    NotificationAccessHelper::openNotificationSettings(recording);
    EXPECT_EQ(opened.calls(), Lines{"openURL x-apple.systempreferences:com.apple.preference.notifications"});
    // LocalWorkspace would have logged an info line for this URL, so an empty log shows that only
    // the given workspace was asked.
    EXPECT_TRUE(logger->lines().empty());
}

}  // namespace workspace_tests
}  // namespace qm::uiagent
