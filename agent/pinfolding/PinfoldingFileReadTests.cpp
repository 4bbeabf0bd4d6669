/*
 * Checks pinfoldingReadFile against real files, folders and a pipe in a temporary folder. The
 * tests hand it an MD5 reader that wraps pinfoldingMD5OfDescriptor, which lets them count the
 * reads or disturb the file between its opening and its hashing. What comes back is then held to
 * the expected outcome, digest and descriptor. The message's record is left out in the first two
 * tests, where the declared size alone holds the read, and given in the last.
 */
#include "agent/pinfolding/PinfoldingFileRead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/application-control/CertificateAndHashCache.h"
#include "platform/dispatch/Clock.h"
#include "platform/endpoint-security/QMESMessageBuilder.h"
#include "shared/files/HashUtils.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

using Outcome = PinfoldingFileRead::Outcome;

// Members are built in the order declared and destroyed in reverse, so the hash cache lives wholly
// within the life of the temporary root and folder.
class PinfoldingFileReadTest : public ::testing::Test {
  protected:
    std::string write(const std::string& name, const std::string& content) {
        const std::string path = folder / name;
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // content is in the file before a caller takes its status or opens it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        return path;
    }
    // The record a message sent now would carry of the file at `path`.
    static es_stat_t recordOf(const std::string& path) {
        struct stat status {};
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value;
        // after a failure the zeroed status is still converted.
        EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
        return es::statusOf(status);
    }

    test::TemporarySystemRoot root;
    test::TemporaryDirectory folder;
    CertificateAndHashCache hashes{std::make_shared<ManualClock>()};
};

// Only a regular file of the size its message names is read, and only
// through the descriptor that was looked at; anything else gives no MD5 and
// says why.
TEST_F(PinfoldingFileReadTest, OnlyTheRegularFileOfTheNamedSizeIsReadAndThroughItsOwnDescriptor) {
    const std::string small = write("small", std::string(64, 's'));
    const std::string sparse = write("sparse", "");
    // Grown by its size alone, with no content written: 200 << 30 is 214,748,364,800 bytes. The
    // shift needs the wide type, since the result does not fit in 32 bits.
    std::filesystem::resize_file(sparse, uintmax_t{200} << 30);
    const std::string fifo = folder / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(folder / "folder");
    // With no record given, a declared 65 against the 64 bytes opened is `changed`. A declared 0
    // skips that comparison, so the sparse file goes on to the decision's bound, exceeds it and
    // keeps the default outcome, `unreadable`.
    const struct {
        const char* name;
        std::string path;
        int64_t declaredSize;
        Outcome outcome;
    } cases[] = {
        {"the file as named", small, 64, Outcome::read},
        {"a record naming no size", small, 0, Outcome::read},
        {"a record naming no size, beyond the decision's bound", sparse, 0, Outcome::unreadable},
        {"another size than named", small, 65, Outcome::changed},
        {"declared small, hundreds of gigabytes when opened", sparse, 100'000, Outcome::changed},
        {"missing", folder / "missing", 64, Outcome::unreadable},
        {"a folder", folder / "folder", 64, Outcome::unreadable},
        {"a pipe, which never holds the open", fifo, 64, Outcome::unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one hash cache, yet `small` costs a read each time it is read:
        // pinfoldingReadFile looks for a recorded MD5 but records none itself.
        int reads = 0;
        std::string readPath;
        QMESOpenedFile file;
        const PinfoldingFileRead read =
            pinfoldingReadFile(file, hashes, c.path, nullptr, c.declaredSize,
                               [&](const std::string& path, int descriptor, int64_t size, uint64_t limit) {
                                   ++reads;
                                   readPath = path;
                                   return pinfoldingMD5OfDescriptor(path, descriptor, size, limit);
                               });
        EXPECT_EQ(read.outcome, c.outcome);
        EXPECT_EQ(read.md5.has_value(), c.outcome == Outcome::read);
        // No read at all for the other outcomes: the file must be turned down before its content
        // is touched, not after hashing it.
        EXPECT_EQ(reads, c.outcome == Outcome::read ? 1 : 0);
        EXPECT_EQ(read.binding().empty(), c.outcome != Outcome::read);
        if (c.outcome != Outcome::read) continue;
        EXPECT_EQ(readPath, c.path);
        // The expected digest is taken separately by path, with the same declared size, as that
        // size chooses between the whole file and its head and tail.
        EXPECT_EQ(read.md5->hexStr(), HashUtils::md5(c.path, c.declaredSize));
    }
}

// The digest and the status it is bound to come from one open: a file whose
// folder is swapped for another while it is read is still the one read, and
// one whose status moves while it is read (a write through another
// descriptor) gives no MD5.
TEST_F(PinfoldingFileReadTest, TheMD5IsOfTheFileOpenedWhateverHappensAtItsPath) {
    // Taken from a separate file with the same 64 bytes, so the expected digest owes nothing to
    // the files the cases disturb.
    const std::string expected = *HashUtils::md5(write("original", std::string(64, 'p')), 64);
    const struct {
        const char* name;
        // Runs inside the MD5 reader: after the file was opened and its status taken, before its
        // content is read and its status compared again.
        std::function<void(const std::filesystem::path& at)> meanwhile;
        Outcome outcome;
    } cases[] = {
        {"its folder swapped for one holding a decoy",
         [](const std::filesystem::path& at) {
             // The open descriptor follows the file, not the path. Renaming the folder above
             // leaves the file's own status alone, so the second look matches and the digest is
             // that of the 'p' bytes, though the path now leads to the decoy.
             std::filesystem::rename(at / "cur", at / "old");
             std::filesystem::rename(at / "decoy", at / "cur");
         },
         Outcome::read},
        {"its status moved",
         [](const std::filesystem::path& at) {
             // Only the times move; the 64 bytes and the size stay the same. The digest would come
             // out right, so it is the comparison of the status before and after that must reject
             // it.
             const struct timespec later[2] = {{2'000'000, 0}, {2'000'000, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, (at / "cur/tool").c_str(), later, 0), 0);
         },
         Outcome::changed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a folder of its own, named after it, so the renames of one cannot reach
        // the files of the next.
        const std::filesystem::path at = folder / c.name;
        std::filesystem::create_directories(at / "cur");
        std::filesystem::create_directories(at / "decoy");
        std::ofstream(at / "cur/tool", std::ios::binary) << std::string(64, 'p');
        std::ofstream(at / "decoy/tool", std::ios::binary) << std::string(64, 'd');
        QMESOpenedFile file;
        const PinfoldingFileRead read =
            pinfoldingReadFile(file, hashes, at / "cur/tool", nullptr, 64,
                               [&](const std::string& named, int descriptor, int64_t size, uint64_t limit) {
                                   c.meanwhile(at);
                                   return pinfoldingMD5OfDescriptor(named, descriptor, size, limit);
                               });
        EXPECT_EQ(read.outcome, c.outcome);
        // A missing digest is compared as empty text, so the `changed` case also proves that no
        // MD5 slipped through.
        EXPECT_EQ(read.md5 ? read.md5->hexStr() : "", c.outcome == Outcome::read ? expected : "");
    }
}

// With the message's record of the file, the descriptor must be that very
// file: one exchanged, written over or linked in since the message was sent
// is not read, whatever its size; the very file is read as recorded.
TEST_F(PinfoldingFileReadTest, WithTheMessagesRecordOnlyTheRecordedFileIsRead) {
    const std::string tool = write("tool", std::string(64, 'p'));
    const std::string sameSize = write("same-size", std::string(64, 'd'));
    const std::string sparse = write("sparse", "");
    std::filesystem::resize_file(sparse, uintmax_t{200} << 30);
    const es_stat_t ofTool = recordOf(tool);
    es_stat_t writtenSince = ofTool;
    // Flipping the lowest bit gives another time that is still in range, whatever the file had: 0
    // becomes 1, and 999,999,999 becomes 999,999,998.
    writtenSince.st_mtimespec.tv_nsec ^= 1;
    es_stat_t smallRecord = recordOf(sparse);
    // Everything else in this record is true of the sparse file, so its size is all that can tell
    // them apart.
    smallRecord.st_size = 100'000;
    const struct {
        const char* name;
        std::string path;
        es_stat_t named;
        Outcome outcome;
    } cases[] = {
        {"the file as recorded", tool, ofTool, Outcome::read},
        {"another file of the same size at the path", sameSize, ofTool, Outcome::changed},
        {"the file written since the record", tool, writtenSince, Outcome::changed},
        {"recorded small, hundreds of gigabytes when opened", sparse, smallRecord, Outcome::changed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int reads = 0;
        QMESOpenedFile file;
        // The declared size stays 64 even for the sparse file: once a record is given,
        // pinfoldingReadFile holds the file to the record and does not compare this size.
        const PinfoldingFileRead read =
            pinfoldingReadFile(file, hashes, c.path, &c.named, 64,
                               [&](const std::string& path, int descriptor, int64_t size, uint64_t limit) {
                                   ++reads;
                                   return pinfoldingMD5OfDescriptor(path, descriptor, size, limit);
                               });
        EXPECT_EQ(read.outcome, c.outcome);
        EXPECT_EQ(reads, c.outcome == Outcome::read ? 1 : 0);
        // A caller may read on through the descriptor only after a `read` outcome; otherwise the
        // field must keep its -1.
        EXPECT_EQ(read.descriptor >= 0, c.outcome == Outcome::read);
        if (c.outcome == Outcome::read) {
            EXPECT_EQ(read.md5->hexStr(), HashUtils::md5(c.path, 64));
        }
    }
}

}  // namespace
}  // namespace qm
