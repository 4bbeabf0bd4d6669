/*
 * Exercises the file-backed keychain through its public calls and checks the returned status
 * codes, the order of matches and what ends up on disk. The fixture gives each of its tests a
 * temporary system root and a keychain opened on the default folder inside it, so no test sees
 * another's items. The last two tests cover the scripted front and the swapping of the
 * process-wide default, and build their own keychains.
 */
#include "platform/security/keychain/Keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string_view>

#include "platform/security/keychain/testing/ScriptedKeychain.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

// The length comes from the view, so no terminating NUL is stored: "x" becomes one byte.
std::vector<uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// lstat looks at the entry itself, so a symbolic link would not pass for its target. The mask
// drops the file type and keeps the permission and special bits: 0100600 becomes 0600. If lstat
// fails the test is marked failed and the zeroed status yields 0.
mode_t permissions(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

class FileKeychainTest : public ::testing::Test {
  protected:
    // Folds every status but success into nullopt, so tests that care why a lookup failed call
    // copyMatching themselves. Data is dereferenced unchecked, which relies on returnData being
    // true here.
    std::optional<std::string> value(const SecItemQuery& query) {
        std::vector<SecItemResult> results;
        if (keychain.copyMatching(query, SecMatchLimit::one, true, results) != errSecSuccess)
            return std::nullopt;
        return std::string(results.at(0).data->begin(), results.at(0).data->end());
    }

    // Must stay declared before the keychain: members are built in order, and
    // defaultKeychainFolder() has to run with the temporary root already in place.
    test::TemporarySystemRoot root;
    FileKeychain keychain{defaultKeychainFolder()};
};

TEST_F(FileKeychainTest, AddFindUpdateAndDeleteFollowTheStatusCodes) {
    const SecItemQuery item{"com.example.service", "root", std::nullopt};
    EXPECT_EQ(value(item), std::nullopt);
    // Update and delete report a missing item; update does not create one.
    EXPECT_EQ(keychain.update(item, bytes("x")), errSecItemNotFound);
    EXPECT_EQ(keychain.deleteItems(item), errSecItemNotFound);

    EXPECT_EQ(keychain.add(item, bytes("first")), errSecSuccess);
    // A second add is refused and must leave the stored value alone, which the next lookup
    // confirms.
    EXPECT_EQ(keychain.add(item, bytes("again")), errSecDuplicateItem);
    EXPECT_EQ(value(item), "first");
    EXPECT_EQ(keychain.update(item, bytes("second")), errSecSuccess);
    EXPECT_EQ(value(item), "second");

    EXPECT_EQ(keychain.deleteItems(item), errSecSuccess);
    EXPECT_EQ(value(item), std::nullopt);
}

TEST_F(FileKeychainTest, AQueryMatchesTheAccountExactlyAndListsItemsInTheOrderAdded) {
    ASSERT_EQ(keychain.add({"service", "Quillmark", std::nullopt}, bytes("a")), errSecSuccess);
    ASSERT_EQ(keychain.add({"service", "quillmark", std::nullopt}, bytes("b")), errSecSuccess);
    ASSERT_EQ(keychain.add({"other", "Quillmark", std::nullopt}, bytes("c")), errSecSuccess);

    // Accounts differing only in case are separate items, and a third spelling matches neither.
    EXPECT_EQ(value({"service", "quillmark", std::nullopt}), "b");
    EXPECT_EQ(value({"service", "QUILLMARK", std::nullopt}), std::nullopt);

    std::vector<SecItemResult> all;
    ASSERT_EQ(keychain.copyMatching({"service", std::nullopt, std::nullopt}, SecMatchLimit::all, false, all),
              errSecSuccess);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].account, "Quillmark");
    EXPECT_EQ(all[1].account, "quillmark");
    EXPECT_EQ(all[0].data, std::nullopt);  // values only when asked for

    // A delete without an account takes every item of the service.
    EXPECT_EQ(keychain.deleteItems({"service", std::nullopt, std::nullopt}), errSecSuccess);
    EXPECT_EQ(value({"other", "Quillmark", std::nullopt}), "c");
}

TEST_F(FileKeychainTest, TheStoreIsReadableByItsOwnerOnly) {
    const std::filesystem::path folder = defaultKeychainFolder();
    std::filesystem::create_directories(folder);
    // The folder is made beforehand with wider permissions, set explicitly so the umask has no
    // say, to show that add narrows an existing folder to 0700.
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    ASSERT_EQ(keychain.add({"service", "root", std::nullopt}, bytes("secret")), errSecSuccess);

    EXPECT_EQ(folder, root.path() / "Library/Keychains/GenericPasswords");
    EXPECT_EQ(permissions(folder), 0700u);
    EXPECT_EQ(permissions(folder / "items.plist"), 0600u);
    // One entry means the store file is alone, with no temporary file left beside it.
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}

TEST_F(FileKeychainTest, AStoreThatCannotBeReadIsADecodeErrorAndIsNotOverwritten) {
    const std::filesystem::path store = std::filesystem::path(defaultKeychainFolder()) / "items.plist";
    ASSERT_EQ(keychain.add({"service", "root", std::nullopt}, bytes("secret")), errSecSuccess);
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and
    // closed before the keychain reads it.
    std::ofstream(store, std::ios::trunc) << "damaged";

    std::vector<SecItemResult> results;
    EXPECT_EQ(keychain.copyMatching({"service", "root", std::nullopt}, SecMatchLimit::one, true, results),
              errSecDecode);
    // Adding an unrelated item must fail too, since writing a new list would lose whatever the
    // damaged one held.
    EXPECT_EQ(keychain.add({"service", "other", std::nullopt}, bytes("x")), errSecDecode);
    std::ifstream in(store);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "damaged");
}

TEST_F(FileKeychainTest, TextsWithANulAreAParameterError) {
    // The explicit length of 8 keeps the NUL and what follows; without it the string would end at
    // "ser".
    const SecItemQuery item{std::string("ser\0vice", 8), "root", std::nullopt};
    std::vector<SecItemResult> results;
    EXPECT_EQ(keychain.add(item, bytes("x")), errSecParam);
    EXPECT_EQ(keychain.copyMatching(item, SecMatchLimit::one, true, results), errSecParam);
}

TEST(ScriptedKeychainTest, AScriptedStatusAnswersOnceWithoutReachingTheKeychainBehind) {
    test::TemporarySystemRoot root;
    auto behind = std::make_shared<FileKeychain>(defaultKeychainFolder());
    test::ScriptedKeychain keychain(behind);
    using Operation = test::ScriptedKeychain::Operation;
    keychain.failNext(Operation::add, errSecIO);

    const SecItemQuery item{"service", "root", std::nullopt};
    EXPECT_EQ(keychain.add(item, bytes("x")), errSecIO);
    // Success here also proves that the first add never reached the file keychain, which would
    // otherwise answer errSecDuplicateItem.
    EXPECT_EQ(keychain.add(item, bytes("x")), errSecSuccess);
    const std::vector<test::ScriptedKeychain::Call> expected{
        {Operation::add, "service", "root", errSecIO}, {Operation::add, "service", "root", errSecSuccess}};
    EXPECT_EQ(keychain.calls(), expected);
}

TEST(DefaultKeychainTest, AScopedKeychainStandsInAndIsPutBack) {
    const auto before = defaultKeychain();
    // The folder is never used: the test compares only which object the default points to.
    auto replacement = std::make_shared<FileKeychain>("/nonexistent");
    {
        ScopedKeychain scoped(replacement);
        EXPECT_EQ(defaultKeychain(), replacement);
    }
    EXPECT_EQ(defaultKeychain(), before);
}

}  // namespace
}  // namespace qm
