// The running agent under standard users' floods of executions, delivered
// side by side as the machine delivers them: each a fresh sparse copy just
// under the hash bound, which costs him 4 KiB of disk and the agent a read
// of a whole GiB, or many names of one signed program of nearly 2 GiB of
// code. A flood takes its user's own decisions' time: root's executions are
// answered at once, and a program the policy denies by its hash is denied
// whether or not there was time to read it; a denial for want of time is
// kept by no cache, and the guard answers none of them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/endpoint-security/QMESFeedDriver.h"
#include "platform/root/UniqueFd.h"
#include "platform/root/testing/FeedSocketClient.h"
#include "platform/security/codesign/testing/QMTestSigning.h"
#include "shared/files/HashUtils.h"
#include "shared/foundation/QMDigest.h"
#include "tests/integration/ApplicationRunSupport.h"
#include "tests/run/AgentRun.h"
#include "tests/run/StandardUser.h"

namespace qm::test::fair_decision_run_tests {
namespace {

namespace fs = std::filesystem;

// Enough copies that, read one after another, they would hold the agent's
// workers for minutes.
constexpr int kFloodCopies = 64;
constexpr uid_t kFlooder = 5555;
constexpr uint64_t kSecond = 1'000'000'000;
// The deadline every message of the test is given; the guard answers allow a
// second before it.
constexpr int kDeadlineMs = 40'000;
// What "about their quiet time" allows on a busy machine of two cores.
constexpr uint64_t kQuietEnough = 5 * kSecond;
// Root's decisions run on threads of their own.
constexpr uint64_t kRootInTime = 1 * kSecond;

struct Answer {
    std::string verdict;  // "allow fresh", "deny fresh", or what came instead
    uint64_t took = UINT64_MAX;
};

Answer ask(uid_t uid, const fs::path& path) {
    FeedSocketClient feed(es::FeedDriver::socketPath());
    if (!feed.connected()) return {"no feed"};
    const std::string line = feed.ask("exec-within " + std::to_string(kDeadlineMs) + " " +
                                      std::to_string(uid) + " " + path.string());
    const size_t last = line.rfind(' ');
    if (last == std::string::npos || !(line.starts_with("allow fresh ") || line.starts_with("deny fresh ")))
        return {line};
    return {line.substr(0, last), std::stoull(line.substr(last + 1))};
}

bool isAnswerInTime(const Answer& answer) {
    return (answer.verdict == "allow fresh" || answer.verdict == "deny fresh") &&
           answer.took < static_cast<uint64_t>(kDeadlineMs) * 1'000'000;
}

std::string refusalLine(uid_t uid) {
    return " decisions of uid " + std::to_string(uid) + " judged without their hash: too much work in flight";
}

std::string shortageDenialLine(uid_t uid) {
    return " decisions of uid " + std::to_string(uid) +
           " denied: a rule by content could deny what there was no time to read";
}

// `bytes` at `path`, as long as `size`: the runs of zeros are holes, so that
// a program of gigabytes costs the disk what its other bytes do.
void writeSparse(const fs::path& path, const std::vector<uint8_t>& bytes, uint64_t size) {
    const UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
    ASSERT_TRUE(file);
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
        const std::size_t length = std::min(kPiece, bytes.size() - at);
        if (std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(at + length),
                        [](uint8_t b) { return b == 0; }))
            continue;
        ASSERT_EQ(::pwrite(file.get(), bytes.data() + at, length, static_cast<off_t>(at)),
                  static_cast<ssize_t>(length));
    }
    ASSERT_EQ(::ftruncate(file.get(), static_cast<off_t>(size)), 0);
}

// A user's flood: fresh sparse copies of a small signed program, each just
// under the hash bound, asked about side by side.
class Flood {
  public:
    Flood(const StandardUser& user, int copies) : user_(user), answers_(static_cast<std::size_t>(copies)) {
        MachOOptions options;
        options.identifier = "com.example.flood";
        const std::vector<uint8_t> image = makeMachO(options).bytes;
        const fs::path folder = user.home() / "Downloads/flood";
        user.own(folder);
        for (int i = 0; i < copies; ++i) {
            paths_.push_back(folder / ("tool-" + std::to_string(i)));
            writeFile(paths_.back().string(), image, true);
            EXPECT_EQ(::truncate(paths_.back().c_str(), HashUtils::decisionHashLimit - 4096), 0);
            EXPECT_EQ(::chown(paths_.back().c_str(), user.uid(), user.uid()), 0);
        }
    }
    void start() {
        for (std::size_t i = 0; i < paths_.size(); ++i)
            threads_.emplace_back([this, i] { answers_[i] = ask(user_.uid(), paths_[i]); });
    }
    const std::vector<Answer>& join() {
        for (auto& thread : threads_) thread.join();
        threads_.clear();
        return answers_;
    }
    const std::vector<fs::path>& paths() const { return paths_; }

  private:
    const StandardUser& user_;
    std::vector<fs::path> paths_;
    std::vector<Answer> answers_;
    std::vector<std::thread> threads_;
};

// With their lanes full, two users' programs of 20 MiB that the policy
// denies by their hash are denied, not judged without it and allowed, and
// the denial is kept by no cache: each asked again once his flood is over
// is decided afresh. Root's program denied by path is answered at once.
TEST(FairDecisionRunTest, TwoUsersFloodingHaveTheirHashDeniedProgramsDeniedAndRootAnsweredAtOnce) {
    if (const auto why = StandardUser::unavailableBecause()) GTEST_SKIP() << *why;
    constexpr int kCopiesEach = 16;
    constexpr uint64_t kDeniedSize = uint64_t{20} << 20;
    AgentRun run;
    const StandardUser sam(run, "sam", kFlooder);
    const StandardUser kim(run, "kim", kFlooder + 1);

    // The program the organisation denies by its hash: 20 MiB, read whole
    // for its SHA-256, a copy in each one's home.
    MachOOptions options;
    options.identifier = "com.example.denied-twenty";
    std::vector<uint8_t> denied = makeMachO(options).bytes;
    denied.resize(kDeniedSize);
    std::vector<fs::path> deniedCopies;
    for (const StandardUser* user : {&sam, &kim}) {
        const fs::path folder = user->home() / "Downloads/denied";
        user->own(folder);
        deniedCopies.push_back(folder / "twenty");
        writeSparse(deniedCopies.back(), denied, kDeniedSize);
        ASSERT_EQ(::chown(deniedCopies.back().c_str(), user->uid(), user->uid()), 0);
    }
    apprun::startDenyingByHash(
        run, sha256HexStr(std::string_view(reinterpret_cast<const char*>(denied.data()), denied.size())));
    ASSERT_FALSE(::testing::Test::HasFailure());

    Flood samsFlood(sam, kCopiesEach);
    Flood kimsFlood(kim, kCopiesEach);
    samsFlood.start();
    kimsFlood.start();
    const bool lanesFull =
        run.waitForLogLine(refusalLine(sam.uid())) && run.waitForLogLine(refusalLine(kim.uid()));

    const std::vector<fs::path> samples = run.sampleFiles();
    const struct {
        const char* name;
        uid_t uid;
        fs::path path;
        uint64_t within;
    } asked[] = {
        {"root's program denied by path", 0, samples[2], kRootInTime},
        {"sam's program denied by hash", sam.uid(), deniedCopies[0],
         static_cast<uint64_t>(kDeadlineMs) * 1'000'000},
        {"kim's program denied by hash", kim.uid(), deniedCopies[1],
         static_cast<uint64_t>(kDeadlineMs) * 1'000'000},
    };
    std::vector<Answer> answers(std::size(asked));
    std::vector<std::thread> asking;
    for (std::size_t i = 0; i < std::size(asked); ++i)
        asking.emplace_back([&, i] { answers[i] = ask(asked[i].uid, asked[i].path); });
    for (auto& thread : asking) thread.join();
    const std::vector<Answer> samsAnswers = samsFlood.join();
    const std::vector<Answer> kimsAnswers = kimsFlood.join();

    EXPECT_TRUE(lanesFull);
    for (std::size_t i = 0; i < std::size(asked); ++i) {
        SCOPED_TRACE(asked[i].name);
        EXPECT_EQ(answers[i].verdict, "deny fresh");
        EXPECT_LT(answers[i].took, asked[i].within);
    }
    for (const auto* flood : {&samsAnswers, &kimsAnswers})
        for (const Answer& answer : *flood) EXPECT_TRUE(isAnswerInTime(answer)) << answer.verdict;
    // Denied for want of time, both of them: one line each.
    EXPECT_TRUE(run.waitForLogLine(shortageDenialLine(sam.uid())));
    EXPECT_TRUE(run.waitForLogLine(shortageDenialLine(kim.uid())));
    // Kept by no cache: asked again, each is decided afresh, now by his hash.
    for (std::size_t i = 1; i < std::size(asked); ++i) {
        SCOPED_TRACE(asked[i].name);
        EXPECT_EQ(ask(asked[i].uid, asked[i].path).verdict, "deny fresh");
        EXPECT_TRUE(run.waitForLogLine("Application Control: Process " + asked[i].path.string() +
                                       " has been blocked from execution. Policy name: Sample denied with "
                                       "request. Is monitor mode enabled: false"));
    }
    EXPECT_EQ(
        run.countLogLines("Endpoint Security Events Client: Event exec wasn't responded before deadline. "
                          "Default response was Allow."),
        0u);
    if (::testing::Test::HasFailure())
        for (const auto& line : run.logLines()) std::cerr << line << "\n";
}

// 64 names of one signed program of nearly 2 GiB of code asked at once: the
// signature's pages are read on its user's lane, within the memory every
// read of users' files shares, so the agent stays under 512 MiB, and his
// copy at a path the policy denies is denied in time by the policy, not
// allowed by the guard; root's program denied by path is answered at once.
TEST(FairDecisionRunTest, ManyNamesOfALargeSignedProgramStayWithinTheMemoryBoundAndItsDeniedPathIsDenied) {
    if (const auto why = StandardUser::unavailableBecause()) GTEST_SKIP() << *why;
    constexpr int kNames = 64;
    constexpr std::size_t kCodeBytes = std::size_t{1900} << 20;
    constexpr uint64_t kInTime = 20 * kSecond;
    constexpr uint64_t kPeakBound = uint64_t{512} << 20;
    AgentRun run;
    const StandardUser sam(run, "sam", kFlooder);
    int freshFiles = 0;
    ASSERT_TRUE(apprun::startUntilJudging(run, freshFiles));

    MachOOptions options;
    options.identifier = "com.example.large-signed";
    options.codeSize = kCodeBytes;
    const fs::path folder = sam.home() / "Downloads/large";
    sam.own(folder);
    const fs::path program = folder / "signed";
    {
        const std::vector<uint8_t> image = makeMachO(options).bytes;
        writeSparse(program, image, image.size());
    }
    ASSERT_FALSE(::testing::Test::HasFailure());
    ASSERT_EQ(::chown(program.c_str(), sam.uid(), sam.uid()), 0);
    std::vector<fs::path> names;
    for (int i = 0; i < kNames; ++i) {
        names.push_back(folder / ("name-" + std::to_string(i)));
        fs::create_hard_link(program, names.back());
    }
    const fs::path deniedFolder = sam.home() / "w/quillmark-samples";
    sam.own(deniedFolder);
    const fs::path atDeniedPath = deniedFolder / "denied-by-path";
    fs::create_hard_link(program, atDeniedPath);

    std::vector<Answer> answers(names.size());
    std::vector<std::thread> asking;
    for (std::size_t i = 0; i < names.size(); ++i)
        asking.emplace_back([&, i] { answers[i] = ask(sam.uid(), names[i]); });
    Answer his;
    std::thread hisAsk([&] { his = ask(sam.uid(), atDeniedPath); });
    const Answer roots = ask(0, run.sampleFiles()[2]);
    for (auto& thread : asking) thread.join();
    hisAsk.join();
    const std::optional<uint64_t> peak = apprun::statusBytes(run.agentPid(), "VmHWM");

    EXPECT_EQ(roots.verdict, "deny fresh");
    EXPECT_LT(roots.took, kRootInTime);
    EXPECT_EQ(his.verdict, "deny fresh");
    EXPECT_LT(his.took, kInTime);
    for (const Answer& answer : answers) EXPECT_TRUE(isAnswerInTime(answer)) << answer.verdict;
    ASSERT_TRUE(peak);
    EXPECT_LT(*peak, kPeakBound);
    std::cerr << "agent's peak with " << kNames << " signature checks at once: " << (*peak >> 20) << " MiB\n";
    EXPECT_EQ(
        run.countLogLines("Endpoint Security Events Client: Event exec wasn't responded before deadline. "
                          "Default response was Allow."),
        0u);
    if (::testing::Test::HasFailure())
        for (const auto& line : run.logLines()) std::cerr << line << "\n";
}

TEST(FairDecisionRunTest, OneUsersFloodOfLargeFilesDelaysNeitherRootNorAnotherUserNorReachesTheGuard) {
    if (const auto why = StandardUser::unavailableBecause()) GTEST_SKIP() << *why;
    AgentRun run;
    const StandardUser alex(run);
    const StandardUser flooder(run, "sam", kFlooder);
    int freshFiles = 0;
    ASSERT_TRUE(apprun::startUntilJudging(run, freshFiles));

    // His copies: a small program each, extended to just under the bound.
    MachOOptions options;
    options.identifier = "com.example.flood";
    const std::vector<uint8_t> image = makeMachO(options).bytes;
    const fs::path folder = flooder.home() / "Downloads/flood";
    flooder.own(folder);
    std::vector<fs::path> copies;
    for (int i = 0; i < kFloodCopies; ++i) {
        copies.push_back(folder / ("tool-" + std::to_string(i)));
        writeFile(copies.back().string(), image, true);
        ASSERT_EQ(::truncate(copies.back().c_str(), HashUtils::decisionHashLimit - 4096), 0);
        ASSERT_EQ(::chown(copies.back().c_str(), kFlooder, kFlooder), 0);
    }

    std::mutex mutex;
    std::vector<Answer> flood(kFloodCopies);
    std::vector<std::thread> flooding;
    for (int i = 0; i < kFloodCopies; ++i)
        flooding.emplace_back([&, i] {
            Answer answer = ask(kFlooder, copies[i]);
            std::lock_guard lock(mutex);
            flood[i] = std::move(answer);
        });
    // His lane is full, and the copies beyond it go without their hash.
    const std::string refused = refusalLine(kFlooder);
    const bool laneFull = run.waitForLogLine(refused);

    // Root's program denied by path, alex's program permitted by hash, and
    // his own program denied by hash, side by side while his flood is read.
    const std::vector<fs::path> samples = run.sampleFiles();
    const struct {
        const char* name;
        uid_t uid;
        fs::path path;
        const char* verdict;
    } others[] = {
        {"root's program denied by path", 0, samples[2], "deny fresh"},
        {"alex's program permitted by hash", alex.uid(), samples[0], "allow fresh"},
        {"his own program denied by hash", kFlooder, samples[3], "deny fresh"},
    };
    std::vector<Answer> answers(std::size(others));
    std::vector<std::thread> asking;
    for (size_t i = 0; i < std::size(others); ++i)
        asking.emplace_back([&, i] { answers[i] = ask(others[i].uid, others[i].path); });
    for (auto& thread : asking) thread.join();
    for (auto& thread : flooding) thread.join();

    EXPECT_TRUE(laneFull);
    for (size_t i = 0; i < std::size(others); ++i) {
        SCOPED_TRACE(others[i].name);
        EXPECT_EQ(answers[i].verdict, others[i].verdict);
        EXPECT_LT(answers[i].took, others[i].uid == 0 ? kRootInTime : kQuietEnough);
    }
    // Every copy answered by the agent, none after its deadline: allowed
    // when read, denied when there was no time to read it, since a rule by
    // hash could deny it.
    std::size_t deniedUnread = 0;
    for (int i = 0; i < kFloodCopies; ++i) {
        SCOPED_TRACE(copies[i]);
        EXPECT_TRUE(isAnswerInTime(flood[i])) << flood[i].verdict;
        deniedUnread += flood[i].verdict == "deny fresh";
    }
    EXPECT_GT(deniedUnread, 0u);
    EXPECT_EQ(
        run.countLogLines("Endpoint Security Events Client: Event exec wasn't responded before deadline. "
                          "Default response was Allow."),
        0u);
    EXPECT_TRUE(
        run.waitForLogLine("Application Control: Process " + samples[3].string() +
                           " has been blocked from execution. Policy name: Sample denied with request. "
                           "Is monitor mode enabled: false"));
    // A line a minute for all the copies judged without their hash (the test
    // lasts less than two), none for each of them.
    EXPECT_GE(run.countLogLines(refused), 1u);
    EXPECT_LE(run.countLogLines(refused), 2u);
    size_t perCopy = 0;
    for (const std::string& line : run.logLines())
        perCopy += line.find("SHA256 hash is empty for process " + folder.string()) != std::string::npos;
    EXPECT_EQ(perCopy, 0u);
    if (::testing::Test::HasFailure())
        for (const auto& line : run.logLines()) std::cerr << line << "\n";
}

}  // namespace
}  // namespace qm::test::fair_decision_run_tests
