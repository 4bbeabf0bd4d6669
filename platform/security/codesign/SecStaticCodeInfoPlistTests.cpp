#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/defaults/QMPropertyListParser.h"
#include "platform/security/codesign/SecStaticCode.h"
#include "platform/security/codesign/testing/QMTestSigning.h"
#include "tests/support/QMPropertyListFixtures.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

// The Info.plist of a bundle a user made is read on the way to every verdict
// on its program: the worst list of the largest size an Info.plist may have
// still names the program, and a byte more is refused by its size.
TEST(SecStaticCodeInfoPlistTest, TheWorstInfoPlistAtTheCapNamesTheProgramAndOneByteMoreIsRefused) {
    const test::TemporarySystemRoot root;
    const test::TemporaryDirectory directory;
    const std::string app = directory / "Tool.app";
    std::filesystem::create_directories(app + "/Contents/MacOS");
    test::writeFile(app + "/Contents/MacOS/Tool", test::makeMachO({}).bytes, true);
    const auto writeInfoPlist = [&](std::size_t size) {
        std::ofstream(app + "/Contents/Info.plist", std::ios::binary | std::ios::trunc)
            << test::plistfixture::xmlInfoPlistOfSize("Tool", size, "&lt;");
    };

    writeInfoPlist(propertylist::kMaximumInfoPlistBytes);
    const auto code = SecStaticCode::createWithPath(app);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->mainExecutablePath(), app + "/Contents/MacOS/Tool");

    writeInfoPlist(propertylist::kMaximumInfoPlistBytes + 1);
    EXPECT_FALSE(SecStaticCode::createWithPath(app));
}

}  // namespace
}  // namespace qm
