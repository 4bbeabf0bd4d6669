#include "platform/defaults/UserDefaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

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

TEST_F(UserDefaultsTest, AFileThatIsNotAPropertyListReadsAsEmptyAndIsReplacedOnWrite) {
    std::filesystem::create_directories(root.path() / "Library/Preferences");
    std::ofstream(defaults.filePath()) << "not a property list";
    EXPECT_EQ(defaults.stringForKey("Key"), std::nullopt);
    ASSERT_TRUE(defaults.setString("Key", "value"));
    EXPECT_EQ(defaults.stringForKey("Key"), "value");
}

TEST_F(UserDefaultsTest, ALinkInTheFilesPlaceIsNotFollowed) {
    std::filesystem::create_directories(root.path() / "Library/Preferences");
    UserDefaults elsewhere("com.example.elsewhere");
    ASSERT_TRUE(elsewhere.setString("Key", "secret"));
    std::filesystem::create_symlink(elsewhere.filePath(), defaults.filePath());
    EXPECT_EQ(defaults.stringForKey("Key"), std::nullopt);
}

TEST_F(UserDefaultsTest, TextsWithANulAreRefused) {
    using namespace std::string_view_literals;
    EXPECT_FALSE(defaults.setString("Key", "a\0b"sv));
    EXPECT_FALSE(defaults.setInteger("K\0ey"sv, 1));
    EXPECT_EQ(defaults.stringForKey("Key"), std::nullopt);
}

TEST(UserDefaultsDomainTest, ADomainThatIsNotAFileNameIsRefused) {
    for (const std::string& domain :
         std::vector<std::string>{"", ".", "..", "../escape", "a/b", std::string("a\0b", 3)})
        EXPECT_THROW(UserDefaults{domain}, std::invalid_argument) << domain;
}

}  // namespace
}  // namespace qm
