#include "platform/defaults/UserDefaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/defaults/QMPropertyListFile.h"
#include "tests/support/FileText.h"
#include "tests/support/QMPropertyListFixtures.h"
#include "tests/support/RecordingSystemLog.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

class UserDefaultsTest : public ::testing::Test {
  protected:
    test::TemporarySystemRoot root;
    UserDefaults defaults{"com.example.domain"};
};

TEST_F(UserDefaultsTest, AnAbsentKeyIsAbsentWhateverTypeIsAsked) {
    EXPECT_EQ(defaults.boolForKey("Missing"), std::nullopt);
    EXPECT_EQ(defaults.integerForKey("Missing"), std::nullopt);
    EXPECT_EQ(defaults.stringForKey("Missing"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(defaults.filePath()));  // reading writes nothing
}

TEST_F(UserDefaultsTest, ValuesSurviveIntoAnotherInstanceOfTheDomain) {
    ASSERT_TRUE(defaults.setBool("Flag", false));
    ASSERT_TRUE(defaults.setInteger("Zero", 0));
    ASSERT_TRUE(defaults.setInteger("Negative", -1));
    ASSERT_TRUE(defaults.setInteger("Large", INT64_MAX));
    ASSERT_TRUE(defaults.setString("Text", "https://dev.example.com/api/"));
    ASSERT_TRUE(defaults.setString("Empty", ""));

    UserDefaults later("com.example.domain");
    EXPECT_EQ(later.boolForKey("Flag"), false);
    EXPECT_EQ(later.integerForKey("Zero"), 0);
    EXPECT_EQ(later.integerForKey("Negative"), -1);
    EXPECT_EQ(later.integerForKey("Large"), INT64_MAX);
    EXPECT_EQ(later.stringForKey("Text"), "https://dev.example.com/api/");
    EXPECT_EQ(later.stringForKey("Empty"), "");
}

TEST_F(UserDefaultsTest, AValueOfAnotherTypeReadsAsAbsent) {
    ASSERT_TRUE(defaults.setString("Version", "3"));
    ASSERT_TRUE(defaults.setInteger("Flag", 1));
    EXPECT_EQ(defaults.integerForKey("Version"), std::nullopt);
    EXPECT_EQ(defaults.boolForKey("Flag"), std::nullopt);
}

TEST_F(UserDefaultsTest, RemovingAKeyLeavesTheOthers) {
    ASSERT_TRUE(defaults.setInteger("A", 1));
    ASSERT_TRUE(defaults.setInteger("B", 2));
    EXPECT_TRUE(defaults.removeObject("A"));
    EXPECT_TRUE(defaults.removeObject("NeverSet"));
    EXPECT_EQ(defaults.integerForKey("A"), std::nullopt);
    EXPECT_EQ(defaults.integerForKey("B"), 2);
}

TEST_F(UserDefaultsTest, TheFileLivesUnderTheSystemRootAndOnlyItsOwnerReadsIt) {
    ASSERT_TRUE(defaults.setString("Key", "value"));
    EXPECT_EQ(defaults.filePath(), (root.path() / "Library/Preferences/com.example.domain.plist").string());
    struct stat status {};
    ASSERT_EQ(::stat(defaults.filePath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // Nothing is left behind by the replacement.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.path() / "Library/Preferences"),
                            std::filesystem::directory_iterator()),
              1);
}

// A domain of root's settings (a registration, its verified key, the
// policies' versions) that the reader cannot take.
std::string unreadableDomainText(const std::string& padding = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>GroupKey</key><string>k-123</string><key>GroupKeyVerified</key><true/>"
           "<key>PolicyVersion</key><integer>42</integer><key>Padding</key><string>" +
           padding + "</string></dict></plist>\n";
}

std::string inUTF16(const std::string& ascii) {
    std::string bytes = "\xFF\xFE";
    for (const char c : ascii) bytes += {c, '\0'};
    return bytes;
}

// Writing one key over a domain that is there but cannot be read would lose
// every other key it holds: the change is refused and the file kept.
TEST_F(UserDefaultsTest, AChangeToADomainThatCannotBeReadIsRefusedAndKeepsEveryKey) {
    std::string utf16 = unreadableDomainText();
    utf16.replace(utf16.find("UTF-8"), 5, "UTF-16");
    const std::string whole = unreadableDomainText();
    const struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"damaged", whole.substr(0, whole.size() / 2)},
        {"over 4 MiB", unreadableDomainText(std::string((std::size_t{4} << 20) + 1, 'x'))},
        {"in UTF-16", inUTF16(utf16)},
        {"not a dictionary", "<plist version=\"1.0\"><array><string>k-123</string></array></plist>"},
    };
    std::filesystem::create_directories(root.path() / "Library/Preferences");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const test::RecordingSystemLog log;
        UserDefaults domain("com.example.domain");  // writing to the log in force
        std::ofstream(domain.filePath(), std::ios::binary | std::ios::trunc) << c.bytes;
        ASSERT_EQ(domain.stringForKey("GroupKey"), std::nullopt) << "the reader takes it";

        EXPECT_FALSE(domain.setString("GroupKey", "k-456"));
        EXPECT_FALSE(domain.removeObject("PolicyVersion"));
        EXPECT_TRUE(test::fileText(domain.filePath()) == c.bytes) << "the file is kept as it was";
        ASSERT_EQ(log.lines().size(), 2u);
        EXPECT_EQ(log.lines()[0],
                  "User defaults com.example.domain: the file cannot be read; the change of the key "
                  "\"GroupKey\" is refused and the file is kept as it is");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.path() / "Library/Preferences"),
                                std::filesystem::directory_iterator()),
                  1)
            << "no file is left beside it";
    }
    // Once the file reads again, every key is there and the change goes in.
    std::ofstream(defaults.filePath(), std::ios::binary | std::ios::trunc) << whole;
    ASSERT_TRUE(defaults.setString("GroupKey", "k-456"));
    EXPECT_EQ(defaults.stringForKey("GroupKey"), "k-456");
    EXPECT_EQ(defaults.boolForKey("GroupKeyVerified"), true);
    EXPECT_EQ(defaults.integerForKey("PolicyVersion"), 42);
}

// A link at the domain's name holds none of the domain's settings: it is
// never followed, not to read and not to write, and a change replaces it by
// the domain's own file, leaving the file it names as it was.
TEST_F(UserDefaultsTest, ALinkInTheFilesPlaceIsNotFollowed) {
    std::filesystem::create_directories(root.path() / "Library/Preferences");
    UserDefaults elsewhere("com.example.elsewhere");
    ASSERT_TRUE(elsewhere.setString("Key", "secret"));
    std::filesystem::create_symlink(elsewhere.filePath(), defaults.filePath());
    EXPECT_EQ(defaults.stringForKey("Key"), std::nullopt);
    EXPECT_TRUE(defaults.setString("Key", "written"));
    EXPECT_FALSE(std::filesystem::is_symlink(defaults.filePath()));
    EXPECT_EQ(defaults.stringForKey("Key"), "written");
    EXPECT_EQ(elsewhere.stringForKey("Key"), "secret");
}

TEST_F(UserDefaultsTest, TextsWithANulAreRefused) {
    using namespace std::string_view_literals;
    EXPECT_FALSE(defaults.setString("Key", "a\0b"sv));
    EXPECT_FALSE(defaults.setInteger("K\0ey"sv, 1));
    EXPECT_EQ(defaults.stringForKey("Key"), std::nullopt);
}

// A domain is a file its user may write: one of keys the property-list
// library files in one bucket of its fixed table cost it time in the square
// of their number on every read and write. Read and rewritten by the
// domain's own reader, every key survives a write (3 MiB, so that the
// indented list a write leaves still fits under the domain's cap).
TEST_F(UserDefaultsTest, ADomainOfKeysOfOneBucketIsReadAndRewrittenWhole) {
    std::filesystem::create_directories(std::filesystem::path(defaults.filePath()).parent_path());
    std::vector<std::string> keys;
    test::plistfixture::OneBucketKeys keyOf;
    const std::string list = test::plistfixture::xmlInfoPlistOfKeys("Tool", 3 << 20, [&](std::size_t i) {
        keys.push_back(keyOf(i));
        return keys.back();
    });
    keys.pop_back();  // the one made that did not fit
    std::ofstream(defaults.filePath(), std::ios::binary | std::ios::trunc) << list;
    EXPECT_EQ(defaults.stringForKey("CFBundleExecutable"), "Tool");
    ASSERT_TRUE(defaults.setInteger(keys[keys.size() / 2], -7));
    ASSERT_TRUE(defaults.setBool("Added", true));

    const UserDefaults again("com.example.domain");
    EXPECT_EQ(again.integerForKey(keys[keys.size() / 2]), -7);
    EXPECT_EQ(again.boolForKey("Added"), true);
    EXPECT_EQ(again.stringForKey("CFBundleExecutable"), "Tool");
    EXPECT_EQ(again.boolForKey(keys.front()), true);
    EXPECT_EQ(again.boolForKey(keys.back()), true);
    // Every other key, from one read of the written file by the reader the
    // domain reads it with: a read of the whole domain for each of a sample
    // of keys took minutes of a loaded machine, near the test's time limit.
    const auto written = propertylist::readListFile(defaults.filePath(), 4 << 20);
    ASSERT_EQ(written.status, propertylist::FileReadStatus::read);
    ASSERT_TRUE(written.list && written.list->isDictionary());
    std::size_t lost = 0;
    std::string firstLost;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i == keys.size() / 2) continue;
        const auto* value = written.list->find(keys[i]);
        if (value && value->kind == propertylist::Node::Kind::boolean && value->boolean) continue;
        if (lost++ == 0) firstLost = keys[i];
    }
    EXPECT_EQ(lost, 0u) << "first lost: " << firstLost;
}

// A binary list naming "K" twice, first as 1, then as 2, and "Name" as "x".
std::string binaryDomainNamingAKeyTwice() {
    const unsigned char objects[] = {
        0xD3, 1,   1,    4, 2,    3, 5,  // a dictionary: keys K, K, Name; values 1, 2, "x"
        0x51, 'K', 0x10, 1, 0x10, 2, 0x54, 'N', 'a', 'm', 'e', 0x51, 'x',
    };
    const unsigned char offsets[] = {8, 15, 17, 19, 21, 26};
    const unsigned char trailer[32] = {0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 6,
                                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 28};
    std::string bytes = "bplist00";
    bytes.append(reinterpret_cast<const char*>(objects), sizeof objects);
    bytes.append(reinterpret_cast<const char*>(offsets), sizeof offsets);
    bytes.append(reinterpret_cast<const char*>(trailer), sizeof trailer);
    return bytes;
}

// The file's first value is the one read; a write of any key must not make
// the second one count instead (the XML it leaves would read as the last).
TEST_F(UserDefaultsTest, ABinaryDomainNamingAKeyTwiceKeepsItsFirstValueAfterAWrite) {
    struct Case {
        const char* what;
        std::function<bool(UserDefaults&)> write;
        std::optional<int64_t> expected;
    };
    const std::vector<Case> cases{
        {"another key written", [](UserDefaults& d) { return d.setString("Other", "y"); }, 1},
        {"the key written", [](UserDefaults& d) { return d.setInteger("K", 3); }, 3},
        {"the key removed", [](UserDefaults& d) { return d.removeObject("K"); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const test::RecordingSystemLog log;
        UserDefaults domain("com.example.repeated");
        std::filesystem::create_directories(std::filesystem::path(domain.filePath()).parent_path());
        std::ofstream(domain.filePath(), std::ios::binary | std::ios::trunc) << binaryDomainNamingAKeyTwice();
        ASSERT_EQ(domain.integerForKey("K"), 1);
        EXPECT_TRUE(log.lines().empty()) << "a read says nothing";

        ASSERT_TRUE(c.write(domain));
        EXPECT_EQ(domain.integerForKey("K"), c.expected);
        EXPECT_EQ(domain.stringForKey("Name"), "x");
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"User defaults com.example.repeated: the key \"K\" is "
                                           "named more than once; its first value is kept"});
        ASSERT_TRUE(domain.setString("Later", "z"));
        EXPECT_EQ(domain.integerForKey("K"), c.expected);
        EXPECT_EQ(log.lines().size(), 1u) << "the file names it once since";
    }
}

TEST(UserDefaultsDomainTest, ADomainThatIsNotAFileNameIsRefused) {
    for (const std::string& domain :
         std::vector<std::string>{"", ".", "..", "../escape", "a/b", std::string("a\0b", 3)})
        EXPECT_THROW(UserDefaults{domain}, std::invalid_argument) << domain;
}

// A write whose list would exceed what a read takes would leave a domain
// that reads as empty, losing every value: the change is refused instead and
// the domain keeps what it held.
TEST_F(UserDefaultsTest, AChangeThatWouldOutgrowTheReadLimitIsRefusedAndLosesNothing) {
    ASSERT_TRUE(defaults.setString("Kept", "value"));
    const std::string large(std::size_t{3} << 20, 'x');
    ASSERT_TRUE(defaults.setString("Large", large));
    // Each '<' is written as four bytes.
    EXPECT_FALSE(defaults.setString("Escaped", std::string(std::size_t{1} << 20, '<')));
    EXPECT_EQ(defaults.stringForKey("Kept"), "value");
    EXPECT_TRUE(defaults.stringForKey("Large") == large);
    EXPECT_EQ(defaults.stringForKey("Escaped"), std::nullopt);
}

}  // namespace
}  // namespace qm
