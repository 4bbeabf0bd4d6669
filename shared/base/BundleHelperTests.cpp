#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shared/base/BundleHelper.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

TEST(BundleHelperTest, ResolveXpcproxyPath) {
    struct Case {
        std::string path;
        std::vector<std::string> arguments;
        std::string expected;
    };
    const Case cases[] = {
        {"/usr/libexec/xpcproxy", {"xpcproxy", "x"}, "/usr/libexec/xpcproxy"},
        {"/usr/libexec/xpcproxy",
         {"/Applications/A.app/Contents/MacOS/A"},
         "/Applications/A.app/Contents/MacOS/A"},
        {"/usr/libexec/xpcproxy", {}, "/usr/libexec/xpcproxy"},
        {"/usr/bin/true", {"/bin/other"}, "/usr/bin/true"},
        {"/usr/libexec/xpcproxy2", {"/bin/other"}, "/usr/libexec/xpcproxy2"},
    };
    for (const auto& c : cases) EXPECT_EQ(BundleHelper::resolveXpcproxyPath(c.path, c.arguments), c.expected);
}

std::string plist(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries +
           "</dict></plist>\n";
}

TEST(BundleHelperTest, InfoPlistReadsTheBundlesIdentity) {
    test::TemporaryDirectory folder;
    const std::string bundle = folder / "A.app";
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    std::ofstream(bundle + "/Contents/MacOS/A") << "x";
    struct Case {
        const char* name;
        std::string entries;
        std::optional<InfoPlist> expected;
    };
    const Case cases[] = {
        {"all keys",
         "<key>CFBundleExecutable</key><string>A</string><key>CFBundleShortVersionString</key><string>1.2</"
         "string>"
         "<key>CFBundleVersion</key><string>42</string><key>CFBundleIdentifier</key><string>com.a</string>",
         InfoPlist{bundle + "/Contents/MacOS/A", "A", "1.2", "42", "com.a"}},
        {"optional keys of another type",
         "<key>CFBundleExecutable</key><string>A</string><key>CFBundleVersion</key><integer>3</integer>",
         InfoPlist{bundle + "/Contents/MacOS/A", "A", std::nullopt, std::nullopt, std::nullopt}},
        {"no executable key", "<key>CFBundleIdentifier</key><string>com.a</string>", std::nullopt},
        {"executable missing on disk", "<key>CFBundleExecutable</key><string>B</string>", std::nullopt},
        {"executable name leaving the bundle",
         "<key>CFBundleExecutable</key><string>../../../../../../bin/sh</string>", std::nullopt},
        {"executable name of a folder", "<key>CFBundleExecutable</key><string>..</string>", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(bundle + "/Contents/Info.plist", std::ios::trunc) << plist(c.entries);
        EXPECT_EQ(BundleHelper::getInfoPlist(bundle), c.expected);
        EXPECT_EQ(BundleHelper::getExecutablePath(bundle),
                  c.expected ? std::optional(c.expected->executablePath) : std::nullopt);
    }
    EXPECT_EQ(BundleHelper::getInfoPlist(folder / "Missing.app"), std::nullopt);
}

}  // namespace
}  // namespace qm
