#include "platform/proc/ProcessIdentity.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/proc/ProcessInfoSource.h"

namespace qm {
namespace {

// A process table as a test sets it: each pid's identity now.
class IdentityTable final : public ProcessInfoSource {
  public:
    std::map<pid_t, ProcessIdentity> running;

    int listAllPids(pid_t*, int) const override { return -1; }
    std::optional<std::string> pidPath(pid_t) const override { return std::nullopt; }
    std::optional<std::string> name(pid_t) const override { return std::nullopt; }
    std::optional<uid_t> effectiveUid(pid_t) const override { return std::nullopt; }
    std::optional<ExecutableRegion> executableRegion(pid_t) const override { return std::nullopt; }
    std::optional<ProcessIdentity> identity(pid_t pid) const override {
        const auto found = running.find(pid);
        if (found == running.end()) return std::nullopt;
        return found->second;
    }
};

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
        IdentityTable table;
        if (c.now) table.running[earned.pid] = *c.now;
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
        {4100, 501, 0},
        {4100, static_cast<uid_t>(-1), 92972},
        {0, 501, 92972},
        {-1, 501, 92972},
        {},
    };
    for (const auto& identity : unknown) {
        SCOPED_TRACE(std::to_string(identity.pid) + " " + std::to_string(identity.uid) + " " +
                     std::to_string(identity.startTime));
        IdentityTable table;
        table.running[identity.pid] = identity;
        EXPECT_FALSE(identity.known());
        EXPECT_FALSE(identity.sameProcess(identity));
        EXPECT_FALSE(identity.stillRuns(table));
    }
    // A table that keeps no start times tells of no process.
    IdentityTable table;
    EXPECT_FALSE(table.ProcessInfoSource::identity(4100));
}

}  // namespace
}  // namespace qm
