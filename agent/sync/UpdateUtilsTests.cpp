/*
 * Checks how ownership and permissions are read from, and written to, a small application bundle,
 * using real files and account files written for the test. SetUp writes the account names before
 * each test body, which then builds its own tree under folder_, calls UpdateUtils and compares
 * what lstat reports afterwards. Because the checks use lstat, a link is judged by its own owner
 * and mode and not by its target's. The same tests run as root or as a normal user, but only root
 * can see an item really change hands.
 */
#include "agent/sync/UpdateUtils.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Account files under a temporary system root. As root the tests hand the
// items to an account that only these files know, so a change of owner is
// seen; otherwise they can only give items to the user running them, and
// the owner checks see that user.
class UpdateUtilsTest : public ::testing::Test {
  protected:
    // The ids are chosen first because both account files are built from them. For a user with ids
    // 501 and 20, the last passwd line begins "bundleowner:x:501:20:", so the name resolves to ids
    // that user may assign.
    void SetUp() override {
        isRoot_ = ::geteuid() == 0;
        ownerId_ = isRoot_ ? 4242 : ::geteuid();
        groupId_ = isRoot_ ? 4343 : ::getegid();
        fs::create_directories(systemRoot_.path() / "etc");
        // The comment and the malformed line stand before bundleowner, so a lookup that stops at a
        // line it cannot parse would fail these tests. The temporary stream closes at the end of
        // the statement, so the file is complete before anything reads it.
        std::ofstream(systemRoot_.path() / "etc/passwd")
            << "# accounts of the test root\n"
            << "root:x:0:0:root:/root:/bin/sh\n"
            << "malformed line\n"
            << "bundleowner:x:" << ownerId_ << ":" << groupId_ << "::/nonexistent:/usr/sbin/nologin\n";
        std::ofstream(systemRoot_.path() / "etc/group") << "root:x:0:\n"
                                                        << "bundlegroup:x:" << groupId_ << ":\n";
        bundle_ = folder_ / "Quillmark.app";
    }

    // The mode is set by chmod after writing, because the mode of a newly created file is cut down
    // by the umask. Parent folders made on the way keep what the umask leaves them, 0755 under
    // 022.
    static void makeFile(const fs::path& path, mode_t mode) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "content";
        ::chmod(path.c_str(), mode);
    }

    // This uses EXPECT because ASSERT cannot return from a function that has a result. When lstat
    // fails, the failure is recorded and the caller goes on with a zeroed status.
    static struct stat linkStatus(const fs::path& path) {
        struct stat status {};
        EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
        return status;
    }

    // The mask drops the file type but keeps the set-id and sticky bits, so 0100644 becomes 0644
    // and a folder's 042755 becomes 02755.
    static int mode(const fs::path& path) { return static_cast<int>(linkStatus(path).st_mode & 07777); }

    test::TemporarySystemRoot systemRoot_;
    test::TemporaryDirectory folder_;
    fs::path bundle_;
    bool isRoot_ = false;
    uid_t ownerId_ = 0;
    gid_t groupId_ = 0;
};

TEST_F(UpdateUtilsTest, GetFileAttrsReadsOwnerGroupAndPermissionsByName) {
    fs::create_directories(bundle_);
    ::chmod(bundle_.c_str(), 0750);
    // Both ids are set explicitly, since a new folder can take its group from its parent folder
    // instead of from the process.
    ASSERT_EQ(::lchown(bundle_.c_str(), ownerId_, groupId_), 0);

    EXPECT_EQ(UpdateUtils::getFileAttrs(bundle_), (FileAttrs{"bundleowner", "bundlegroup", 0750}));
    EXPECT_EQ(UpdateUtils::getFileAttrs(folder_ / "missing"), std::nullopt);
    // Only root may give the folder to a foreign id. No passwd line has 777, and the group still
    // resolves, so the missing owner name alone must empty the whole result.
    if (isRoot_) {
        ASSERT_EQ(::lchown(bundle_.c_str(), 777, groupId_), 0);
        EXPECT_EQ(UpdateUtils::getFileAttrs(bundle_), std::nullopt) << "an owner without a name";
    }
}

TEST_F(UpdateUtilsTest, GetFileAttrsRecursivelyKeysEveryItemButTheRootByItsRelativePath) {
    makeFile(bundle_ / "Contents/MacOS/Quillmark", 0711);
    makeFile(bundle_ / "Contents/Info.plist", 0644);
    ::chmod((bundle_ / "Contents").c_str(), 0750);
    // The target is relative to the link's own folder, so Linked leads to Contents/MacOS. A walk
    // that followed it would add the key "Contents/Linked/Quillmark".
    fs::create_directory_symlink("MacOS", bundle_ / "Contents/Linked");
    fs::create_directories(folder_ / "empty");

    struct Case {
        std::string root;
        std::string prefix;
    };
    // The root is cut off exactly as written: removing "/t/Quillmark.app" from
    // "/t/Quillmark.app/Contents" leaves "/Contents", while removing "/t/Quillmark.app/" leaves
    // "Contents".
    for (const Case& c : {Case{bundle_.string(), "/"}, Case{bundle_.string() + "/", ""}}) {
        SCOPED_TRACE(c.root);
        const auto permissions = UpdateUtils::getFileAttrsRecursively(c.root);
        ASSERT_TRUE(permissions);
        // The link's mode is read from the disk because it depends on the platform; on Linux it is
        // 0777.
        const FilePermissionsByRelativePath expected{
            {c.prefix + "Contents", 0750},
            {c.prefix + "Contents/Info.plist", 0644},
            // The link is listed by its own mode; the folder it names is not walked twice.
            {c.prefix + "Contents/Linked", mode(bundle_ / "Contents/Linked")},
            {c.prefix + "Contents/MacOS", 0755},
            {c.prefix + "Contents/MacOS/Quillmark", 0711},
        };
        // Comparing whole maps also catches extra keys, such as one for the root itself.
        EXPECT_EQ(*permissions, expected);
    }
    // An empty folder gives an empty map and a missing one gives none, so callers can tell
    // "nothing stored" from "could not read".
    EXPECT_EQ(UpdateUtils::getFileAttrsRecursively(folder_ / "empty"), FilePermissionsByRelativePath{});
    EXPECT_EQ(UpdateUtils::getFileAttrsRecursively(folder_ / "missing"), std::nullopt);
}

TEST_F(UpdateUtilsTest, SetFileAttrsGivesTheItemOwnerGroupAndModeBack) {
    // Starting from 0700 means that 02755 can only come from the call. A normal user may set the
    // set-group-id bit here because the folder's group is the user's own.
    fs::create_directories(bundle_);
    ::chmod(bundle_.c_str(), 0700);

    ASSERT_TRUE(UpdateUtils::setFileAttrs({"bundleowner", "bundlegroup", 02755}, bundle_));
    EXPECT_EQ(linkStatus(bundle_).st_uid, ownerId_);
    EXPECT_EQ(linkStatus(bundle_).st_gid, groupId_);
    EXPECT_EQ(mode(bundle_), 02755) << "the set-id bit a change of owner clears is put back";

    struct Case {
        const char* what;
        FileAttrs attrs;
        fs::path path;
    };
    for (const Case& c : {Case{"unknown owner", {"nobody-here", "bundlegroup", 0755}, bundle_},
                          Case{"unknown group", {"bundleowner", "nogroup-here", 0755}, bundle_},
                          Case{"missing item", {"bundleowner", "bundlegroup", 0755}, folder_ / "missing"}}) {
        EXPECT_FALSE(UpdateUtils::setFileAttrs(c.attrs, c.path)) << c.what;
    }
    // The failed calls asked for 0755, so a mode written before the names were resolved would show
    // here.
    EXPECT_EQ(mode(bundle_), 02755) << "a failed call changes nothing";
}

TEST_F(UpdateUtilsTest, SetFileAttrsRecursivelyGivesStoredModesOrSevenFiveFiveAndTheOwner) {
    // Every file starts at 0600, a mode expected for none of them below, so an item the walk
    // missed is noticed.
    makeFile(bundle_ / "Contents/MacOS/Quillmark", 0600);
    makeFile(bundle_ / "Contents/Info.plist", 0600);
    makeFile(bundle_ / "Contents/Resources/New Helper", 0600);
    // Keys begin with "/" because bundle_ has no trailing one. Resources and New Helper have no
    // entry and must fall back to 0755; Gone has an entry but no item, and must not be created.
    const FilePermissionsByRelativePath stored{
        {"/Contents", 0755},
        {"/Contents/MacOS", 0750},
        {"/Contents/MacOS/Quillmark", 0711},
        {"/Contents/Info.plist", 0644},
        {"/Contents/Gone", 0600},
    };

    ASSERT_TRUE(UpdateUtils::setFileAttrsRecursively(bundle_, "bundleowner", "bundlegroup", stored));

    struct Expected {
        const char* relative;
        int mode;
    };
    for (const Expected& e :
         {Expected{"Contents", 0755}, Expected{"Contents/MacOS", 0750},
          Expected{"Contents/MacOS/Quillmark", 0711}, Expected{"Contents/Info.plist", 0644},
          Expected{"Contents/Resources", 0755}, Expected{"Contents/Resources/New Helper", 0755}}) {
        SCOPED_TRACE(e.relative);
        EXPECT_EQ(mode(bundle_ / e.relative), e.mode);
        EXPECT_EQ(linkStatus(bundle_ / e.relative).st_uid, ownerId_);
        EXPECT_EQ(linkStatus(bundle_ / e.relative).st_gid, groupId_);
    }
    EXPECT_FALSE(fs::exists(bundle_ / "Contents/Gone"));

    // The second run goes over the same tree, so the program moves from 0711 to 0755: without an
    // entry, an item's present mode is replaced and not kept.
    ASSERT_TRUE(UpdateUtils::setFileAttrsRecursively(bundle_, "bundleowner", "bundlegroup", {}));
    EXPECT_EQ(mode(bundle_ / "Contents/MacOS/Quillmark"), 0755)
        << "an empty dictionary gives every item 0755";
}

TEST_F(UpdateUtilsTest, SetFileAttrsRecursivelyFailsOnlyWhenTheWalkCannotStart) {
    makeFile(bundle_ / "Contents/Info.plist", 0600);
    EXPECT_FALSE(UpdateUtils::setFileAttrsRecursively(folder_ / "missing", "bundleowner", "bundlegroup", {}));
    fs::create_directory_symlink(bundle_, folder_ / "Linked.app");
    EXPECT_FALSE(
        UpdateUtils::setFileAttrsRecursively(folder_ / "Linked.app", "bundleowner", "bundlegroup", {}))
        << "a root that is a link is not walked through";
    // Reading refuses a linked root just as writing does.
    EXPECT_FALSE(UpdateUtils::getFileAttrsRecursively(folder_ / "Linked.app"));
    EXPECT_TRUE(UpdateUtils::setFileAttrsRecursively(bundle_, "nobody-here", "bundlegroup", {}))
        << "names that fail every item still let the walk run";
    // The empty map would have given 0755, so 0600 shows that an item whose owner cannot be
    // resolved keeps its mode too.
    EXPECT_EQ(mode(bundle_ / "Contents/Info.plist"), 0600);
}

// Root would otherwise hand a file outside the bundle, which the link names,
// to the bundle's owner and open its mode to 0755.
TEST_F(UpdateUtilsTest, LinkInsideTheBundleLeavesItsTargetsOwnerAndModeAlone) {
    const fs::path outsideFile = folder_ / "outside/secret";
    const fs::path outsideFolder = folder_ / "outside/folder";
    // The modes outside the bundle differ from those a followed link would bring: 0777 from the
    // entries stored for the links, or 0755 for inner, which has no entry.
    makeFile(outsideFile, 0600);
    makeFile(outsideFolder / "inner", 0600);
    ::chmod(outsideFolder.c_str(), 0700);
    makeFile(bundle_ / "Contents/Info.plist", 0644);
    fs::create_symlink(outsideFile, bundle_ / "Contents/FileLink");
    fs::create_directory_symlink(outsideFolder, bundle_ / "Contents/FolderLink");
    const auto before = [&](const fs::path& path) { return linkStatus(path); };
    const struct stat fileBefore = before(outsideFile), folderBefore = before(outsideFolder),
                      innerBefore = before(outsideFolder / "inner");

    ASSERT_TRUE(
        UpdateUtils::setFileAttrsRecursively(bundle_, "bundleowner", "bundlegroup",
                                             {{"/Contents/FileLink", 0777}, {"/Contents/FolderLink", 0777}}));
    // The single-item call must also accept a link and report success, while leaving the target
    // alone.
    ASSERT_TRUE(
        UpdateUtils::setFileAttrs({"bundleowner", "bundlegroup", 0755}, bundle_ / "Contents/FileLink"));

    for (const auto& [path, original] :
         {std::pair{outsideFile, fileBefore}, std::pair{outsideFolder, folderBefore},
          std::pair{outsideFolder / "inner", innerBefore}}) {
        SCOPED_TRACE(path);
        // For a normal user the owner was the same from the start, so only the mode can reveal a
        // followed link. As root the files belong to 0 and the new owner is 4242, so the ids
        // reveal it as well.
        const struct stat after = linkStatus(path);
        EXPECT_EQ(after.st_mode, original.st_mode);
        EXPECT_EQ(after.st_uid, original.st_uid);
        EXPECT_EQ(after.st_gid, original.st_gid);
    }
    // The links themselves belong to the bundle's owner like everything else in it.
    EXPECT_EQ(linkStatus(bundle_ / "Contents/FileLink").st_uid, ownerId_);
    EXPECT_EQ(linkStatus(bundle_ / "Contents/FolderLink").st_gid, groupId_);
}

// A nested folder whose path repeats the bundle's own path in another case
// once made a later, case-insensitive match of the root path decide the key.
TEST_F(UpdateUtilsTest, RelativePathIsAnExactPrefixNotALaterCaseInsensitiveMatch) {
    // For a bundle at "/t/Quillmark.app" the nested path becomes "/Copy/T/QUILLMARK.APP/tool".
    // Cutting after the later match would shorten its key to "/tool", the same as that of the file
    // directly in the bundle.
    std::string shouted = bundle_.string();
    std::transform(shouted.begin(), shouted.end(), shouted.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    const std::string nested = "/Copy" + shouted + "/tool";
    // The strings are joined with + because nested begins with "/": the path operator / would take
    // it as absolute and drop bundle_.
    makeFile(bundle_.string() + nested, 0600);
    makeFile(bundle_ / "tool", 0600);

    const auto read = UpdateUtils::getFileAttrsRecursively(bundle_);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->contains(nested));
    EXPECT_EQ(read->count("/tool"), 1u);

    // The two modes differ, so if the nested file were looked up as "/tool" it would get 0640
    // instead of 0700.
    ASSERT_TRUE(UpdateUtils::setFileAttrsRecursively(bundle_, "bundleowner", "bundlegroup",
                                                     {{nested, 0700}, {"/tool", 0640}}));
    EXPECT_EQ(mode(bundle_.string() + nested), 0700);
    EXPECT_EQ(mode(bundle_ / "tool"), 0640);
}

}  // namespace
}  // namespace qm
