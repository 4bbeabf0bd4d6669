// The running agent judges programs a standard user made himself, whose code
// signatures are laid out to cost the reader the most: the decision comes,
// and the agent's memory grows by no more than a few times the file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/security/codesign/QMMachOSignature.h"
#include "platform/security/codesign/testing/QMTestSigning.h"
#include "tests/integration/ApplicationRunSupport.h"
#include "tests/run/AgentRun.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

// A standard user at the console, with no account: only his uid.
constexpr uid_t kUser = 5555;

// The largest signature the reader takes, every blob it allows at the size
// it allows: each code directory to hash, each other blob to keep.
std::vector<uint8_t> largestAcceptedSignature() {
    const std::size_t size = (macho::kMaximumSignatureSize - 12 - 8 * macho::kMaximumSignatureBlobs) /
                             macho::kMaximumSignatureBlobs;
    std::vector<std::vector<uint8_t>> blobs;
    std::vector<SignatureIndexEntry> index;
    for (uint32_t i = 0; i <= macho::kAlternateCodeDirectoryLimit; ++i) {
        blobs.push_back(makeCodeDirectoryBlob("com.example.crafted", macho::kHashTypeSHA384, size));
        index.push_back(
            {i == 0 ? macho::kSlotCodeDirectory : macho::kSlotAlternateCodeDirectories + i - 1, i});
    }
    for (uint32_t type = 2; index.size() < macho::kMaximumSignatureBlobs; ++type) {
        blobs.push_back(makeBlob(0xFADE0C01, size));
        index.push_back({type, blobs.size() - 1});
    }
    auto signature = makeSuperBlob(blobs, index);
    signature.resize(macho::kMaximumSignatureSize, 0);
    return makeMachOAroundSignature(signature);
}

// What used to make the reader copy one blob once for every index entry.
std::vector<uint8_t> everyEntryOnOneBlob() {
    std::vector<SignatureIndexEntry> index{{macho::kSlotCodeDirectory, 0}};
    for (uint32_t type = 2; index.size() < macho::kMaximumSignatureBlobs; ++type) index.push_back({type, 1});
    auto signature = makeSuperBlob({makeCodeDirectoryBlob("com.example.shared", macho::kHashTypeSHA256, 4096),
                                    makeBlob(0xFADE0C01, macho::kMaximumSignatureSize / 2)},
                                   index);
    signature.resize(macho::kMaximumSignatureSize, 0);
    return makeMachOAroundSignature(signature);
}

// Under a sanitizer the agent's peak also holds the runtime's own memory for
// what it reads: the thread sanitizer's shadow of every byte touched, the
// address sanitizer's redzones and the freed blocks it holds back from reuse.
// That peak says nothing of the reader's, so only the decisions are checked.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kPeakIsTheReaders = false;
#else
constexpr bool kPeakIsTheReaders = true;
#endif

TEST(CraftedSignatureRunTest,
     AStandardUsersProgramsWithTheCostliestSignaturesAreJudgedWithinAFewTimesTheirSize) {
    AgentRun run;
    run.startAgent();
    ASSERT_TRUE(run.waitForLogLine("Agent: Application policies finished updating."));
    int freshFiles = 0;
    ASSERT_TRUE(apprun::waitUntilJudging(run, freshFiles));

    const fs::path folder = run.root() / "Users/crafted";
    fs::create_directories(folder);
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> programs = {
        {"largest", largestAcceptedSignature()}, {"shared-blob", everyEntryOnOneBlob()}};
    std::vector<fs::path> files;
    uint64_t largestFile = 0;
    for (const auto& [name, bytes] : programs) {
        files.push_back(folder / name);
        writeFile(files.back(), bytes, true);
        // His own program, as he would have built it.
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(files.back().c_str(), kUser, kUser), 0);
        }
        largestFile = std::max<uint64_t>(largestFile, bytes.size());
    }

    const pid_t agent = run.agentPid();
    const auto peakBefore = apprun::statusBytes(agent, "VmHWM");
    ASSERT_TRUE(peakBefore);
    for (const auto& file : files) {
        const auto feed = run.feed({file}, 1, Subprocess::Output::captured, kUser);
        EXPECT_EQ(feed.status, 0);
        EXPECT_NE(feed.output.find(file.string() + "\t"), std::string::npos) << feed.output;
    }
    ASSERT_TRUE(run.agentRunning());
    const auto peakAfter = apprun::statusBytes(agent, "VmHWM");
    ASSERT_TRUE(peakAfter);
    // The signature read into memory and its blobs copied out of it once.
    if (kPeakIsTheReaders) {
        EXPECT_LE(*peakAfter - *peakBefore, 3 * largestFile)
            << "peak before " << *peakBefore << ", after " << *peakAfter;
    }
    if (HasFailure())
        for (const auto& line : run.logLines()) std::cerr << line << "\n";
}

}  // namespace
}  // namespace qm::test
