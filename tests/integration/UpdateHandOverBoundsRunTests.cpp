// Update hand-overs a standard user's UI agent makes to the running agent
// while the server offers an update: what cannot be the offered archive is
// refused before root copies a byte of it, one user has one hand-over at a
// time and root's own never waits behind it, and what an agent ended during
// a hand-over left in its staging folder is gone at its next start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shared/base/InstalledPaths.h"
#include "shared/foundation/QMBundleVersion.h"
#include "tests/integration/ApplicationRunSupport.h"
#include "tests/integration/UpdateHandOverRun.h"
#include "tests/run/AgentRun.h"

namespace qm::test {
namespace update_hand_over_bounds_run {

namespace fs = std::filesystem;

using updaterun::kAlex;
using updaterun::kSecondForm;

// Bytes the process has handed to write(2) and its kin, sendfile included.
std::uint64_t bytesWrittenBy(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string name;
    std::uint64_t value = 0;
    while (io >> name >> value)
        if (name == "wchar:") return value;
    ADD_FAILURE() << "no wchar in /proc/" << pid << "/io";
    return 0;
}

// A file of `size` bytes whose first `allocated` bytes have blocks (never
// written), the rest none: with none, what costs its maker nothing.
void makeSparse(const fs::path& path, off_t size, off_t allocated = 0) {
    fs::remove(path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::ftruncate(fd, size), 0) << path;
    if (allocated > 0) {
        EXPECT_EQ(::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, allocated), 0) << path;
    }
    ::close(fd);
    (void)!::lchown(path.c_str(), kAlex, kAlex);
}

class UpdateHandOverBoundsRunTest : public updaterun::UpdateHandOverRunTest {
  protected:
    void SetUp() override {
        UpdateHandOverRunTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        apprun::makeInstalledReleaseOlder(*run, "0.9");
        release = download();
        apprun::offerUpdate(*run, "stable", release.sha256);
    }

    fs::path stagingFolder() const {
        return run->root() / "Library/Application Support/Quillmark/Update Staging";
    }
    std::vector<fs::path> stagingLeftovers() const {
        std::vector<fs::path> left;
        std::error_code error;
        for (fs::directory_iterator it(stagingFolder(), error), end; !error && it != end; it.increment(error))
            left.push_back(it->path());
        return left;
    }
    // A user's UI agent hands the agent the update; started, not waited for.
    apprun::UserProgram startHandOver(uid_t uid, const UpdateBundleFixture::Download& update) {
        return UpdateHandOverRunTest::startHandOver(uid, kSecondForm, update);
    }
    std::vector<std::string> handOver(uid_t uid, const UpdateBundleFixture::Download& update) {
        return startHandOver(uid, update).finish();
    }
    static std::vector<std::string> replied(bool answer) {
        return UpdateHandOverRunTest::replied(kSecondForm, answer);
    }

    UpdateBundleFixture::Download release;
};

// alex handed over 1 GiB sparse files, 36 in 40 s, and root copied each in
// full before it could refuse it; once the offered archive was known, a
// file of another size was copied all the same. Half allocated, 1 GiB was
// still copied whole before anything was staged (14 in 40 s: 14 GiB).
TEST_F(UpdateHandOverBoundsRunTest, ASparseOrMisSizedArchiveIsRefusedWithoutACopy) {
    startAgent();
    const std::string sparseRefusal = "the update's archive is a sparse file, which no download is";
    {
        // Before the offered archive's size is known.
        const auto halfAllocated = download();
        makeSparse(halfAllocated.archive, off_t{1} << 30, (off_t{512} << 20) + (off_t{1} << 20));
        const std::uint64_t before = bytesWrittenBy(run->agentPid());
        EXPECT_EQ(handOver(kAlex, halfAllocated), replied(false));
        EXPECT_EQ(run->countLogLines("Agent: Update refused. " + sparseRefusal), 1u);
        EXPECT_LT(bytesWrittenBy(run->agentPid()) - before, std::uint64_t{4} << 20);
        EXPECT_TRUE(stagingLeftovers().empty());
    }
    // The offered archive once, so that its size is known.
    ASSERT_EQ(handOver(kAlex, release), replied(true));

    const auto sparse = download();
    makeSparse(sparse.archive, off_t{1} << 30);
    const auto misSized = download();
    {
        // Written out in full, 16 MiB, so only its size tells it apart.
        std::ofstream out(misSized.archive, std::ios::binary | std::ios::trunc);
        const std::string block(1 << 20, 'q');
        for (int i = 0; i < 16; ++i) out << block;
    }
    const struct Case {
        const char* name;
        const UpdateBundleFixture::Download& update;
        std::string refusal;
    } cases[] = {
        {"a sparse archive of 1 GiB", sparse, sparseRefusal},
        {"an archive of another size than the offered one", misSized,
         "the update's archive is not the size of the one the server offers"},
    };
    for (const auto& c : cases) {
        const std::uint64_t before = bytesWrittenBy(run->agentPid());
        const auto refusedBefore = run->countLogLines("Agent: Update refused. " + c.refusal);
        EXPECT_EQ(handOver(kAlex, c.update), replied(false)) << c.name;
        EXPECT_EQ(run->countLogLines("Agent: Update refused. " + c.refusal), refusedBefore + 1) << c.name;
        // The agent logs meanwhile; a copy would be the archive's size.
        EXPECT_LT(bytesWrittenBy(run->agentPid()) - before, std::uint64_t{4} << 20) << c.name;
        EXPECT_TRUE(stagingLeftovers().empty()) << c.name;
    }
    EXPECT_TRUE(run->agentRunning());
}

// alex's UI agent started hand-overs one after another, each of them
// holding root to a copy, and root's own waited behind them. While his
// first runs (its question to the server unanswered), his second is refused
// at once, and root's goes through.
TEST_F(UpdateHandOverBoundsRunTest, AUsersSecondHandOverIsRefusedWhileHisFirstRunsAndRootsDoesNotWait) {
    startAgent();
    run->server().script(R"({"endpoint": "updateCheck", "delayMs": 15000})");
    auto first = startHandOver(kAlex, release);
    ASSERT_TRUE(run->waitUntil(run->root(), [&] { return updateChecks() == 1; }));

    EXPECT_EQ(handOver(kAlex, release), replied(false));
    EXPECT_EQ(run->countLogLines("Agent: Update refused. a hand-over of uid 5555 is still running"), 1u);
    EXPECT_EQ(updateChecks(), 1u) << "refused before the server is asked";

    EXPECT_EQ(handOver(0, release), replied(true)) << "root's hand-over, while alex's waits";
    EXPECT_EQ(getCurrentVersion(installed(installed::applicationBundle) / "Contents/Info.plist"),
              getCurrentVersion(fs::path(QM_APPLICATION_BUNDLE) / "Contents/Info.plist"));
    EXPECT_EQ(::waitpid(first.pid(), nullptr, WNOHANG), 0) << "alex's first is still running";

    EXPECT_EQ(first.finish(), replied(true));
    EXPECT_TRUE(stagingLeftovers().empty());
    // His hand-over over, his next is taken again.
    EXPECT_EQ(handOver(kAlex, release), replied(true));
}

// An agent ended in the middle of a hand-over left its copy (261 MB) in the
// staging folder for good. The next agent clears it before it takes one.
TEST_F(UpdateHandOverBoundsRunTest, AnEndedAgentsStagingLeftoversAreGoneAfterItsRestart) {
    startAgent();
    run->killAgent();
    // What the ended agent had made of a hand-over.
    fs::create_directories(stagingFolder() / "update-Ab12Cd/QuillmarkUpdate/Quillmark.app");
    makeSparse(stagingFolder() / "update-Ab12Cd/quillmark.app.zip", off_t{261} << 20);
    ASSERT_EQ(stagingLeftovers().size(), 1u);

    // The restarted agent's log starts afresh, so that only its own lines
    // count. It clears the folder before this line.
    fs::remove(run->agentLog());
    run->startAgent();
    ASSERT_TRUE(run->waitForLogLine("Agent: Looks like Quillmark Agent is healthy. Starting..."));
    EXPECT_TRUE(stagingLeftovers().empty());
    EXPECT_TRUE(fs::is_directory(stagingFolder()));
    // Once checked in it takes the offered update again.
    ASSERT_TRUE(run->waitForLogLine(". Is rapid checkin false"));
    EXPECT_EQ(handOver(kAlex, release), replied(true));
    EXPECT_TRUE(stagingLeftovers().empty());
}

}  // namespace update_hand_over_bounds_run
}  // namespace qm::test
