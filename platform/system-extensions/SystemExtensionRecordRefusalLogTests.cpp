#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/root/SystemPath.h"
#include "platform/system-extensions/SystemExtensionRecordBackend.h"
#include "platform/system-extensions/SystemExtensionRecordService.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::sysext {
namespace record_refusal_log_tests {

constexpr uid_t kFloodingUid = 4242;
constexpr uid_t kQuietUid = 4343;
constexpr const char* kExtension = "com.example.ext";

// Any local user reaches the service and may ask again and again; each
// refusal once wrote a line of root's log. Every kind of refusal counts in the
// user's one share: his first twenty are logged as they come, the rest are
// counted, and the count is written at the latest when the service goes.
TEST(RecordRefusalLogTest, AUsersFloodOfRefusedRequestsLeavesTwentyLinesAndOneCountOfTheRest) {
    test::TemporarySystemRoot root;
    const OSSystemExtensionProperties active{kExtension, "7", "1.2", "/old/com.example.ext"};
    ASSERT_TRUE(RecordBackend::setActiveExtension(kExtension, active));
    std::vector<std::string> lines;
    const RecordService::Peer flooding{{30, kFloodingUid, kFloodingUid, 3000}, std::nullopt};
    const RecordService::Peer quiet{{40, kQuietUid, kQuietUid, 4000}, std::nullopt};
    {
        // The flooding user is the console user, running an installed
        // application that carries no such extension; nobody keeps a grant.
        RecordService service{{[](uid_t uid) { return uid == kFloodingUid; },
                               [](const ProcessIdentity&) { return false; },
                               [](const RecordService::Peer&) -> std::optional<std::string> {
                                   return "/Applications/Example.app";
                               },
                               [](const std::string&, const std::string&) {
                                   return std::optional<OSSystemExtensionProperties>();
                               },
                               [&](const std::string& line) { lines.push_back(line); }}};
        const struct Refusal {
            std::function<std::optional<NSError>()> ask;
            std::string line;
        } refusals[] = {
            {[&] { return service.replace(flooding, kExtension); },
             "System extensions: Refused the replacement of uid 4242 (pid 30): /Applications/Example.app "
             "carries "
             "no extension com.example.ext that root alone controls"},
            {[&] { return service.deactivate(flooding, kExtension); },
             "System extensions: Refused the deactivation of uid 4242 (pid 30): only root, or a process the "
             "authorization engine keeps the \"authenticate-admin-30\" grant for, may deactivate an "
             "extension"},
            {[&] { return service.replace(flooding, "../../evil"); },
             "System extensions: Refused the replacement of uid 4242 (pid 30): not an extension identifier"},
            {[&] { return service.deactivate(flooding, "com/example"); },
             "System extensions: Refused the deactivation of uid 4242 (pid 30): not an extension identifier"},
        };
        for (int round = 0; round < 50; ++round)
            for (const auto& refusal : refusals) ASSERT_TRUE(refusal.ask().has_value());
        ASSERT_EQ(lines.size(), 20u);
        for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], refusals[i % 4].line);

        ASSERT_TRUE(service.replace(quiet, kExtension).has_value());
        ASSERT_EQ(lines.size(), 21u) << "another user's refusal is logged whatever the first one did";
        EXPECT_EQ(lines[20],
                  "System extensions: Refused the replacement of uid 4343 (pid 40): only root or the console "
                  "user's applications may activate an extension");
        EXPECT_EQ(RecordBackend::activeExtension(kExtension), active);
    }
    ASSERT_EQ(lines.size(), 22u);
    EXPECT_EQ(lines[21], "System extensions: 180 more refusals from uid 4242 in the last 10 s");
}

// The service's lines as they come, from the caller's thread and from the
// summaries' timer.
class RecordedLines {
  public:
    std::function<void(const std::string&)> writer() {
        return [this](const std::string& line) {
            const std::lock_guard lock(mutex_);
            lines_.push_back(line);
            changed_.notify_all();
        };
    }
    std::vector<std::string> lines() const {
        const std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        const std::lock_guard lock(mutex_);
        lines_.clear();
    }
    bool waitFor(const std::string& line) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
        });
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The service on a clock the test moves. The console user runs installed
// applications that carry the extension at two versions, `carried` naming
// the one his next request's application carries; kGrantedPid is a process
// of his the engine keeps the grant for.
class RecordPeerLinesTest : public ::testing::Test {
  protected:
    static constexpr pid_t kGrantedPid = 31;

    RecordService::Peer asker(uid_t uid, pid_t pid) const {
        return {{pid, uid, uid, 3000}, XPCPeerExecutable{"installed"}};
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScopedClock scopedClock{clock};
    test::TemporarySystemRoot root;
    RecordedLines recorded;
    OSSystemExtensionProperties carried{kExtension, "8", "1.3", "/Applications/Example.app/ext"};
    RecordService service{
        {[](uid_t uid) { return uid == kFloodingUid; },
         [](const ProcessIdentity& process) { return process.pid == kGrantedPid; },
         [](const RecordService::Peer&) -> std::optional<std::string> { return "/Applications/Example.app"; },
         [this](const std::string&, const std::string&) {
             return std::optional<OSSystemExtensionProperties>(carried);
         },
         recorded.writer()}};
};

// Every request a user may send, answered or refused, in a flood of one user:
// twenty lines of each kind a window, the first ones kept as they came, and
// the rest counted when the window ends, without another request.
TEST_F(RecordPeerLinesTest, AUsersFloodOfEachRequestStaysWithinHisShareAndIsCountedWhenTheWindowEnds) {
    const OSSystemExtensionProperties other{kExtension, "9", "1.4", "/Applications/Example.app/ext"};
    const struct Case {
        const char* name;
        std::function<void(int round)> ask;
        std::string firstLine;
        std::string summary;
    } cases[] = {
        {"replacements that each change the record",
         [&](int round) {
             carried = round % 2 ? other
                                 : OSSystemExtensionProperties{kExtension, "8", "1.3",
                                                               "/Applications/Example.app/ext"};
             ASSERT_FALSE(service.replace(asker(kFloodingUid, 30), kExtension));
         },
         "System extensions: Replaced com.example.ext 1.2 (7) by 1.3 (8) of /Applications/Example.app for "
         "uid "
         "4242 (pid 30)",
         "System extensions: 40 more lines from uid 4242 in the last 10 s"},
        {"deactivations and activations by the grant's holder",
         [&](int round) {
             if (round % 2)
                 ASSERT_FALSE(service.deactivate(asker(kFloodingUid, kGrantedPid), kExtension));
             else
                 ASSERT_FALSE(service.replace(asker(kFloodingUid, kGrantedPid), kExtension));
         },
         "System extensions: Replaced com.example.ext 1.2 (7) by 1.3 (8) of /Applications/Example.app for "
         "uid "
         "4242 (pid 31)",
         "System extensions: 40 more lines from uid 4242 in the last 10 s"},
        {"refused deactivations",
         [&](int) { ASSERT_TRUE(service.deactivate(asker(kFloodingUid, 30), kExtension)); },
         "System extensions: Refused the deactivation of uid 4242 (pid 30): only root, or a process the "
         "authorization engine keeps the \"authenticate-admin-30\" grant for, may deactivate an extension",
         "System extensions: 40 more refusals from uid 4242 in the last 10 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorded.clear();
        carried = {kExtension, "8", "1.3", "/Applications/Example.app/ext"};
        ASSERT_TRUE(RecordBackend::setActiveExtension(
            kExtension, OSSystemExtensionProperties{kExtension, "7", "1.2", "/old/com.example.ext"}));
        for (int round = 0; round < 60; ++round) {
            // The grant holder's deactivation needs the record active again.
            if (round % 2 == 0 && !RecordBackend::activeExtension(kExtension)) {
                ASSERT_TRUE(RecordBackend::setActiveExtension(
                    kExtension, OSSystemExtensionProperties{kExtension, "7", "1.2", "/old/com.example.ext"}));
            }
            c.ask(round);
        }
        const auto lines = recorded.lines();
        ASSERT_EQ(lines.size(), 20u);
        EXPECT_EQ(lines[0], c.firstLine);
        clock->advance(std::chrono::seconds(10));
        EXPECT_TRUE(recorded.waitFor(c.summary));
        EXPECT_EQ(recorded.lines().size(), 21u);
    }
}

// The console user's application asks again and again to replace the
// extension by the very one it carries: the record is neither written nor
// spoken of.
TEST_F(RecordPeerLinesTest, TheSameExtensionReplacingItselfWritesAndLogsNothing) {
    ASSERT_TRUE(RecordBackend::setActiveExtension(kExtension, carried));
    const std::filesystem::path record = systemPath(RecordBackend::recordPath);
    struct stat before {};
    ASSERT_EQ(::stat(record.c_str(), &before), 0);
    for (int round = 0; round < 100; ++round)
        ASSERT_FALSE(service.replace(asker(kFloodingUid, 30), kExtension));
    ASSERT_FALSE(service.replace(asker(0, 1), kExtension));
    struct stat after {};
    ASSERT_EQ(::stat(record.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the record was written again";
    EXPECT_EQ(recorded.lines(), std::vector<std::string>{});
    EXPECT_EQ(RecordBackend::activeExtension(kExtension), carried);
}

// A record that cannot be read may hold every active extension's entry: a
// change that could not read it, root's deactivation of an identifier never
// active included, leaves it as it is and says why.
TEST_F(RecordPeerLinesTest, AChangeOverAnUnreadableRecordChangesNothingAndSaysWhy) {
    const std::filesystem::path record = systemPath(RecordBackend::recordPath);
    std::filesystem::create_directories(record.parent_path());
    const std::string damaged = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>com.example.ext";
    const struct Case {
        const char* name;
        std::function<std::optional<NSError>()> ask;
        std::string line;
    } cases[] = {
        {"root's deactivation of an identifier never active",
         [&] { return service.deactivate(asker(0, 1), "com.example.never"); },
         "System extensions: Did not deactivate com.example.never for uid 0 (pid 1): the record of active "
         "extensions cannot be read"},
        {"the grant holder's deactivation",
         [&] { return service.deactivate(asker(kFloodingUid, kGrantedPid), kExtension); },
         "System extensions: Did not deactivate com.example.ext for uid 4242 (pid 31): the record of active "
         "extensions cannot be read"},
        {"root's replacement", [&] { return service.replace(asker(0, 1), kExtension); },
         "System extensions: Did not replace com.example.ext for uid 0 (pid 1): the record of active "
         "extensions cannot be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorded.clear();
        std::ofstream(record, std::ios::binary | std::ios::trunc) << damaged;
        const auto error = c.ask();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->localizedDescription,
                  "The record of active extensions cannot be read; nothing was changed.");
        EXPECT_EQ(fileText(record), damaged);
        EXPECT_EQ(recorded.lines(), std::vector<std::string>{c.line});
    }
    // What is not active, in a record that reads, is not removed: nothing
    // is written and nothing said.
    std::filesystem::remove(record);
    ASSERT_TRUE(RecordBackend::setActiveExtension(kExtension, carried));
    const std::string readable = fileText(record);
    recorded.clear();
    EXPECT_FALSE(service.deactivate(asker(0, 1), "com.example.never"));
    EXPECT_EQ(fileText(record), readable);
    EXPECT_EQ(recorded.lines(), std::vector<std::string>{});
}

}  // namespace record_refusal_log_tests
}  // namespace qm::sysext
