/*
 * Checks folder listing against a real temporary folder of four files and a subdirectory, listed
 * repeatedly through one descriptor.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/root/UniqueFd.h"
#include "shared/foundation/QMFileError.h"
#include "shared/foundation/QMFolderEntries.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

TEST(QMFolderEntries, NamesInOrderNoMoreThanAskedAndTheCallersDescriptorListsAgain) {
    const test::TemporaryDirectory folder;
    for (const char* name : {"b.log", ".hidden", "a", "c"}) std::ofstream(folder.path() / name) << name;
    std::filesystem::create_directory(folder.path() / "sub");
    const UniqueFd open(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(open);
    // Byte order puts the dot before the letters, so the hidden file comes first.
    const std::vector<std::string> all = {".hidden", "a", "b.log", "c", "sub"};

    EXPECT_EQ(folderEntryNames(open.get()), all);
    // A second listing through the same descriptor starts again from the beginning.
    EXPECT_EQ(folderEntryNames(open.get()), all);
    // Only the count is checked, since the file system decides which two names are read.
    EXPECT_EQ(folderEntryNames(open.get(), 2).size(), 2u);
    EXPECT_EQ(folderEntryNames(open.get(), 0), std::vector<std::string>{});

    // A regular file opens, but listing it as a folder fails.
    const UniqueFd file(::open((folder.path() / "a").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_THROW(folderEntryNames(file.get()), QMFileError);
}

}  // namespace
}  // namespace qm
