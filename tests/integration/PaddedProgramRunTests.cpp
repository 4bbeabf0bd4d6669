// The running agent judges a standard user's program made as large as he
// likes at no cost to him: a copy extended to a sparse file, or a signed
// program beside a sparse resource seal. The verdict is the policy's, in
// time, never the deadline guard's allow.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/endpoint-security/QMESFeedDriver.h"
#include "platform/root/testing/FeedSocketClient.h"
#include "platform/security/codesign/QMSignatureVerification.h"
#include "platform/security/codesign/testing/QMTestSigning.h"
#include "shared/files/HashUtils.h"
#include "tests/integration/ApplicationRunSupport.h"
#include "tests/run/AgentRun.h"
#include "tests/run/StandardUser.h"

namespace qm::test::padded_program_run_tests {
namespace {

namespace fs = std::filesystem;

// Reading the files whole took 39.7 s for 20 GiB and 2.9 s for a 1 GiB
// seal on a quiet machine; the guard answers allow a second before the end.
constexpr int kDeadlineMs = 12'000;
// A program up to the hash limit is read whole: the lanes start that work
// only when the rate they measured (of the previous 1 GiB, on a machine as
// loaded as a whole test run makes it) has it done by half the deadline.
// Within 12 s a loaded machine's first gigabyte said no for the next one.
constexpr int kHashedDeadlineMs = 60'000;
constexpr uint64_t kFarBeyond = uint64_t{200} << 30;

// His program: `bytes` at `path`, extended to `size` without a byte of
// disk, owned by him.
void writeHisFile(const StandardUser& user, const fs::path& path, const std::vector<uint8_t>& bytes,
                  uint64_t size, bool executable) {
    user.own(path.parent_path());
    writeFile(path.string(), bytes, executable);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    ASSERT_EQ(::chown(path.c_str(), user.uid(), user.uid()), 0);
}

std::vector<uint8_t> program(const std::string& identifier) {
    MachOOptions options;
    options.identifier = identifier;
    return makeMachO(options).bytes;
}

std::string ask(const StandardUser& user, const fs::path& path, int deadlineMs = kDeadlineMs) {
    FeedSocketClient feed(es::FeedDriver::socketPath());
    if (!feed.connected()) return "no feed";
    return feed.ask("exec-within " + std::to_string(deadlineMs) + " " + std::to_string(user.uid()) + " " +
                    path.string());
}

void printLogOnFailure(const AgentRun& run) {
    if (::testing::Test::HasFailure())
        for (const auto& line : run.logLines()) std::cerr << line << "\n";
}

// The sample policy denies "*/quillmark-samples/denied-by-path": a copy
// there far beyond the hash limit, and a signed program there whose bundle's
// seal is far beyond its cap, were read whole while the guard's allow came.
TEST(PaddedProgramRunTest, ProgramsFarBeyondTheReadBoundsAtADeniedPathAreDeniedByThePolicy) {
    if (const auto why = StandardUser::unavailableBecause()) GTEST_SKIP() << *why;
    AgentRun run;
    const StandardUser user(run);
    int freshFiles = 0;
    ASSERT_TRUE(apprun::startUntilJudging(run, freshFiles));

    // A copy padded to a sparse file.
    const fs::path copy = user.home() / "Downloads/quillmark-samples/denied-by-path";
    writeHisFile(user, copy, program("com.example.copy"), kFarBeyond, true);

    // A small signed program in a flat bundle whose seal the signature binds,
    // the seal then padded to a sparse file far beyond its cap.
    const fs::path bundle = user.home() / "Desktop/Sealed/quillmark-samples";
    const std::string list =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleExecutable</key><string>denied-by-path</string></dict></plist>\n";
    const std::string seal = "<plist><dict><key>files</key><dict/></dict></plist>";
    MachOOptions options;
    options.identifier = "com.example.sealed";
    options.infoPlist = std::vector<uint8_t>(list.begin(), list.end());
    options.codeResources = std::vector<uint8_t>(seal.begin(), seal.end());
    const fs::path sealed = bundle / "denied-by-path";
    writeHisFile(user, sealed, makeMachO(options).bytes, makeMachO(options).bytes.size(), true);
    writeHisFile(user, bundle / "Info.plist", std::vector<uint8_t>(list.begin(), list.end()), list.size(),
                 false);
    writeHisFile(user, bundle / "_CodeSignature/CodeResources",
                 std::vector<uint8_t>(seal.begin(), seal.end()), uint64_t{40} << 30, false);

    for (const fs::path& path : {copy, sealed}) {
        SCOPED_TRACE(path);
        const std::string answer = ask(user, path);
        EXPECT_TRUE(answer.starts_with("deny fresh ")) << answer;
    }
    // The copy has no SHA-256 to be judged by, and the log says why.
    EXPECT_TRUE(run.waitForLogLine("Application Control: Process " + copy.string() +
                                   " has been blocked from execution with empty SHA256 hash. Policy name: "
                                   "Sample denied path. Is monitor mode enabled: false"));
    EXPECT_EQ(
        run.countLogLines("Certificate Cache: Cannot get SHA256 hash. File '" + copy.string() + "' of " +
                          std::to_string(kFarBeyond) + " bytes is beyond the " +
                          std::to_string(HashUtils::decisionHashLimit) + " bytes hashed for a decision"),
        1u);
    EXPECT_TRUE(run.waitForLogLine("Application Control: Process " + sealed.string() +
                                   " has been blocked from execution. Policy name: Sample denied path. "
                                   "Is monitor mode enabled: false"));
    printLogOnFailure(run);
}

// An allow-list: everything is denied but programs permitted by hash. A
// program up to the limit is hashed and permitted by its hash as before; one
// beyond it is denied, even when its own hash is permitted, and so is the
// permitted program padded far beyond it.
TEST(PaddedProgramRunTest, UnderADefaultDenyOnlyProgramsWithinTheHashLimitArePermittedByHash) {
    if (const auto why = StandardUser::unavailableBecause()) GTEST_SKIP() << *why;
    AgentRun run;
    const StandardUser user(run);
    const std::vector<uint8_t> original = program("com.example.permitted");
    constexpr auto limit = static_cast<uint64_t>(HashUtils::decisionHashLimit);
    const struct {
        const char* name;
        uint64_t size;
        bool allowed;
    } cases[] = {
        {"just under the limit", limit - 4096, true},
        {"at the limit", limit, true},
        {"a byte beyond the limit", limit + 1, false},
        {"far beyond the limit", kFarBeyond, false},
    };

    auto state = nlohmann::json::parse(AgentRun::sampleStateJson());
    for (auto& policy : state["applicationPolicies"])
        if (policy["policyId"] == "sample-default") policy["actionId"] = "2";
    const nlohmann::json permit = state["applicationFilesForOrg"][0];
    ASSERT_EQ(permit["applicationId"], "sample-permitted-app");
    std::vector<fs::path> paths;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        paths.push_back(user.home() / "Downloads" / ("tool-" + std::to_string(i)));
        writeHisFile(user, paths.back(), original, cases[i].size, true);
        nlohmann::json file = permit;
        file["applicationFileId"] = 200 + static_cast<int>(i);
        // Each is permitted by its own hash, the one far beyond by the
        // original's, as the copy he padded would have been.
        if (cases[i].size <= limit + 1) {
            file["hash"] = *HashUtils::sha256(paths.back().string());
        } else {
            const fs::path unpadded = user.home() / "original";
            writeFile(unpadded.string(), original, true);
            file["hash"] = *HashUtils::sha256(unpadded.string());
        }
        state["applicationFilesForOrg"].push_back(file);
    }
    run.server().loadState(state.dump());
    run.startAgent();
    ASSERT_TRUE(run.waitForLogLine("Agent: Application policies finished updating."));
    int freshFiles = 0;
    ASSERT_TRUE(apprun::waitUntilJudging(run, freshFiles));

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string answer = ask(user, paths[i], kHashedDeadlineMs);
        EXPECT_TRUE(answer.starts_with(cases[i].allowed ? "allow fresh " : "deny fresh ")) << answer;
    }
    printLogOnFailure(run);
}

}  // namespace
}  // namespace qm::test::padded_program_run_tests
