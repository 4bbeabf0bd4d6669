/*
 * Checks the password file parser by writing one text after another as etc/passwd under a
 * temporary system root and comparing the whole list it returns. The cases share that root, so
 * each one must replace or remove the file the case before it left.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "log-collector/CollectorAccounts.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::logcollector {
namespace {

// Accounts compare whole, identity included: an account whose comparison the
// compiler had to drop (its identity could not be compared) fails to build here.
TEST(CollectorAccounts, EachNamedAccountOnceInFileOrderWithItsIdentityAndHome) {
    const test::TemporarySystemRoot root;
    std::filesystem::create_directories(root.path() / "etc");
    // The malformed lines each fail for one reason: an empty name, four fields, an id in letters,
    // a negative id.
    const struct Case {
        const char* name;
        std::string file;
        std::vector<CollectorAccount> accounts;
    } cases[] = {
        {"service and user accounts in file order",
         "root:x:0:0:root:/root:/bin/bash\n_www:*:70:70:World Wide Web "
         "Server:/Library/WebServer:/usr/bin/false\n"
         "alice:x:501:20:Alice:/Users/alice:/bin/zsh\n",
         {{"root", {0, 0}, "/root"},
          {"_www", {70, 70}, "/Library/WebServer"},
          {"alice", {501, 20}, "/Users/alice"}}},
        {"a name that comes again keeps its first entry",
         "alice:x:501:20::/Users/alice:/bin/zsh\nalice:x:0:0::/var/root:/bin/sh\n",
         {{"alice", {501, 20}, "/Users/alice"}}},
        {"comments, blank and malformed lines are passed over",
         "# accounts\n\n:x:5:5::/nowhere:/bin/sh\nshort:x:6:6\nbad:x:seven:7::/x:/bin/sh\n"
         "neg:x:-1:7::/x:/bin/sh\nbob:x:502:20::/Users/bob:/bin/zsh\n",
         {{"bob", {502, 20}, "/Users/bob"}}},
        {"no file", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empty text stands for an absent file. Otherwise the temporary stream truncates the old
        // text and closes within its own statement, so all bytes are written before the parser
        // reads.
        if (c.file.empty())
            std::filesystem::remove(root.path() / "etc/passwd");
        else
            std::ofstream(root.path() / "etc/passwd") << c.file;
        EXPECT_EQ(passwordFileAccounts(), c.accounts);
    }
}

}  // namespace
}  // namespace qm::logcollector
