#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace record_refusal_log_tests
}  // namespace qm::sysext
