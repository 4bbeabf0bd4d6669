#include "platform/proc/ProcessIdentity.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/proc/testing/ProcessIdentityTable.h"

namespace qm {
namespace {

// What a process earned is kept with its identity; when the pid has passed
// to another process, of another start time or another user, or names
// nothing, the identity is no longer running, and it is never the asker's.
TEST(ProcessIdentityTest, APidTakenByAnotherProcessIsNotTheProcessThatHadIt) {
    const ProcessIdentity earned{4100, 501, 92972};
    struct Case {
        const char* name;
        std::optional<ProcessIdentity> now;
        bool runs;
    };
    const Case cases[] = {
        {"the process itself", earned, true},
        {"another start time, the same user", ProcessIdentity{4100, 501, 93010}, false},
        {"another user, the same start time", ProcessIdentity{4100, 5555, 92972}, false},
        {"another start time and user", ProcessIdentity{4100, 5555, 95000}, false},
        {"nothing has the pid", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ProcessIdentityTable table;
        if (c.now) table.run(*c.now);
        EXPECT_EQ(earned.stillRuns(table), c.runs);
        if (c.now) {
            EXPECT_EQ(earned.sameProcess(*c.now), c.runs);
            EXPECT_EQ(c.now->sameProcess(earned), c.runs);
        }
    }
}

// An identity any part of which was never read names no process: not the
// process at its pid, and not another identity as little known.
TEST(ProcessIdentityTest, AnIdentityNotKnownNamesNoProcess) {
    const ProcessIdentity unknown[] = {
        {4100, 501, 0}, {4100, static_cast<uid_t>(-1), 92972}, {0, 501, 92972}, {-1, 501, 92972}, {},
    };
    for (const auto& identity : unknown) {
        SCOPED_TRACE(std::to_string(identity.pid) + " " + std::to_string(identity.uid) + " " +
                     std::to_string(identity.startTime));
        test::ProcessIdentityTable table;
        table.run(identity);
        EXPECT_FALSE(identity.known());
        EXPECT_FALSE(identity.sameProcess(identity));
        EXPECT_FALSE(identity.stillRuns(table));
    }
    // A source that keeps no start times tells of no process.
    test::ProcessIdentityTable table;
    table.run({4100, 501, 92972});
    EXPECT_FALSE(table.ProcessInfoSource::identity(4100));
}

}  // namespace
}  // namespace qm
