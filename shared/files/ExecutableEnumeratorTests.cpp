/*
 * Runs the enumerator over real temporary folder trees and compares the records it yields. The
 * fixture builds programs and text files under a fresh root, and walk() gathers a whole
 * enumeration into a map by url while log() collects the error lines. The tests cover bundle
 * paths, exclusion, stopping, extension records with their hashes, failed hashing, a folder
 * swapped during the walk and a very deep tree.
 */
#include "shared/files/ExecutableEnumerator.h"

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "platform/security/codesign/testing/QMTestSigning.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/files/HashUtils.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

class ExecutableEnumeratorTest : public ::testing::Test {
  protected:
    void SetUp() override { root_ = directory_.path().string(); }

    std::string program(const std::string& relative) {
        const std::string path = root_ + "/" + relative;
        fs::create_directories(fs::path(path).parent_path());
        test::writeFile(path, test::makeMachO({}).bytes, true);
        return path;
    }
    std::string text(const std::string& relative, const std::string& content, bool executable = false) {
        const std::string path = root_ + "/" + relative;
        fs::create_directories(fs::path(path).parent_path());
        // The temporary stream is closed at the end of this statement, so the content is on file
        // before the permissions change and before a walk starts.
        std::ofstream(path) << content;
        if (executable)
            fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        return path;
    }

    // Collects a full walk by url. A url reported twice would vanish silently in a map, so a
    // failed insertion fails the test.
    std::map<std::string, ExecutableFile> walk(ExecutableEnumerator::ExcludedPathCheck excluded = {},
                                               ExecutableEnumerator::StopEnumerationCheck stop = {}) {
        std::map<std::string, ExecutableFile> found;
        for (const auto& file : ExecutableEnumerator(root_, std::move(excluded), std::move(stop), log())) {
            EXPECT_TRUE(found.emplace(file.url, file).second) << "twice: " << file.url;
        }
        return found;
    }
    ExecutableEnumerator::ErrorLog log() {
        // Captures the fixture, so an enumerator or iterator holding this log must not outlive the
        // test.
        return [this](const std::string& line) { logLines_.push_back(line); };
    }

    test::TemporaryDirectory directory_;
    std::string root_;
    std::vector<std::string> logLines_;
};

TEST_F(ExecutableEnumeratorTest, YieldsProgramsWithTheirInnermostBundleAndScriptsWithout) {
    const auto tool = program("bin/tool");
    // Two bundles are nested here, so the expected path tells the innermost one, Inner.bundle,
    // from Outer.app.
    const auto app = program("Apps/Outer.app/Contents/PlugIns/Inner.bundle/Contents/MacOS/Inner");
    const auto hidden = program(".hidden/agent");
    const auto script = text("Apps/Outer.app/Contents/Resources/run.sh", "#!/bin/sh\necho run\n", true);
    text("Apps/Outer.app/Contents/Info.plist", "<plist/>");
    text("notes.txt", "plain text");
    // The link points to a real program, so it would show up as a fifth url if links were followed
    // or reported.
    fs::create_symlink(tool, root_ + "/bin/link-to-tool");

    const auto found = walk();
    std::set<std::string> urls;
    for (const auto& [url, file] : found) urls.insert(url);
    EXPECT_EQ(urls, (std::set<std::string>{tool, app, hidden, script}));
    EXPECT_FALSE(found.at(tool).bundlePath);
    EXPECT_EQ(found.at(app).bundlePath, root_ + "/Apps/Outer.app/Contents/PlugIns/Inner.bundle");
    EXPECT_FALSE(found.at(script).bundlePath);
    EXPECT_FALSE(found.at(tool).hashInfo);
    EXPECT_EQ(found.at(tool).stat.size(), static_cast<int64_t>(fs::file_size(tool)));
}

TEST_F(ExecutableEnumeratorTest, ExcludedFolderIsNeitherYieldedNorEntered) {
    program("keep/tool");
    program("skip/tool");
    program("skip/deeper/tool");
    // Records every path put to the check. The folder itself must be asked about, but nothing
    // below it, which proves that it was not entered rather than merely filtered out.
    std::vector<std::string> asked;
    const auto found = walk([&](const std::string& url, const QMStat&) {
        asked.push_back(url);
        return url == root_ + "/skip";
    });
    EXPECT_EQ(found.size(), 1u);
    EXPECT_TRUE(found.count(root_ + "/keep/tool"));
    for (const auto& url : asked) EXPECT_FALSE(url.starts_with(root_ + "/skip/")) << url;
}

TEST_F(ExecutableEnumeratorTest, StopTestEndsTheWalkAndIsAskedAgainAfterwards) {
    for (int i = 0; i < 5; ++i) program("bin/tool" + std::to_string(i));
    int asked = 0;
    bool stop = false;
    // The enumerator is a temporary that is gone after this statement; the iterator works on
    // because it owns copies of the callbacks. They refer to asked and stop, which outlive it.
    auto iterator = ExecutableEnumerator(root_, {}, [&] {
                        ++asked;
                        return stop;
                    }).makeIterator();
    ASSERT_TRUE(iterator.next());
    ASSERT_TRUE(iterator.next());
    stop = true;
    EXPECT_FALSE(iterator.next());
    stop = false;
    const int before = asked;
    // Three of the five tools are still unreported, so an empty result shows that the stopped walk
    // does not resume once the callback returns false again.
    EXPECT_FALSE(iterator.next());
    EXPECT_EQ(asked, before + 1);

    // A root that does not exist gives an empty walk, not an exception.
    EXPECT_FALSE(ExecutableEnumerator(root_ + "/missing").makeIterator().next());
}

TEST_F(ExecutableEnumeratorTest, ChromiumExtensionYieldsOneRecordPerExtensionFolder) {
    const std::string id = "abcdefghijklmnopabcdefghijklmnop";
    const std::string other = "ponmlkjihgfedcbaponmlkjihgfedcba";
    const std::string folder = root_ + "/Profile/Extensions/" + id;
    std::vector<std::string> scripts;
    text("Profile/Extensions/" + id + "/1.0_0/manifest.json",
         R"({"name": "Helper", "default_locale": "en"})");
    // Includes scripts in a subfolder, since the digests must cover the whole extension and not
    // just the folder of the first script found.
    for (const char* name : {"a.js", "b.js", "lib/c.js", "lib/d.js", "z.js"}) {
        scripts.push_back(
            text("Profile/Extensions/" + id + "/1.0_0/" + name, std::string("code of ") + name));
    }
    text("Profile/Extensions/" + other + "/2.0_0/manifest.json",
         R"({"name": "Other", "default_locale": "en"})");
    text("Profile/Extensions/" + other + "/2.0_0/main.js", "other code");

    const auto found = walk();
    ASSERT_EQ(found.size(), 2u);
    const ExecutableFile& extension = found.at(folder);
    ASSERT_TRUE(extension.hashInfo);
    EXPECT_EQ(extension.hashInfo->qmHash->hexStr(), id);
    // The expected digests come from HashUtils itself, so this checks which files and sizes are
    // hashed, not the algorithm. The order of the list does not matter, as HashUtils sorts by
    // path.
    std::vector<std::pair<std::string, int64_t>> sized;
    for (const auto& script : scripts)
        sized.emplace_back(script, static_cast<int64_t>(fs::file_size(script)));
    EXPECT_EQ(extension.hashInfo->md5Hash->hexStr(), HashUtils::md5(sized));
    EXPECT_EQ(extension.hashInfo->sha256Hash->hexStr(), HashUtils::sha256(scripts));
    EXPECT_FALSE(extension.hashInfo->cdhash);
    EXPECT_FALSE(extension.hashInfo->certificatesData);
    // The last component is the name from the manifest, not the identifier that names the folder
    // on disk.
    EXPECT_EQ(extension.bundlePath, root_ + "/Profile/Extensions/Helper");
    EXPECT_EQ(found.at(root_ + "/Profile/Extensions/" + other).hashInfo->qmHash->hexStr(), other);
    EXPECT_TRUE(logLines_.empty());
}

TEST_F(ExecutableEnumeratorTest, ExtensionWithAnUnopenableScriptHasNoSHA256AndLogs) {
    // A script that is a link to nothing is listed but cannot be opened.
    const std::string id = "abcdefghijklmnopabcdefghijklmnop";
    text("Profile/Extensions/" + id + "/1.0_0/a.js", "alpha");
    const std::string dangling = root_ + "/Profile/Extensions/" + id + "/1.0_0/b.js";
    fs::create_symlink(root_ + "/nowhere", dangling);
    const auto found = walk();
    ASSERT_EQ(found.size(), 1u);
    const auto& info = *found.at(root_ + "/Profile/Extensions/" + id).hashInfo;
    EXPECT_FALSE(info.sha256Hash);
    // Shows that the link stayed in the sized list, where its failed open drops the whole digest.
    // Had it been left out, a.js alone would have given an MD5.
    EXPECT_FALSE(info.md5Hash);
    // The identifier is taken from the path, so it survives when both digests fail.
    EXPECT_EQ(info.qmHash->hexStr(), id);
    // Exactly one line: the SHA-256 failure is logged, the MD5 failure is silent.
    ASSERT_EQ(logLines_.size(), 1u);
    EXPECT_EQ(logLines_[0],
              "Executable Enumerator: Cannot open file '" + dangling + "' to read hash with code 2");
}

TEST_F(ExecutableEnumeratorTest, WithoutALogOfItsOwnTheWalkLogsThroughTheProcessLogger) {
    const std::string id = "abcdefghijklmnopabcdefghijklmnop";
    text("Profile/Extensions/" + id + "/1.0_0/a.js", "alpha");
    const std::string dangling = root_ + "/Profile/Extensions/" + id + "/1.0_0/b.js";
    fs::create_symlink(root_ + "/nowhere", dangling);
    auto logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scoped(logger);
    // No log is passed, so the error line goes through the process logger, which is looked up when
    // the line is written.
    for (const auto& file : ExecutableEnumerator(root_)) (void)file;
    EXPECT_EQ(
        logger->lines(),
        (std::vector<test::RecordingLogger::Line>{
            {"error", "Executable Enumerator: Cannot open file '" + dangling + "' to read hash with code 2",
             true}}));
}

// The folder is listed as a folder, then replaced by a link to a folder
// outside the tree before the walk enters it: the walk must not go through.
TEST_F(ExecutableEnumeratorTest, FolderSwappedForALinkBeforeItIsEnteredLeadsOutOfTheTree) {
    test::TemporaryDirectory outside, parked;
    fs::create_directories(outside.path() / "bin");
    test::writeFile(outside / "bin/tool", test::makeMachO({}).bytes, true);
    program("sub/bin/tool");
    const std::string swapped = root_ + "/sub";

    bool swappedOnce = false;
    // The exclusion check serves as the hook for the swap: it runs after the folder was listed and
    // its status taken, but before the walk enters it.
    const auto found = walk([&](const std::string& url, const QMStat&) {
        if (url == swapped && !swappedOnce) {
            swappedOnce = true;
            // The original is moved out of the root to free its name for the link.
            fs::rename(swapped, parked / "sub");
            fs::create_symlink(outside.path(), swapped);
        }
        return false;
    });
    // Without the swap the loop below could pass without having tested anything.
    ASSERT_TRUE(swappedOnce);
    for (const auto& [url, file] : found) EXPECT_FALSE(url.starts_with(swapped + "/")) << url;
}

TEST_F(ExecutableEnumeratorTest, DeepTreeWalksWithoutHoldingAFolderOpenPerLevel) {
    // Deeper than the descriptors allowed below: a walk that kept every
    // folder on its path open would run out of them.
    std::string relative;
    for (int level = 0; level < 600; ++level) relative += "d/";
    const auto deepest = program(relative + "tool");
    program("top");

    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &previous), 0);
    rlimit lowered = previous;
    // Far below the 600 levels of the tree. Only the soft limit is lowered, so the process may
    // raise it again afterwards.
    lowered.rlim_cur = 128;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // The limit holds for the whole process, so only the walk runs under it and it is restored
    // before the results are checked.
    const auto found = walk();
    ::setrlimit(RLIMIT_NOFILE, &previous);

    // Finding only the shallow program would mean that the walk gave up on the way down.
    EXPECT_EQ(found.size(), 2u);
    EXPECT_TRUE(found.count(deepest));
}

}  // namespace
}  // namespace qm
