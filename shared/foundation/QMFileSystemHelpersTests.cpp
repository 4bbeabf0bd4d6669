#include <fcntl.h>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>

#include "platform/identity/ConsoleUserProvider.h"
#include "platform/identity/InMemoryAccountDirectory.h"
#include "platform/root/UniqueHandle.h"
#include "shared/foundation/QMFileError.h"
#include "shared/foundation/QMFileSystemHelpers.h"
#include "shared/foundation/QMPropertyList.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

using Lines = std::vector<std::string>;

std::string writeFile(const test::TemporaryDirectory& folder, const std::string& name,
                      const std::string& contents) {
    const std::string path = folder / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // contents are on disk when the path is returned.
    std::ofstream(path, std::ios::binary) << contents;
    return path;
}

TEST(FileSystemHelpers, TrashPaths) {
    EXPECT_TRUE(isFileInTrash("/Users/ann/.Trash/report.pdf"));
    EXPECT_TRUE(isFileInTrash("/Users/ann/.Trash"));
    // Doubled and trailing slashes add no components, so this still splits into "Users", "ann" and
    // ".Trash".
    EXPECT_TRUE(isFileInTrash("//Users//ann//.Trash/"));
    EXPECT_FALSE(isFileInTrash("/Users/ann/Documents/.Trash-like"));
    EXPECT_FALSE(isFileInTrash("/Volumes/Disk/.Trashes/501/x"));
    // Only two components: the third must not be looked at.
    EXPECT_FALSE(isFileInTrash("/Users/ann"));
    // Component names are compared with their case.
    EXPECT_FALSE(isFileInTrash("/users/ann/.Trash"));
}

TEST(FileSystemHelpers, ReadLinesLineBreaks) {
    test::TemporaryDirectory folder;
    // The NUL case passes its length (11) because a plain literal would end at the NUL. The
    // invalid UTF-8 literals are split before "b" because a hex escape takes in every hex digit
    // that follows it.
    const struct {
        const char* name;
        std::string contents;
        long count;
        Lines expected;
    } cases[] = {
        {"CR LF, two of three", "one\r\ntwo\r\nthree\r\n", 2, {"one", "two"}},
        {"count 0 gives the first line", "one\ntwo\n", 0, {"one"}},
        {"negative count gives the first line", "one\ntwo\n", -3, {"one"}},
        {"more wanted than there are", "one\ntwo", 5, {"one", "two"}},
        {"empty file", "", 3, {}},
        {"lone CR is no line end but is dropped at the end", "a\rb\r", 1, {"a\rb"}},
        {"NEL at the end of the file", "end\xC2\x85", 1, {"end"}},
        {"LS before a line feed stays", "x\xE2\x80\xA8\n", 1, {"x\xE2\x80\xA8"}},
        {"vertical tab at the end", "tab\v", 1, {"tab"}},
        {"text after a NUL is cut", std::string("ab\0cd\nnext\n", 11), 2, {"ab", "next"}},
        {"invalid UTF-8 replaced",
         "a\xFF"
         "b\n",
         1,
         {"a\xEF\xBF\xBD"
          "b"}},
        {"empty line", "\nsecond\n", 2, {"", "second"}},
    };
    for (const auto& c : cases) {
        // Every case reuses the one file name; opening the stream for output truncates what the
        // previous case left.
        const std::string path = writeFile(folder, "lines", c.contents);
        EXPECT_EQ(readLines(path, c.count), c.expected) << c.name;
    }
    // A file that cannot be opened gives none, which differs from the empty list an empty file
    // gives in the table above.
    EXPECT_EQ(readLines(folder / "missing", 1), std::nullopt);
}

TEST(FileSystemHelpers, AttributesAndSize) {
    test::TemporaryDirectory folder;
    const std::string path = writeFile(folder, "file", "123");
    EXPECT_EQ(fileSize(path), 3u);
    // A missing file and an empty one both have size 0 here; `attributes` below tells them apart.
    EXPECT_EQ(fileSize(folder / "missing"), 0u);
    const auto found = attributes(path);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->type, QMFileAttributes::Type::regular);
    EXPECT_FALSE(attributes(folder / "missing"));
    const std::string link = folder / "link";
    std::filesystem::create_symlink(path, link);
    // The link points at a regular file, so a lookup that followed it would report `regular`
    // instead.
    EXPECT_EQ(attributes(link)->type, QMFileAttributes::Type::symbolicLink);
}

TEST(FileSystemHelpers, FileTimesBeyondTheClockClampInsteadOfWrapping) {
    test::TemporaryDirectory folder;
    const std::string path = writeFile(folder, "file", "x");
    // 2400-01-01 00:00 UTC, past the system clock's last instant in 2262.
    const timespec times[2] = {{13'569'465'600, 0}, {13'569'465'600, 0}};
    struct stat kept {};
    // A successful `utimensat` is not enough: a file system may store a clamped time, so the
    // stored seconds are read back and the test is skipped unless they match.
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0 || ::stat(path.c_str(), &kept) != 0 ||
        kept.st_mtim.tv_sec != times[1].tv_sec) {
        GTEST_SKIP() << "the file system keeps no time that far ahead";
    }
    const auto found = attributes(path);
    ASSERT_TRUE(found);
    // 13,569,465,600 seconds is more than a signed 64-bit count of nanoseconds can hold (about
    // 9,223,372,036 seconds), so the conversion has to stop at the clock's maximum. A wrapped
    // product would give an unrelated date.
    EXPECT_EQ(found->modificationDate, std::chrono::system_clock::time_point::max());
}

TEST(FileSystemHelpers, ExtendedAttributeNames) {
    test::TemporaryDirectory folder;
    const std::string path = writeFile(folder, "file", "x");
    EXPECT_EQ(getXattrList(folder / "missing"), Lines{});
    // This doubles as the probe for support: if the attribute cannot be set, the list is expected
    // to be empty and the rest is skipped.
    if (::setxattr(path.c_str(), "user.first", "1", 1, 0) != 0) {
        EXPECT_EQ(getXattrList(path), Lines{});
        GTEST_SKIP() << "the file system keeps no user attributes";
    }
    ASSERT_EQ(::setxattr(path.c_str(), "user.second", "2", 1, 0), 0);
    auto names = getXattrList(path);
    // The helper keeps the file system's order, which is not fixed, so the names are sorted before
    // comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (Lines{"user.first", "user.second"}));
}

TEST(FileSystemHelpers, ModeTests) {
    // 0100744 has the owner's execute bit (0100) set; 0100644 has none of the three.
    EXPECT_TRUE(isExecutable(0100744));
    EXPECT_FALSE(isExecutable(0100644));
    EXPECT_TRUE(isFile(0100744));
    EXPECT_TRUE(isFile(0100644));
    EXPECT_TRUE(isDir(S_IFDIR | 0755));
    EXPECT_TRUE(isLink(S_IFLNK | 0777));
    EXPECT_TRUE(isSocket(S_IFSOCK));
    EXPECT_TRUE(isBlock(S_IFBLK));
    EXPECT_TRUE(isCharacter(S_IFCHR));
    EXPECT_TRUE(isFifo(S_IFIFO));
    EXPECT_FALSE(isFile(S_IFLNK));  // the kind is the whole S_IFMT field
    // The execute bit for others is enough by itself.
    EXPECT_TRUE(isExecutable(S_IFREG | 0001));
}

// The desktop was taken to be "/Users/<name>/Desktop" whatever the accounts
// said: where homes lie elsewhere, the saved logs had nowhere to go.
TEST(FileSystemHelpers, TheConsoleUsersDesktopIsInHisHomeAsTheAccountsGiveIt) {
    // Expected desktops below lie under this root, because the helper maps the account's absolute
    // home into it.
    test::TemporarySystemRoot root;
    const auto accounts = std::make_shared<InMemoryAccountDirectory>();
    const ScopedAccountDirectory scopedAccounts(accounts);
    const auto account = [&](const std::string& name, const std::string& home) {
        UserAttributes attributes;
        attributes.homeDirectory = home;
        accounts->addUser(name, attributes);
    };
    account("ann", "/home/ann");
    // The trailing slash must not show in the result: "/Users/mac/" leads to "Users/mac/Desktop"
    // under the root.
    account("mac", "/Users/mac/");
    account("twice", "/home/twice");
    // A second record under the same name makes the lookup return two accounts, so neither home
    // may be chosen.
    account("twice", "/home/twice-2");
    account("homeless", "");
    account("relative", "home/relative");
    struct Case {
        std::optional<std::string> consoleUser;
        std::optional<std::string> desktop;
    };
    const Case cases[] = {
        {"ann", (root.path() / "home/ann/Desktop").string()},
        {"mac", (root.path() / "Users/mac/Desktop").string()},
        {"unknown", std::nullopt},
        {"twice", std::nullopt},
        {"homeless", std::nullopt},
        {"relative", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that each case runs with its own console user. The case
        // without a name stands for a console that nobody owns.
        const ScopedConsoleUserProvider provider(std::make_shared<FixedConsoleUserProvider>(c.consoleUser));
        EXPECT_EQ(getConsoleUserDesktopPath(), c.desktop) << c.consoleUser.value_or("nobody");
    }
}

TEST(PropertyLists, WrittenDictionaryReadsBack) {
    test::TemporaryDirectory folder;
    // One entry for each kind of value under test, including a negative integer, bytes with a NUL
    // and nested containers. The date is a whole number of seconds, so equality does not depend on
    // how fractions are stored.
    const QMPropertyListDictionary dictionary{
        {"flag", true},
        {"count", int64_t{-42}},
        {"ratio", 0.5},
        {"name", "Quillmark"},
        {"data", QMPropertyListData{0, 1, 254}},
        {"when", std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))},
        {"list", QMPropertyListArray{1, "two"}},
        {"nested", QMPropertyListDictionary{{"inner", "value"}}},
    };
    const std::string path = folder / "settings.plist";
    writeToURL(dictionary, path);
    EXPECT_EQ(readFromURL(path), dictionary);
    // The writer does not create the missing parent folder; it reports the failure by throwing.
    EXPECT_THROW(writeToURL(dictionary, folder / "missing/settings.plist"), QMFileError);
}

TEST(PropertyLists, ReadsXmlAndBinaryAndRejectsOthers) {
    test::TemporaryDirectory folder;
    const std::string xml =
        writeFile(folder, "x.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>CFBundleIdentifier</key><string>com.example.tool</string>"
                  "<key>Version</key><integer>3</integer></dict></plist>");
    const QMPropertyListDictionary expected{{"CFBundleIdentifier", "com.example.tool"}, {"Version", 3}};
    EXPECT_EQ(readFromURL(xml), expected);

    // The same file in binary form.
    plist_t parsed = nullptr;
    std::ifstream in(xml);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    plist_from_xml(text.data(), static_cast<uint32_t>(text.size()), &parsed);
    // Takes ownership before the assertion below, which leaves the function when it fails.
    const UniqueHandle<void, plist_free> parsedOwner(parsed);
    ASSERT_NE(parsed, nullptr);
    char* binaryBytes = nullptr;
    uint32_t binaryLength = 0;
    plist_to_bin(parsed, &binaryBytes, &binaryLength);
    const UniqueHandle<char, plist_to_bin_free> binaryOwner(binaryBytes);
    // Binary data can contain NUL bytes, so the string is built from pointer and length.
    const std::string binary = writeFile(folder, "b.plist", std::string(binaryBytes, binaryLength));
    EXPECT_EQ(readFromURL(binary), expected);

    EXPECT_THROW(readFromURL(folder / "missing.plist"), QMFileError);
    const std::string pipe = folder / "pipe.plist";
    // A pipe that nobody writes to would block an ordinary open for reading.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    EXPECT_THROW(readFromURL(pipe), QMFileError);  // at once, without waiting for a writer
    EXPECT_THROW(readFromURL(writeFile(folder, "bad.plist", "not a property list")), QMFileError);
    // This is a well-formed property list, but its root is an array and the reader returns
    // dictionaries.
    EXPECT_THROW(readFromURL(writeFile(folder, "array.plist",
                                       "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>")),
                 QMFileError);
}

}  // namespace
}  // namespace qm
