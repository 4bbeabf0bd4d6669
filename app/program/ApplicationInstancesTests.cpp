/*
 * Checks the instance count against a process table held in memory, so each case picks its paths
 * and owners without starting a process. The single test hands every table to the fake source and
 * compares the count for user 501.
 */
#include "app/program/ApplicationInstances.h"

#include <gtest/gtest.h>

#include <map>

namespace qm::app {
namespace appinstances_tests {

// An empty field stands for a fact the process source could not give for that pid.
struct Process {
    std::optional<std::string> path;
    std::optional<uid_t> uid;
};

class Processes : public ProcessInfoSource {
  public:
    explicit Processes(std::map<pid_t, Process> table) : table_(std::move(table)) {}
    int listAllPids(pid_t* buffer, int capacity) const override {
        // A null buffer asks only for the number of entries; otherwise at most capacity pids are
        // written, in ascending order.
        if (!buffer) return static_cast<int>(table_.size());
        int filled = 0;
        for (const auto& [pid, process] : table_) {
            if (filled == capacity) break;
            buffer[filled++] = pid;
        }
        return filled;
    }
    // The lookup throws for a pid outside the table, so only listed pids may be asked about.
    std::optional<std::string> pidPath(pid_t pid) const override { return table_.at(pid).path; }
    std::optional<std::string> name(pid_t) const override { return std::nullopt; }
    std::optional<uid_t> effectiveUid(pid_t pid) const override { return table_.at(pid).uid; }
    std::optional<ExecutableRegion> executableRegion(pid_t) const override { return std::nullopt; }

  private:
    std::map<pid_t, Process> table_;
};

TEST(ApplicationInstances, OnlyThisUsersProcessesOfTheApplicationCount) {
    const std::string app = "/Applications/Quillmark.app/Contents/MacOS/Quillmark";
    struct Case {
        const char* name;
        std::map<pid_t, Process> table;
        int expected;
    };
    // In "gone while listed", pid 11 drops out for its missing path and pid 12 for its missing
    // owner, which leaves pid 10 and a count of 1.
    const Case cases[] = {
        {"this one alone", {{10, {app, 501}}}, 1},
        {"two of this user's", {{10, {app, 501}}, {11, {app, 501}}}, 2},
        {"another user's instance", {{10, {app, 501}}, {11, {app, 502}}}, 1},
        {"another program of this user", {{10, {app, 501}}, {11, {"/usr/bin/Quillmark", 501}}}, 1},
        {"a copy elsewhere",
         {{10, {app, 501}}, {11, {"/Users/ann/Quillmark.app/Contents/MacOS/Quillmark", 501}}},
         1},
        {"gone while listed",
         {{10, {app, 501}}, {11, {std::nullopt, std::nullopt}}, {12, {app, std::nullopt}}},
         1},
        {"nothing listed", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(countApplicationInstances(app, 501, Processes(c.table)), c.expected);
    }
}

}  // namespace appinstances_tests
}  // namespace qm::app
