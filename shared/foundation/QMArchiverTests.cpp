/*
 * Runs QMArchiver on a small folder in a temporary directory and reads the resulting ZIP file back
 * to compare names, contents and modes. The fixture builds the same source tree for each test:
 * plain, hidden and nested files, an empty folder and a link that leads outside. Failures are
 * checked from two sides, by the error thrown and by what is left in the destination.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/root/UniqueFd.h"
#include "platform/root/UniqueHandle.h"
#include "shared/foundation/QMArchiver.h"
#include "shared/foundation/QMFileError.h"
#include "shared/foundation/testing/ZipArchiveReader.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

using Entry = test::ArchiveEntry;

class ArchiverTest : public ::testing::Test {
  protected:
    // The tree gives six entries: a.log, .hidden, sub/, sub/b.db, sub/empty/ and link.
    void SetUp() override {
        fs::create_directories(source / "sub/empty");
        fs::create_directories(destination);
        std::ofstream(source / "a.log") << "first log line\n";
        std::ofstream(source / ".hidden") << "hidden";
        // The 100,003 bytes exceed the archiver's buffer of 65,536, so the file takes more than
        // one read. The zeros at the end would be lost if the data were handled as C text.
        std::ofstream(source / "sub/b.db", std::ios::binary)
            << std::string(100000, 'q') << std::string(3, '\0');
        ::chmod((source / "sub/b.db").c_str(), 0640);
        fs::create_symlink("/etc/passwd", source / "link");
    }

    // Must stay ahead of the two paths, whose initialisers call it.
    test::TemporaryDirectory folder;
    fs::path source = folder.path() / "Logs";
    fs::path destination = folder.path() / "out";
};

TEST_F(ArchiverTest, ArchivesTheWholeFolder) {
    QMArchiver::createArchive(source.string(), destination.string(), "Support");
    const auto entries = test::readZipArchive((destination / "Support.zip").string());
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries.at("a.log").contents, "first log line\n");
    EXPECT_EQ(entries.at(".hidden").contents, "hidden");
    // Compares the mode too, so the 0640 set in the fixture has to come through the entry's
    // attributes.
    EXPECT_EQ(entries.at("sub/b.db"),
              (Entry{std::string(100000, 'q') + std::string(3, '\0'), S_IFREG | 0640}));
    EXPECT_TRUE(entries.contains("sub/"));
    EXPECT_TRUE(entries.contains("sub/empty/"));
    // A link is kept as a link, never followed out of the folder.
    EXPECT_EQ(entries.at("link"), (Entry{"/etc/passwd", S_IFLNK | 0777}));
    // Only the archive is left in the destination.
    EXPECT_EQ(std::distance(fs::directory_iterator(destination), fs::directory_iterator()), 1);
}

TEST_F(ArchiverTest, ArchiveInsideTheSourceFolderDoesNotContainItself) {
    // Here the temporary archive already lies in the source when the folder is listed, so the walk
    // meets it and has to leave it out.
    QMArchiver::createArchive(source.string(), source.string(), "Self");
    const auto entries = test::readZipArchive((source / "Self.zip").string());
    EXPECT_EQ(entries.size(), 6u);
    EXPECT_FALSE(entries.contains("Self.zip"));
}

TEST_F(ArchiverTest, ExistingItemIsNeverReplaced) {
    std::ofstream(destination / "Support.zip") << "keep me";
    try {
        QMArchiver::createArchive(source.string(), destination.string(), "Support");
        FAIL() << "an existing item was replaced";
    } catch (const QMFileError& error) {
        EXPECT_EQ(error.code(), EEXIST);
    }
    std::ifstream kept(destination / "Support.zip");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
    // One item means that the refused archive's temporary file has gone as well.
    EXPECT_EQ(std::distance(fs::directory_iterator(destination), fs::directory_iterator()), 1);
}

TEST_F(ArchiverTest, SourceMustBeAnExistingFolder) {
    try {
        QMArchiver::createArchive((folder.path() / "missing").string(), destination.string(), "Support");
        FAIL();
    } catch (const QMFileError& error) {
        EXPECT_EQ(error.code(), ENOENT);
    }
    // A plain file stays where it is and nothing is written.
    const fs::path file = source / "a.log";
    // The folder check comes before the temporary file is made, which is why the destination is
    // still empty afterwards.
    try {
        QMArchiver::createArchive(file.string(), destination.string(), "Support");
        FAIL();
    } catch (const QMFileError& error) {
        EXPECT_EQ(error.code(), ENOTDIR);
        EXPECT_NE(std::string(error.what()).find("not a folder"), std::string::npos);
    }
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::is_empty(destination));
}

// Between open folders: the archive is its owner's alone once it has its
// name, and a failure leaves nothing in the destination.
TEST_F(ArchiverTest, AnArchiveBetweenOpenFoldersIsItsOwnersAloneAndAFailureLeavesNothing) {
    const UniqueFd from(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const UniqueFd into(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const UniqueFd notAFolder(::open((source / "a.log").c_str(), O_RDONLY | O_CLOEXEC));
    // Only root hands a file to someone else; anyone may hand it to himself.
    const QMArchiver::Owner owner =
        ::geteuid() == 0 ? QMArchiver::Owner{4242, 4343} : QMArchiver::Owner{::geteuid(), ::getegid()};

    QMArchiver::createArchiveAt(from.get(), into.get(), "Support", owner);

    struct stat info {};
    ASSERT_EQ(::lstat((destination / "Support.zip").c_str(), &info), 0);
    // Compares the whole mode, so a wrong file type or an extra permission bit fails as well.
    EXPECT_EQ(info.st_mode, S_IFREG | 0600u);
    EXPECT_EQ(info.st_uid, owner.uid);
    EXPECT_EQ(info.st_gid, owner.gid);
    EXPECT_EQ(test::readZipArchive((destination / "Support.zip").string()).at("a.log").contents,
              "first log line\n");
    // Clears the folder so that the emptiness check below speaks for the failed run alone.
    fs::remove(destination / "Support.zip");

    // createArchiveAt makes its temporary file before it reads the source, so this failure comes
    // with a file already in place and tests its removal.
    EXPECT_THROW(QMArchiver::createArchiveAt(notAFolder.get(), into.get(), "Support"), QMFileError);
    EXPECT_TRUE(fs::is_empty(destination));
}

TEST_F(ArchiverTest, MissingDestinationFails) {
    // The destination is opened, never created, so a missing folder is an error.
    EXPECT_THROW(QMArchiver::createArchive(source.string(), (folder.path() / "nowhere").string(), "Support"),
                 QMFileError);
}

}  // namespace
}  // namespace qm
