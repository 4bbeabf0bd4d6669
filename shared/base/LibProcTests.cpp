/*
 * Checks LibProc in two ways: against the running test process, whose path, name and size are read
 * from the system, and against made-up process tables that are installed for a test or a single
 * case. The tables let the tests set up refused listings, exited processes, cycles and chains
 * longer than the walk's limit. The walks under test start at pid 10, and the expected values fix
 * both which processes are reported and their order.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <set>

#include "platform/proc/ProcessInfoSource.h"
#include "platform/proc/ResponsibleProcessProvider.h"
#include "shared/base/LibProc.h"
#include "shared/base/testing/ResponsibleProcessTable.h"

namespace qm {
namespace {

std::string ownExecutable() {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
    // readlink writes no terminator, so the text is built from the length it returns.
    return std::string(path, static_cast<std::size_t>(length));
}

// A process table given by the test.
class FixedProcesses final : public ProcessInfoSource {
  public:
    // Only the sign matters: a negative count is returned as a refused listing, while any other
    // value leaves the answer to the entries of paths.
    int count = 0;
    std::map<pid_t, std::string> paths;
    // Without a buffer this returns how many pids there are; with one it writes no more than
    // capacity and returns how many it wrote. Three entries and a capacity of 2 give 3 in the
    // first case and 2 in the second. The map hands out the pids in ascending order.
    int listAllPids(pid_t* buffer, int capacity) const override {
        if (count < 0) return count;
        int filled = 0;
        for (const auto& [pid, path] : paths) {
            if (buffer && filled < capacity) buffer[filled] = pid;
            ++filled;
        }
        return buffer ? std::min(filled, capacity) : filled;
    }
    std::optional<std::string> pidPath(pid_t pid) const override {
        const auto found = paths.find(pid);
        if (found == paths.end()) return std::nullopt;
        return found->second;
    }
    std::optional<std::string> name(pid_t) const override { return std::nullopt; }
    std::optional<uid_t> effectiveUid(pid_t) const override { return std::nullopt; }
    std::optional<ExecutableRegion> executableRegion(pid_t) const override { return std::nullopt; }
};

class FixedResponsibility final : public ResponsibleProcessProvider {
  public:
    explicit FixedResponsibility(std::map<pid_t, pid_t> responsible) : responsible_(std::move(responsible)) {}
    // A pid without an entry is responsible for itself, which ends a walk, so the tables list only
    // the links that lead further.
    pid_t responsiblePid(pid_t pid) const override {
        const auto found = responsible_.find(pid);
        return found == responsible_.end() ? pid : found->second;
    }

  private:
    std::map<pid_t, pid_t> responsible_;
};

TEST(LibProcTest, OwnProcessIsFoundByPathNamePatternAndSize) {
    const pid_t self = ::getpid();
    const std::string path = ownExecutable();
    const auto contains = [self](const std::vector<pid_t>& pids) {
        return std::find(pids.begin(), pids.end(), self) != pids.end();
    };
    EXPECT_TRUE(contains(LibProc::getAllPids()));
    EXPECT_TRUE(contains(LibProc::getPidsByExecutablePath(path)));
    // Half of the path is given as prefix and the other text left empty, then the reverse, to show
    // that an empty text does not rule a process out.
    EXPECT_TRUE(contains(LibProc::getPids(path.substr(0, path.size() / 2), "")));
    EXPECT_TRUE(contains(LibProc::getPids("", path.substr(path.size() / 2))));
    EXPECT_TRUE(contains(LibProc::getPids(path.substr(0, 3), path.substr(path.size() - 3))));
    // One character more than the real path can no longer be a prefix of it.
    EXPECT_FALSE(contains(LibProc::getPids(path + "x", "")));
    EXPECT_TRUE(LibProc::getPids("", "").empty());
    EXPECT_TRUE(contains(LibProc::getPidsByProcessName(*currentProcessInfoSource()->name(self))));

    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(LibProc::getExecutableSize(self), status.st_size);
    EXPECT_EQ(currentProcessInfoSource()->effectiveUid(self), ::geteuid());
}

TEST(LibProcTest, RefusedListingGivesNoPids) {
    auto processes = std::make_shared<FixedProcesses>();
    processes->count = -1;
    // The table does hold a process at the path asked for, so the empty results below come from
    // the refusal and not from an empty table.
    processes->paths = {{7, "/bin/x"}};
    ScopedProcessInfoSource scoped(processes);
    EXPECT_TRUE(LibProc::getAllPids().empty());
    EXPECT_TRUE(LibProc::getPidsByExecutablePath("/bin/x").empty());
}

TEST(LibProcTest, ResponsibleChains) {
    auto processes = std::make_shared<FixedProcesses>();
    // Pid 1 has a path here, so a chain that leaves it out does so because of its pid. Pid 10 has
    // none, which shows that the starting process needs no path.
    processes->paths = {{1, "/sbin/launchd"}, {20, "/a"}, {30, "/b"}, {40, "/c"}};
    ScopedProcessInfoSource scopedSource(processes);
    using Chain = std::vector<std::pair<std::string, pid_t>>;
    struct Case {
        const char* name;
        std::map<pid_t, pid_t> responsible;
        Chain expected;
    };
    // In the longer cycle the links run 10, 20, 30, 40 and back to 20. The second arrival at 20
    // ends the walk, so the chain has three entries and no repeat.
    const Case cases[] = {
        {"responsible for itself", {}, {}},
        {"ends at pid 1", {{10, 20}, {20, 30}, {30, 1}}, {{"/a", 20}, {"/b", 30}}},
        {"ends at a process responsible for itself", {{10, 20}, {20, 30}}, {{"/a", 20}, {"/b", 30}}},
        {"ends where no path comes", {{10, 20}, {20, 99}}, {{"/a", 20}}},
        {"cycle back to an earlier process",
         {{10, 20}, {20, 30}, {30, 40}, {40, 20}},
         {{"/a", 20}, {"/b", 30}, {"/c", 40}}},
        {"cycle back to the first pid", {{10, 20}, {20, 10}}, {{"/a", 20}}},
        {"unknown", {{10, -1}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedResponsibleProcessProvider scoped(std::make_shared<FixedResponsibility>(c.responsible));
        EXPECT_EQ(LibProc::getResponsibleProcesses(10), c.expected);
    }
}

TEST(LibProcTest, FirstResponsibleProcessResultWalksUpToTheFirstAnswer) {
    using Process = test::ResponsibleProcessTable::Process;
    using Found = std::pair<std::string, pid_t>;
    // A long chain 10 → 11 → … → 40, each with a path.
    std::map<pid_t, Process> longChain;
    // Each record names the next higher pid as the responsible one, so the walk from 10 evaluates
    // 11 first.
    for (pid_t pid = 10; pid < 40; ++pid) longChain[pid] = {pid + 1, "/p" + std::to_string(pid + 1)};
    std::vector<pid_t> elevenToTwentySix;
    // From 11 to 26 there are sixteen pids, exactly the number of evaluations one walk is allowed.
    for (pid_t pid = 11; pid <= 26; ++pid) elevenToTwentySix.push_back(pid);
    auto chainAnsweringAt = [&](pid_t last) {
        auto chain = longChain;
        // Replaces one link of the long chain with a process responsible for itself and gives it
        // the path the expected result names; the entries above it can no longer be reached.
        chain[last] = {last, "/p" + std::to_string(last)};
        return chain;
    };
    // Several cases put a pid in the answering set that must not be evaluated, such as 10 itself,
    // 1 or -1, so a walk that asked it would return a value and fail. The last three cases mark
    // the limit on path length: 1023 characters still leave room for the terminator, 1024 do not.
    const struct {
        const char* name;
        std::map<pid_t, Process> processes;
        std::set<pid_t> answering;  // the pids whose evaluation gives a value
        std::optional<Found> expected;
        // The pids in the order they were asked, which also shows that the walk stops at the first
        // answer.
        std::vector<pid_t> evaluated;
    } cases[] = {
        {"responsible for itself", {{10, {10, "/a"}}}, {10}, std::nullopt, {}},
        {"the responsible process answers",
         {{10, {20, "/a"}}, {20, {20, "/b"}}},
         {20},
         Found{"/b", 20},
         {20}},
        {"an exited responsible process ends the walk",
         {{10, {20, "/a"}}, {20, {30, std::nullopt}}, {30, {30, "/c"}}},
         {20, 30},
         std::nullopt,
         {}},
        {"pid 1", {{10, {1, "/a"}}, {1, {1, "/sbin/launchd"}}}, {1}, std::nullopt, {}},
        {"pid -1", {{10, {-1, "/a"}}}, {-1}, std::nullopt, {}},
        {"no answer from the first, one from the next",
         {{10, {20, "/a"}}, {20, {30, "/b"}}, {30, {30, "/c"}}},
         {30},
         Found{"/c", 30},
         {20, 30}},
        {"back to the start", {{10, {20, "/a"}}, {20, {10, "/b"}}}, {10}, std::nullopt, {20}},
        {"a cycle further up",
         {{10, {20, "/a"}}, {20, {30, "/b"}}, {30, {20, "/c"}}},
         {},
         std::nullopt,
         {20, 30}},
        {"the sixteenth evaluation still answers",
         chainAnsweringAt(26),
         {26},
         Found{"/p26", 26},
         elevenToTwentySix},
        {"past sixteen evaluations", longChain, {27, 28, 29}, std::nullopt, elevenToTwentySix},
        {"a path that fills the buffer",
         {{10, {20, "/a"}}, {20, {20, std::string(1024, 'x')}}},
         {20},
         std::nullopt,
         {}},
        {"a path of 1,100 bytes",
         {{10, {20, "/a"}}, {20, {20, std::string(1100, 'x')}}},
         {20},
         std::nullopt,
         {}},
        {"the longest path that fits",
         {{10, {20, "/a"}}, {20, {20, std::string(1023, 'x')}}},
         {20},
         Found{std::string(1023, 'x'), 20},
         {20}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedResponsibleProcessTable table(c.processes);
        std::vector<pid_t> evaluated;
        const std::optional<Found> found =
            LibProc::firstResponsibleProcessResult(10, [&](const std::string& path, pid_t pid) {
                evaluated.push_back(pid);
                // An empty optional sends the walk on to the next process; a value ends it and
                // must come back unchanged.
                return c.answering.contains(pid) ? std::optional(Found{path, pid}) : std::nullopt;
            });
        EXPECT_EQ(found, c.expected);
        EXPECT_EQ(evaluated, c.evaluated);
    }
}

}  // namespace
}  // namespace qm
