/*
 * Checks copyCheckedSize on real files whose length changes between the size check and the copy.
 * For each row of a table the test writes a 64 MiB source, confirms its size with fstat, alters it
 * through the writing descriptor, then compares both the returned count and the length of the copy
 * with the expected number. The change has to stay between the fstat and the copy, or the row
 * would no longer describe a file that changed after its check.
 */
#include "shared/foundation/QMFileCopy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/root/UniqueFd.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

// A dense file of 64 MiB, checked, then made 1 GiB before the copy: the
// whole gigabyte was copied before the size was found wrong. The copy reads
// the size it checked and one byte more, whatever the file became.
TEST(QMFileCopy, AFileThatChangedSizeAfterItsCheckIsFoundWithoutCopyingMoreThanTheCheckedSize) {
    constexpr std::uint64_t kChecked = std::uint64_t{64} << 20;
    const std::string dense(kChecked, 'd');
    const struct Case {
        const char* name;
        std::function<void(int file)> change;
        // Expected both as the return value and as the copy's length: 67,108,864 when unchanged,
        // 67,108,865 after either growth, 33,554,432 when cut in half.
        std::uint64_t copied;
    } cases[] = {
        {"kept its size", [](int) {}, kChecked},
        {"extended to 1 GiB", [](int file) { ASSERT_EQ(::ftruncate(file, off_t{1} << 30), 0); },
         kChecked + 1},
        {"one byte more", [](int file) { ASSERT_EQ(::pwrite(file, "x", 1, kChecked), 1); }, kChecked + 1},
        {"cut short", [](int file) { ASSERT_EQ(::ftruncate(file, kChecked / 2), 0); }, kChecked / 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TemporaryDirectory folder;
        const std::string sourcePath = (folder.path() / "source").string();
        const UniqueFd writer(::open(sourcePath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(writer);
        ASSERT_EQ(::pwrite(writer.get(), dense.data(), dense.size(), 0), static_cast<ssize_t>(dense.size()));
        // A separate open has an offset of its own, starting at 0, so the copy begins at the first
        // byte.
        const UniqueFd source(::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat checked {};
        ASSERT_EQ(::fstat(source.get(), &checked), 0);
        ASSERT_EQ(static_cast<std::uint64_t>(checked.st_size), kChecked);
        c.change(writer.get());
        const std::string copyPath = (folder.path() / "copy").string();
        const UniqueFd copy(::open(copyPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(copy);

        EXPECT_EQ(copyCheckedSize(source.get(), copy.get(), kChecked), c.copied);

        struct stat written {};
        ASSERT_EQ(::fstat(copy.get(), &written), 0);
        EXPECT_EQ(static_cast<std::uint64_t>(written.st_size), c.copied);
    }
}

}  // namespace
}  // namespace qm
