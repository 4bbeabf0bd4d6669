#include "shared/foundation/QMPasswordDatabase.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/root/SystemPath.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// A system root that carries its own password file stands for a computer of
// its own: the programs run under it name its users, not the machine's, as
// the account directory does. An id the file does not hold has no entry.
TEST(PasswordDatabaseOfARootWithItsOwnAccounts, NamesTheRootsUsersByTheirIds) {
    test::TemporarySystemRoot root;
    fs::create_directories(systemPath("/etc"));
    std::ofstream(systemPath("/etc/passwd")) << "root:x:0:0:root:/root:/bin/sh\n"
                                                "# a comment\n"
                                                "\n"
                                                "broken line\n"
                                                "alex:x:4242:4242:alex:/home/alex:/bin/sh\n"
                                                "nameless::4243:4243::/home/x:/bin/sh\n"
                                                ":x:4244:4244::/home/y:/bin/sh\n"
                                                "odd:x:notanumber:1::/home/odd:/bin/sh\n";
    const auto database = systemPasswordDatabase();
    const struct {
        std::uint32_t uid;
        std::optional<QMPasswordEntry> entry;
    } cases[] = {
        {4242, QMPasswordEntry{4242, "alex", "/home/alex"}},
        {0, QMPasswordEntry{0, "root", "/root"}},
        {4243, QMPasswordEntry{4243, "nameless", "/home/x"}},
        {4244, std::nullopt},
        {4711, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(database->entryForUid(c.uid), c.entry) << c.uid;
    EXPECT_EQ(database->allEntries(),
              (std::vector<QMPasswordEntry>{
                  {0, "root", "/root"}, {4242, "alex", "/home/alex"}, {4243, "nameless", "/home/x"}}));
}

}  // namespace
}  // namespace qm
