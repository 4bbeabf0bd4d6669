#include "tests/support/FolderWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/TemporaryDirectory.h"

namespace qm::test {
namespace folder_wait_tests {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A change that reaches no file event of the folder (a commit that ends in an
// open database's shared-memory index, a process that starts, a file in a
// folder below) must still end the wait, well within its bound.
TEST(FolderWaitTest, AChangeNoFileEventReportsStillEndsTheWait) {
    TemporaryDirectory folder;
    fs::create_directories(folder.path() / "below");
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const std::vector<Case> cases{
        {"nothing written", [] {}},
        {"a file in a folder below", [&] { std::ofstream(folder.path() / "below" / "written") << "x"; }},
    };
    for (const auto& c : cases) {
        // The change comes once the wait has asked: only a later ask sees it.
        std::promise<void> asked;
        std::once_flag once;
        std::atomic<bool> changed{false};
        std::thread changer([&, askedOnce = asked.get_future()] {
            askedOnce.wait();
            c.change();
            changed = true;
        });
        const auto began = std::chrono::steady_clock::now();
        EXPECT_TRUE(waitInFolder(
            folder.path(),
            [&] {
                const bool seen = changed.load();
                std::call_once(once, [&] { asked.set_value(); });
                return seen;
            },
            20s))
            << c.name;
        changer.join();
        // Asked again on its own: not at the end of the bound.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 15s) << c.name;
    }
}

TEST(FolderWaitTest, AFileWrittenInTheFolderEndsTheWaitAndABoundPassedEndsItFalse) {
    TemporaryDirectory folder;
    std::thread writer([&] { std::ofstream(folder.path() / "written") << "x"; });
    EXPECT_TRUE(waitInFolder(
        folder.path(), [&] { return fs::exists(folder.path() / "written"); }, 20s));
    writer.join();
    EXPECT_FALSE(waitInFolder(
        folder.path(), [] { return false; }, 300ms));
}

// Without a watch (every inotify instance of the user taken, as on a machine
// busy with other test programs, or a folder that cannot be watched) the
// wait gave up at its first ask; it asks again instead, until its bound.
TEST(FolderWaitTest, AWaitWithoutAWatchStillWaitsForItsCondition) {
    TemporaryDirectory folder;
    const fs::path unwatchable = folder.path() / "not there";
    int asks = 0;
    EXPECT_TRUE(waitInFolder(
        unwatchable, [&] { return ++asks >= 3; }, 20s));
    EXPECT_FALSE(waitInFolder(
        unwatchable, [] { return false; }, 300ms));
}

}  // namespace folder_wait_tests
}  // namespace qm::test
