/*
 * Checks how browser extension files are recognised, listed and named, using path texts for the
 * pure functions and real temporary folders for the rest. The naming tests build a small extension
 * on disk, then follow the lookup from a script up to its manifest, through the localised messages
 * and on to a bundle path. Failure cases matter as much as successes here: unreadable folders,
 * malformed JSON, pipes and devices must each end in a missing result instead of a wrong name or a
 * blocked caller.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "shared/foundation/QMBrowserUtils.h"
#include "shared/foundation/QMChromiumExtensionUtils.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

// Twenty-six letters and then a to f again make up the 32, so dropping one character in a test
// gives an identifier of the wrong length.
const std::string id = "abcdefghijklmnopqrstuvwxyzabcdef";  // 32 lower-case letters

// Each row changes one condition: the process, the suffix or the folder. A file called just ".xpi"
// has no suffix, upper-case "XPI" does not match, and an executable ending in "Chromium" is not in
// the list even when the path fits.
TEST(BrowserUtils, BrowserOpeningAnExtensionFile) {
    const std::string firefox = "/Applications/Firefox.app/Contents/MacOS/firefox";
    const std::string chrome = "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
    const std::string extensionScript = "/Users/a/Library/Chrome/Default/Extensions/" + id + "/1.0/x.js";
    const struct {
        std::string process, file;
        QMBrowserType expected;
    } cases[] = {
        {firefox, "/tmp/a.xpi", QMBrowserType::firefox},
        {firefox, "/tmp/a.XPI", QMBrowserType::none},
        {firefox, "/tmp/.xpi", QMBrowserType::none},
        {firefox, extensionScript, QMBrowserType::none},
        {chrome, extensionScript, QMBrowserType::chromium},
        {chrome, "/tmp/x.js", QMBrowserType::none},
        {chrome, "/tmp/a.xpi", QMBrowserType::none},
        {"/Applications/Chromium.app/Contents/MacOS/Chromium", extensionScript, QMBrowserType::none},
        {"/Applications/Brave Browser.app/Contents/MacOS/Brave Browser", extensionScript,
         QMBrowserType::chromium},
        {"/Applications/Vivaldi.app/Contents/MacOS/Vivaldi", extensionScript, QMBrowserType::chromium},
        {chrome, "/p/Extensions/x", QMBrowserType::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QMBrowserUtils::getBrowserTypeForOpenExtensionFile(c.process, c.file), c.expected)
            << c.process << " opening " << c.file;
    }
}

TEST(BrowserUtils, SuffixListsTakeSuffixesNotPaths) {
    EXPECT_TRUE(QMBrowserUtils::isFirefoxExtensionFile("xpi"));
    EXPECT_FALSE(QMBrowserUtils::isFirefoxExtensionFile("a.xpi"));
    EXPECT_TRUE(QMBrowserUtils::isChromiumExtensionFile("js"));
    EXPECT_FALSE(QMBrowserUtils::isChromiumExtensionFile("JS"));
    EXPECT_TRUE(QMBrowserUtils::isBrowserExtensionFile("xpi"));
    EXPECT_TRUE(QMBrowserUtils::isBrowserExtensionFile("js"));
    EXPECT_FALSE(QMBrowserUtils::isBrowserExtensionFile("json"));
}

TEST(BrowserUtils, ChromiumScriptsOfAFolder) {
    test::TemporaryDirectory folder;
    for (const char* file : {"a.js", "b.json", "lib/c.js", "lib/.hidden.js", "lib/deep/d.js", "e.JS"}) {
        std::filesystem::create_directories((folder.path() / file).parent_path());
        std::ofstream(folder / file) << "x";
    }
    auto files = QMBrowserUtils::getChromiumExtensionFiles(folder.path().string());
    // The walk follows the file system's order, so the result is sorted before comparing. In the
    // expected list ".hidden.js" precedes "c.js" because a dot sorts before letters.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{folder / "a.js", folder / "lib/.hidden.js",
                                               folder / "lib/c.js", folder / "lib/deep/d.js"}));
    // A folder that cannot be opened gives an empty list, the same answer as a folder without
    // scripts.
    EXPECT_TRUE(QMBrowserUtils::getChromiumExtensionFiles(folder / "missing").empty());
}

TEST(BrowserUtils, ChromiumScriptWalkSkipsAFolderItCannotOpenAndGoesOn) {
    test::TemporaryDirectory folder;
    // Enough of both that the listing order (the file system's own) puts
    // some files after a folder.
    std::vector<std::string> top, below;
    for (int i = 0; i < 10; ++i) top.push_back("f" + std::to_string(i) + ".js");
    for (int i = 0; i < 5; ++i) below.push_back("d" + std::to_string(i) + "/e/x.js");
    for (const auto& file : top) std::ofstream(folder / file) << "x";
    for (const auto& file : below) {
        std::filesystem::create_directories((folder.path() / file).parent_path());
        std::ofstream(folder / file) << "x";
    }
    // Room for one more descriptor: the top folder opens, and no folder below
    // it can while the top one is still being read (only the last entry of
    // the listing may find the descriptor free again). This fails the same
    // way for root as for anyone.
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    // dup() returns the lowest free descriptor number, which is closed again at once, so the next
    // open gets the same number.
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit tight = original;
    // The limit is one above the highest number allowed: if 3 is the lowest free, a limit of 4
    // lets 3 be opened and refuses a second one. Only the soft limit is lowered, so it can be
    // raised again without privileges.
    tight.rlim_cur = static_cast<rlim_t>(lowestFree) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const auto files = QMBrowserUtils::getChromiumExtensionFiles(folder.path().string());
    // Restored before any other check, so that a failing expectation or the folder's clean-up does
    // not run short of descriptors.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);

    const auto listed = [&](const std::string& file) {
        return std::find(files.begin(), files.end(), folder / file) != files.end();
    };
    for (const auto& file : top) EXPECT_TRUE(listed(file)) << file;
    // Four of the five suffice, as the folder listed last may still be opened once the top one is
    // closed.
    EXPECT_GE(std::count_if(below.begin(), below.end(), [&](const auto& file) { return !listed(file); }), 4);
}

TEST(ChromiumExtensionUtils, FolderIdentifierAndPath) {
    const std::string path = "/p/Extensions/" + id + "/2.0/bg.js";
    EXPECT_EQ(QMChromiumExtensionUtils::getExtensionID(path), id);
    EXPECT_EQ(QMChromiumExtensionUtils::getExtensionPath(path), "/p/Extensions/" + id);
    EXPECT_TRUE(QMChromiumExtensionUtils::isFileInChromiumExtension(path));

    // In turn: an identifier of 31 letters, one of 32 characters with a capital, a path that ends
    // at the identifier with no file below it, and a path with nothing before "/Extensions/".
    for (const std::string& wrong :
         {"/p/Extensions/" + id.substr(1) + "/2.0/bg.js", "/p/Extensions/A" + id.substr(1) + "/2.0/bg.js",
          "/p/Extensions/" + id, "/Extensions/" + id + "/x.js"}) {
        EXPECT_EQ(QMChromiumExtensionUtils::getExtensionID(wrong), std::nullopt) << wrong;
        EXPECT_EQ(QMChromiumExtensionUtils::getExtensionPath(wrong), std::nullopt) << wrong;
        EXPECT_FALSE(QMChromiumExtensionUtils::isFileInChromiumExtension(wrong)) << wrong;
    }

    // Also 32 lower-case letters, so both identifiers in the path below are valid and only their
    // position can decide. The last one wins, and the extension path then keeps the whole earlier
    // part.
    const std::string later = "zyxwvutsrqponmlkjihgfedcbazyxwvu";
    const std::string twice = "/p/Extensions/" + id + "/1.0/q/Extensions/" + later + "/2.0/x.js";
    EXPECT_EQ(QMChromiumExtensionUtils::getExtensionID(twice), later);
    EXPECT_EQ(QMChromiumExtensionUtils::getExtensionPath(twice),
              "/p/Extensions/" + id + "/1.0/q/Extensions/" + later);
}

// Lays out an extension as a browser profile would hold it. The script sits in a js folder one
// level below the manifest, so a lookup that starts from the script has to climb to find it.
class ChromiumNaming : public ::testing::Test {
  protected:
    // <profile>/Extensions/<id>/1.0 with a manifest and optional messages.
    std::string makeExtension(const std::string& manifest, const std::string& locale = "",
                              const std::string& messages = "") {
        const auto version = folder.path() / "Default/Extensions" / id / "1.0";
        std::filesystem::create_directories(version / "js");
        std::ofstream(version / "manifest.json") << manifest;
        std::ofstream(version / "js/x.js") << "x()";
        // With no locale given, no _locales folder exists at all, which is different from a folder
        // whose messages are malformed.
        if (!locale.empty()) {
            std::filesystem::create_directories(version / "_locales" / locale);
            std::ofstream(version / "_locales" / locale / "messages.json") << messages;
        }
        return (version / "js/x.js").string();
    }

    // Ends with a slash so that a test can append the extension's name to get the expected bundle
    // path.
    std::string extensionsFolder() const { return (folder.path() / "Default/Extensions/").string(); }

    test::TemporaryDirectory folder;
};

// The name "__MSG_appName__" stands for the key appName in the messages of the default locale,
// here en. The bundle path then puts the resolved "Great Tool" directly after the Extensions
// folder, in place of the identifier and all that follows it.
TEST_F(ChromiumNaming, LocalisedNameAndBundlePath) {
    const std::string script =
        makeExtension(R"({"name":"__MSG_appName__","default_locale":"en","version":"1"})", "en",
                      R"({"appName":{"message":"Great Tool","description":"d"}})");
    const auto manifest = QMChromiumExtensionUtils::getExtensionManifestPath(script);
    EXPECT_EQ(manifest, (folder.path() / "Default/Extensions" / id / "1.0/manifest.json").string());
    EXPECT_EQ(QMChromiumExtensionUtils::getExtensionName(*manifest), "Great Tool");
    EXPECT_EQ(QMChromiumExtensionUtils::getExtensionNameForFile(script), "Great Tool");
    EXPECT_EQ(QMChromiumExtensionUtils::getBundlePath(script), extensionsFolder() + "Great Tool");
}

// A plain name needs no messages, yet the default_locale key must be present, even if empty:
// "Tool" resolves with an empty locale and not without the key. For a message entry, a single
// member that is not a text spoils the whole entry, although its message is fine.
TEST_F(ChromiumNaming, NamesThatDoNotResolve) {
    const struct {
        const char* name;
        std::string manifest, locale, messages;
        std::optional<std::string> expected;
    } cases[] = {
        {"plain name", R"({"name":"Tool","default_locale":""})", "", "", "Tool"},
        {"underscores without the prefix", R"({"name":"Tool__","default_locale":"en"})", "", "", "Tool__"},
        {"key case differs", R"({"name":"__MSG_appName__","default_locale":"en"})", "en",
         R"({"appname":{"message":"Great Tool"}})", std::nullopt},
        {"empty default locale", R"({"name":"__MSG_appName__","default_locale":""})", "en",
         R"({"appName":{"message":"Great Tool"}})", std::nullopt},
        {"no default locale key", R"({"name":"Tool"})", "", "", std::nullopt},
        {"null name", R"({"name":null,"default_locale":"en"})", "", "", std::nullopt},
        {"locale folder missing", R"({"name":"__MSG_appName__","default_locale":"fr"})", "en",
         R"({"appName":{"message":"Great Tool"}})", std::nullopt},
        {"a member that is not a text", R"({"name":"__MSG_a__","default_locale":"en"})", "en",
         R"({"a":{"message":"Great Tool","placeholders":{}}})", std::nullopt},
        {"no message member", R"({"name":"__MSG_a__","default_locale":"en"})", "en",
         R"({"a":{"description":"d"}})", std::nullopt},
        {"malformed messages", R"({"name":"__MSG_a__","default_locale":"en"})", "en", "{", std::nullopt},
        {"malformed manifest", "{", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        // Every case uses the same folder, so messages left by an earlier one could otherwise
        // resolve a name that should be missing.
        std::filesystem::remove_all(folder.path() / "Default");
        const std::string script = makeExtension(c.manifest, c.locale, c.messages);
        EXPECT_EQ(QMChromiumExtensionUtils::getExtensionNameForFile(script), c.expected) << c.name;
        const auto bundle = QMChromiumExtensionUtils::getBundlePath(script);
        // The bundle path exists exactly when the name does; there is no fallback to the
        // identifier.
        EXPECT_EQ(bundle, c.expected ? std::optional(extensionsFolder() + *c.expected) : std::nullopt)
            << c.name;
    }
}

TEST_F(ChromiumNaming, PipesAndDevicesAreNoManifestOrMessages) {
    // Each of these would hold the caller for ever, or fill its memory, if
    // it were read like a file.
    const std::string script =
        makeExtension(R"({"name":"__MSG_a__","default_locale":"en"})", "en", R"({"a":{"message":"Tool"}})");
    const auto version = folder.path() / "Default/Extensions" / id / "1.0";
    // Shows that the name resolves with regular files, so the missing results below come from the
    // replaced file and not from the setup.
    ASSERT_EQ(QMChromiumExtensionUtils::getExtensionNameForFile(script), "Tool");

    std::filesystem::remove(version / "_locales/en/messages.json");
    // The manifest is still a regular file here, so the lookup gets as far as the messages and
    // meets the pipe there. No process writes to it, so a plain blocking open would wait.
    ASSERT_EQ(::mkfifo((version / "_locales/en/messages.json").c_str(), 0644), 0);
    EXPECT_EQ(QMChromiumExtensionUtils::getExtensionNameForFile(script), std::nullopt);

    std::filesystem::remove(version / "manifest.json");
    ASSERT_EQ(::mkfifo((version / "manifest.json").c_str(), 0644), 0);
    EXPECT_EQ(QMChromiumExtensionUtils::getExtensionNameForFile(script), std::nullopt);

    std::filesystem::remove(version / "manifest.json");
    // The link itself is harmless, but it leads to a device that never ends. The check therefore
    // has to concern what the path resolves to, not just the entry in the folder.
    std::filesystem::create_symlink("/dev/zero", version / "manifest.json");
    EXPECT_EQ(QMChromiumExtensionUtils::getExtensionNameForFile(script), std::nullopt);
    EXPECT_EQ(QMChromiumExtensionUtils::getBundlePath(script), std::nullopt);
}

// The decoy manifest lies directly in the Extensions folder and has a valid name, so a search
// climbing one level too far would return it and the test would notice.
TEST_F(ChromiumNaming, ManifestSearchStopsAtTheExtensionsFolder) {
    const std::string script = makeExtension(R"({"name":"Tool","default_locale":"en"})");
    std::filesystem::remove(folder.path() / "Default/Extensions" / id / "1.0/manifest.json");
    std::ofstream(folder.path() / "Default/Extensions/manifest.json")
        << R"({"name":"Wrong","default_locale":"en"})";
    EXPECT_EQ(QMChromiumExtensionUtils::getExtensionManifestPath(script), std::nullopt);
    // Neither this file nor the one below was created, so a path that cannot be read gives no name
    // instead of an error.
    EXPECT_EQ(QMChromiumExtensionUtils::getExtensionName(folder / "Default/Extensions/other.json"),
              std::nullopt);
    EXPECT_EQ(QMChromiumExtensionUtils::getExtensionName(folder / "missing/manifest.json"), std::nullopt);
}

}  // namespace
}  // namespace qm
