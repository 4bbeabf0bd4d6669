#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/network-extension/NEConfigurationService.h"
#include "platform/network-extension/NEFilterManager.h"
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

}  // namespace configuration_refusal_log_tests
}  // namespace qm::ne
