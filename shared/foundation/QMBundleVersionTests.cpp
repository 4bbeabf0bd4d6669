/*
 * Checks that bundle version lookup gives a text or nothing, whatever the property list path leads
 * to. The tests put a file, pipe or link in a temporary directory and pass its path to the lookup,
 * so malformed, missing, unending and deeply nested input must all come back as nullopt. The last
 * test uses the forms without a path.
 */
#include "shared/foundation/QMBundleVersion.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "tests/support/QMPropertyListFixtures.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

void write(const std::filesystem::path& path, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is flushed before the
    // next lookup. Opening truncates, which lets a test reuse one path.
    std::ofstream(path, std::ios::binary) << text;
}

TEST(BundleVersion, ReadsTextValuesOnly) {
    const test::TemporaryDirectory directory;
    const auto infoPlist = directory.path() / "Info.plist";
    write(infoPlist,
          R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleShortVersionString</key><string>3.2.1</string>
<key>CFBundleVersion</key><integer>45</integer>
</dict></plist>)");
    EXPECT_EQ(getCurrentVersion(infoPlist), "3.2.1");
    EXPECT_EQ(getCurrentBuild(infoPlist), std::nullopt);  // not a text

    write(infoPlist, "not a property list");
    EXPECT_EQ(getCurrentVersion(infoPlist), std::nullopt);
    EXPECT_EQ(getCurrentVersion(directory.path() / "missing.plist"), std::nullopt);
}

TEST(BundleVersion, PipeOrEndlessDeviceIsRefusedInsteadOfBlockingOrExhaustingMemory) {
    const test::TemporaryDirectory directory;
    const auto pipe = directory.path() / "Pipe.plist";
    // No writer ever opens the pipe, so a plain blocking open for reading would hang the test
    // here.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    EXPECT_EQ(getCurrentVersion(pipe), std::nullopt);  // at once, without waiting for a writer

    const auto endless = directory.path() / "Endless.plist";
    // The device never reports an end of file, so reading until the end would not finish.
    std::filesystem::create_symlink("/dev/zero", endless);
    EXPECT_EQ(getCurrentBuild(endless), std::nullopt);
}

TEST(BundleVersion, DeepNestingIsRefusedInsteadOfOverflowingTheStack) {
    const test::TemporaryDirectory directory;
    const auto infoPlist = directory.path() / "Info.plist";
    for (const auto& bytes :
         {test::plistfixture::nestedBinary(100'000), test::plistfixture::nestedXml(100'000),
          test::plistfixture::sharedReferencesBinary(64)}) {
        write(infoPlist, bytes);
        EXPECT_EQ(getCurrentVersion(infoPlist), std::nullopt);
    }
}

TEST(BundleVersion, ATestProgramHasNoBundle) {
    EXPECT_EQ(getCurrentVersion(), std::nullopt);
    EXPECT_EQ(getCurrentBuild(), std::nullopt);
}

}  // namespace
}  // namespace qm
