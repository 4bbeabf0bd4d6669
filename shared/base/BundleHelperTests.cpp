/*
 * Checks how a launcher path and its arguments map to a program path, and how a bundle's
 * Info.plist becomes an identity or nothing. The property-list tests build a real bundle in a
 * temporary folder, write its Info.plist anew for each step and read it back through BundleHelper,
 * so the checks on disk run as well as the parsing. The executable is a file "A" holding one "x",
 * which is enough because BundleHelper asks only whether the path exists.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/defaults/QMPropertyListParser.h"
#include "shared/base/BundleHelper.h"
#include "tests/support/QMPropertyListFixtures.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

// The first argument replaces the path only when the path equals the launcher's exactly and that
// argument is not "xpcproxy" itself. So "/usr/libexec/xpcproxy2" with "/bin/other" stays as it is,
// and an empty argument list leaves the launcher's own path.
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

// The entries go into the dictionary unescaped, so each case must pass well-formed XML.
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
    // An optional key of the wrong type costs only its own field: the integer 3 leaves buildNumber
    // empty and the rest stands. A bad executable name costs the whole result: "B" is a plain name
    // but has no file, while "../../../../../../bin/sh" is refused for its slashes before the disk
    // is asked.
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
        // The temporary stream closes at the end of this statement, so the list is complete on
        // disk before it is read.
        std::ofstream(bundle + "/Contents/Info.plist", std::ios::trunc) << plist(c.entries);
        EXPECT_EQ(BundleHelper::getInfoPlist(bundle), c.expected);
        EXPECT_EQ(BundleHelper::getExecutablePath(bundle),
                  c.expected ? std::optional(c.expected->executablePath) : std::nullopt);
    }
    EXPECT_EQ(BundleHelper::getInfoPlist(folder / "Missing.app"), std::nullopt);
}

// The install monitor reads the Info.plist of a bundle written in any folder
// a user writes: it read the whole file, up to 4 GiB, into root's memory.
// Now one larger than an Info.plist may be is refused by its size, before a
// byte of it is read, and the worst list at that size is read.
TEST(BundleHelperTest, AnInfoPlistOfAUsersBundleIsReadOnlyUpToTheInfoPlistCap) {
    test::TemporaryDirectory folder;
    const std::string bundle = folder / "A.app";
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    std::ofstream(bundle + "/Contents/MacOS/A") << "x";
    const std::string infoPlist = bundle + "/Contents/Info.plist";
    const auto write = [&](const std::string& bytes) {
        std::ofstream(infoPlist, std::ios::trunc | std::ios::binary) << bytes;
    };
    constexpr std::size_t cap = propertylist::kMaximumInfoPlistBytes;

    // A list of exactly the cap is still read; the next step adds one byte and gets nothing, which
    // pins the limit to the byte.
    write(test::plistfixture::xmlInfoPlistOfSize("A", cap, "&lt;"));
    EXPECT_EQ(BundleHelper::getExecutablePath(bundle), bundle + "/Contents/MacOS/A");

    write(test::plistfixture::xmlInfoPlistOfSize("A", cap + 1, "&lt;"));
    EXPECT_EQ(BundleHelper::getInfoPlist(bundle), std::nullopt);

    // The most it read before, in zeros that take no room on the disk, and a
    // pipe with no writer.
    write(test::plistfixture::xmlInfoPlist("A"));
    // The size is 4 GiB less one byte, 4,294,967,295. The shift is done in off_t because 4 << 30
    // does not fit a 32-bit int.
    ASSERT_EQ(::truncate(infoPlist.c_str(), (off_t{4} << 30) - 1), 0);
    EXPECT_EQ(BundleHelper::getInfoPlist(bundle), std::nullopt);
    // mkfifo fails on a path that exists, so the regular file has to go first.
    std::filesystem::remove(infoPlist);
    ASSERT_EQ(::mkfifo(infoPlist.c_str(), 0600), 0);
    EXPECT_EQ(BundleHelper::getInfoPlist(bundle), std::nullopt);
}

}  // namespace
}  // namespace qm
