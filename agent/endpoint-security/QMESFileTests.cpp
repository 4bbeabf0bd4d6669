#include "agent/endpoint-security/QMESFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "platform/endpoint-security/QMESMessageBuilder.h"
#include "platform/root/UniqueFd.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

struct stat statusOfPath(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status;
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

TEST(ESFileRecord, EachFieldChangedAloneIsAnotherFile) {
    test::TemporaryDirectory folder;
    const std::string path = folder / "tool";
    writeFile(path, "program");
    const struct stat opened = statusOfPath(path);
    const es_stat_t named = es::statusOf(opened);
    ASSERT_TRUE(QMESFile::isNamedFile(named, opened));

    struct Case {
        const char* field;
        std::function<void(es_stat_t&)> change;
    };
    const Case cases[] = {
        {"device", [](es_stat_t& s) { s.st_dev += 1; }},
        {"inode", [](es_stat_t& s) { s.st_ino += 1; }},
        {"size", [](es_stat_t& s) { s.st_size += 1; }},
        {"modification seconds", [](es_stat_t& s) { s.st_mtimespec.tv_sec += 1; }},
        {"modification nanoseconds", [](es_stat_t& s) { s.st_mtimespec.tv_nsec ^= 1; }},
        {"status change seconds", [](es_stat_t& s) { s.st_ctimespec.tv_sec += 1; }},
        {"status change nanoseconds", [](es_stat_t& s) { s.st_ctimespec.tv_nsec ^= 1; }},
    };
    for (const Case& c : cases) {
        es_stat_t changed = named;
        c.change(changed);
        EXPECT_FALSE(QMESFile::isNamedFile(changed, opened)) << c.field;
    }

    // A new mode or owner on the same inode is seen through its status-change
    // time, which the file system's coarse clock moves within milliseconds:
    // the mode is set again until it has.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    mode_t mode = 0600;
    while (QMESFile::isNamedFile(named, statusOfPath(path)) && std::chrono::steady_clock::now() < bound)
        ASSERT_EQ(::chmod(path.c_str(), mode ^= 0100), 0);
    EXPECT_FALSE(QMESFile::isNamedFile(named, statusOfPath(path)));
}

// What the sender records is the file at the path when the message is
// built: a file exchanged in afterwards is told apart from it, and the
// record of a message built after the exchange names the new one.
TEST(ESFileRecord, MessageRecordsTheFileItsPathNamedWhenItWasBuilt) {
    test::TemporaryDirectory folder;
    const std::string path = folder / "tool";
    const std::string other = folder / "other";
    writeFile(path, "permitted");
    writeFile(other, "denied!!!");

    es::MessageBuilder::Storage before;
    const es_file_t* named = before.addFile(es::file(path, 9));
    ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
    es::MessageBuilder::Storage after;
    const es_file_t* renamedOver = after.addFile(es::file(path, 9));

    const UniqueFd descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(descriptor);
    struct stat opened {};
    ASSERT_EQ(::fstat(descriptor.get(), &opened), 0);
    EXPECT_FALSE(QMESFile::isNamedFile(named->stat, opened));
    EXPECT_TRUE(QMESFile::isNamedFile(renamedOver->stat, opened));
    EXPECT_EQ(QMESFile(renamedOver).status(), &renamedOver->stat);
    EXPECT_EQ(QMESFile(path, false, S_IFREG, 9).status(), nullptr);
}

}  // namespace
}  // namespace qm
