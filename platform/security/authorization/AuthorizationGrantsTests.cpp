#include "platform/security/authorization/AuthorizationGrants.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/proc/testing/ProcessIdentityTable.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kSecond = 1'000'000'000ull;
const ProcessIdentity kHolder{4100, 501, 92972};

// A grant is the process's that earned it. An administrator's process was
// granted the right and ended; another user's process took its pid and was
// let stop enforcement as if it held the grant. Whatever has the pid after
// the holder ended, of the same user or another, holds nothing.
TEST(AuthorizationGrantsTest, AGrantPassesNeitherToAnotherProcessNorToOneThatTookItsPid) {
    struct Case {
        const char* name;
        // What happens to the process table after the grant was kept.
        std::function<void(test::ProcessIdentityTable&)> change;
        ProcessIdentity asker;
        bool granted;
    };
    const Case cases[] = {
        {"the holder asks", [](auto&) {}, kHolder, true},
        {"another process of the holder's user",
         [](auto& t) {
             t.run({4200, 501, 93000});
         },
         {4200, 501, 93000},
         false},
        {"the holder's pid and start time with another user", [](auto&) {}, {4100, 5555, 92972}, false},
        {"the holder's pid with another start time", [](auto&) {}, {4100, 501, 93000}, false},
        {"an asker whose start time is not known", [](auto&) {}, {4100, 501, 0}, false},
        {"the holder after it ended", [](auto& t) { t.end(kHolder.pid); }, kHolder, false},
        {"another user's process that took the pid",
         [](auto& t) {
             t.end(kHolder.pid);
             t.run({4100, 5555, 95000});
         },
         {4100, 5555, 95000},
         false},
        {"the same user's process that took the pid",
         [](auto& t) {
             t.end(kHolder.pid);
             t.run({4100, 501, 95000});
         },
         {4100, 501, 95000},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto table = std::make_shared<test::ProcessIdentityTable>();
        table->run(kHolder);
        AuthorizationGrants grants(table);
        grants.keep("authenticate-admin-30", kHolder, 30 * kSecond);
        c.change(*table);
        const auto left = grants.remaining("authenticate-admin-30", c.asker, 10 * kSecond);
        EXPECT_EQ(left.has_value(), c.granted);
        if (left) {
            EXPECT_EQ(*left, 20s);
        }
    }
}

// A grant ends with its time, and with its process for good: the pid's next
// process is never handed it, even once the table has forgotten the end.
TEST(AuthorizationGrantsTest, AGrantEndsWithItsTimeOrItsProcess) {
    const auto table = std::make_shared<test::ProcessIdentityTable>();
    table->run(kHolder);
    AuthorizationGrants grants(table);
    grants.keep("authenticate-admin-30", kHolder, 30 * kSecond);
    EXPECT_FALSE(grants.remaining("authenticate-admin-30", kHolder, 30 * kSecond));
    EXPECT_FALSE(grants.remaining("system.privilege.admin", kHolder, 10 * kSecond));

    grants.keep("authenticate-admin-30", kHolder, 30 * kSecond);
    EXPECT_TRUE(grants.remaining("authenticate-admin-30", kHolder, 10 * kSecond));
    table->end(kHolder.pid);
    EXPECT_FALSE(grants.remaining("authenticate-admin-30", kHolder, 10 * kSecond));
    // Dropped at the look that found it ended: it is gone for good.
    table->run(kHolder);
    EXPECT_FALSE(grants.remaining("authenticate-admin-30", kHolder, 10 * kSecond));

    // A holder whose start time was not read earns nothing lasting.
    const ProcessIdentity unread{4300, 501, 0};
    table->run(unread);
    grants.keep("authenticate-admin-30", unread, 30 * kSecond);
    EXPECT_FALSE(grants.remaining("authenticate-admin-30", unread, 10 * kSecond));
}

}  // namespace
}  // namespace qm
