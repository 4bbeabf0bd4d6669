#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/network-extension/NEConfigurationService.h"
#include "platform/network-extension/NEFilterManager.h"
#include "platform/root/SystemPath.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::ne {
namespace configuration_refusal_log_tests {

// A user who asks again and again to change the filter once wrote a line of
// root's log each time. His first twenty refusals are logged as they come;
// the rest are counted, and the count is written at the latest when the
// service goes.
TEST(ConfigurationRefusalLogTest, AUsersFloodOfRefusedChangesLeavesTwentyLinesAndOneCountOfTheRest) {
    test::TemporarySystemRoot root;
    std::vector<std::string> lines;
    const NEFilterManager::Record enabled{NEFilterProviderConfiguration{true, false}, "Quillmark", true};
    {
        ConfigurationService service{{[](uid_t) { return false; },
                                      [](const ProcessIdentity&) { return false; },
                                      [&](const std::string& line) { lines.push_back(line); }}};
        const XPCPeerCredentials user{30, 5555, 5555, 3000};
        for (int i = 0; i < 500; ++i) {
            ASSERT_TRUE(service.save(user, enabled).has_value());
            ASSERT_TRUE(service.remove(user).has_value());
        }
        const XPCPeerCredentials other{40, 4343, 4343, 4000};
        ASSERT_TRUE(service.save(other, enabled).has_value());
        EXPECT_EQ(lines.size(), 21u) << "another user's refusal is logged whatever the first one did";
        EXPECT_EQ(NEFilterManager::storedRecord(), std::nullopt);
    }
    ASSERT_EQ(lines.size(), 22u);
    EXPECT_TRUE(lines[0].starts_with("NE configuration: Refused the save of uid 5555 (pid 30)")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("NE configuration: Refused the removal of uid 5555 (pid 30)"))
        << lines[1];
    EXPECT_TRUE(lines[20].starts_with("NE configuration: Refused the save of uid 4343 (pid 40)"))
        << lines[20];
    EXPECT_EQ(lines[21], "NE configuration: 980 more refusals from uid 5555 in the last 10 s");
}

// The service on a clock the test moves, its lines recorded as they come,
// from the caller's thread and from the summaries' timer; uid 4242 is the
// console user's.
class ConfigurationPeerLinesTest : public ::testing::Test {
  protected:
    void write(const std::string& line) {
        const std::lock_guard lock(mutex);
        lines.push_back(line);
        changed.notify_all();
    }
    std::vector<std::string> written() {
        const std::lock_guard lock(mutex);
        return lines;
    }
    bool waitFor(const std::string& line) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30),
                                [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScopedClock scopedClock{clock};
    test::TemporarySystemRoot root;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    ConfigurationService service{{[](uid_t uid) { return uid == 4242; },
                                  [](const ProcessIdentity&) { return false; },
                                  [this](const std::string& line) { write(line); }}};
    const XPCPeerCredentials console{30, 4242, 4242, 3000};
};

// The console user may turn the filter on as often as he likes, each save
// a change: twenty lines a window, the first ones as they came, and the rest
// counted when the window ends, without another request.
TEST_F(ConfigurationPeerLinesTest, TheConsoleUsersFloodOfSavesStaysWithinHisShareAndIsCountedOnTime) {
    for (int i = 0; i < 60; ++i) {
        const NEFilterManager::Record record{NEFilterProviderConfiguration{true, i % 2 == 0}, "Quillmark",
                                             true};
        ASSERT_FALSE(service.save(console, record));
    }
    const auto first = written();
    ASSERT_EQ(first.size(), 20u);
    EXPECT_EQ(first[0], "NE configuration: Saved for uid 4242 (pid 30), the filter enabled");
    clock->advance(std::chrono::seconds(10));
    EXPECT_TRUE(waitFor("NE configuration: 40 more lines from uid 4242 in the last 10 s"));
    EXPECT_EQ(written().size(), 21u);
}

// A save of the configuration as it is stored, or a removal of none, changes
// nothing: nothing is written, and nothing said.
TEST_F(ConfigurationPeerLinesTest, ASaveOrRemovalThatChangesNothingWritesAndLogsNothing) {
    const XPCPeerCredentials root{1, 0, 0, 1000};
    for (const auto& asker : {console, root}) {
        SCOPED_TRACE(asker.uid);
        ASSERT_FALSE(service.remove(root));
        const NEFilterManager::Record record{NEFilterProviderConfiguration{true, false}, "Quillmark", true};
        ASSERT_FALSE(service.save(asker, record));
        const std::string path = systemPath(NEFilterManager::recordPath);
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        lines.clear();
        for (int i = 0; i < 50; ++i) ASSERT_FALSE(service.save(asker, record));
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the record was written again";
        EXPECT_EQ(written(), std::vector<std::string>{});
        ASSERT_FALSE(service.remove(root));
        lines.clear();
        ASSERT_FALSE(service.remove(root));
        EXPECT_EQ(written(), std::vector<std::string>{});
    }
}

}  // namespace configuration_refusal_log_tests
}  // namespace qm::ne
