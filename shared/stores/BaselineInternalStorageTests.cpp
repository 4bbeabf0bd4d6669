/*
 * Exercises the in-memory baseline through its public calls, and the conversion between stored
 * rows and cached records. The storage tests fill a fresh storage with cacheFile, or with
 * setCachedBaselineFiles where a record must be inconsistent, then look paths up and compare both
 * the answer and what is left in the whole content. That second check matters because a lookup can
 * itself drop a record or empty the cache. One test runs lookups against a writer on several
 * threads.
 */
#include "shared/stores/BaselineInternalStorage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"

namespace qm {
namespace {

// The digest is the subject's first character repeated 64 times, so subjects that start alike
// share a digest and differ only by subject.
QMCertificateData certificate(const std::string& subject) {
    return QMCertificateData(SHA256Hash::fromHexStrWithoutSizeCheck(std::string(64, subject[0])), subject,
                             true);
}

// Each result carries the same MD5 and SHA-256, so records made with it differ by path, size and
// certificates, not by hash.
QMExecutableHashInfo signedBy(std::vector<QMCertificateData> certificates) {
    return QMExecutableHashInfo(MD5Hash::fromHexStrWithoutSizeCheck(std::string(32, '1')),
                                SHA256Hash::fromHexStrWithoutSizeCheck(std::string(64, '2')), std::nullopt,
                                std::nullopt, std::move(certificates));
}

TEST(BaselineInternalStorageTest, CertificatesAreHeldOnceAndRecordsPointAtThem) {
    BaselineInternalStorage storage;
    storage.cacheFile("/one", 1, signedBy({certificate("A"), certificate("B")}), std::nullopt);
    // Subjects compare ignoring case: "b" is B.
    storage.cacheFile("/two", 2, signedBy({certificate("b"), certificate("C")}), std::nullopt);
    // Changes are already in place when cacheFile returns, so the wait does nothing today; it
    // marks where the test depends on them.
    storage.waitForQueuedChanges();

    const auto one = storage.cachedFile("/one");
    const auto two = storage.cachedFile("/two");
    ASSERT_TRUE(one && two);
    // A and B are added at 0 and 1. The second file's "b" then finds B at 1, and C is added at 2.
    EXPECT_EQ(one->file.certIndexes, (std::vector<int64_t>{0, 1}));
    EXPECT_EQ(two->file.certIndexes, (std::vector<int64_t>{1, 2}));
    // The spelling stored first is kept: the second file passed "b" but reads back "B".
    EXPECT_EQ(two->certificates.at(0).subject, "B");
    const auto all = storage.cachedBaselineFiles();
    // Four certificates were passed in and three are held, since B is shared.
    ASSERT_EQ(all.certs.size(), 3u);
    EXPECT_EQ(all.certs.nth(2)->subject, "C");
    EXPECT_EQ(storage.cachedFile("/three"), std::nullopt);
}

TEST(BaselineInternalStorageTest, CopiedChainDoesNotTakeTheValidityOfTheGenuineCertificates) {
    // The same certificates, valid for the program they signed and not for
    // one that carries a copy of them: each record keeps its own validity,
    // whichever was cached first.
    const auto withValidity = [](bool valid) {
        QMCertificateData leaf = certificate("Developer ID Application: A");
        QMCertificateData authority = certificate("Developer ID Certification Authority");
        leaf.isValid = valid;
        authority.isValid = valid;
        // The authority goes first, so position 0 in the checks below is the authority and
        // position 1 the leaf.
        return signedBy({authority, leaf});
    };
    // If validity were ignored when certificates are matched, the record cached second would take
    // the first one's value: the copy would read as valid with the genuine file first, and the
    // genuine file as not valid with the copy first.
    for (const bool genuineFirst : {true, false}) {
        SCOPED_TRACE(genuineFirst ? "genuine first" : "copy first");
        BaselineInternalStorage storage;
        for (const bool valid : {genuineFirst, !genuineFirst})
            storage.cacheFile(valid ? "/genuine" : "/copy", 1, withValidity(valid), std::nullopt);
        storage.waitForQueuedChanges();
        for (const auto& [path, valid] : {std::pair{"/genuine", true}, std::pair{"/copy", false}}) {
            const auto found = storage.cachedFile(path);
            ASSERT_TRUE(found);
            ASSERT_EQ(found->certificates.size(), 2u);
            EXPECT_EQ(found->certificates[0].isValid, valid) << path;
            EXPECT_EQ(found->certificates[1].isValid, valid) << path;
        }
    }
}

TEST(BaselineInternalStorageTest, RecordWithoutSHA256IsDroppedAtItsFirstLookup) {
    BaselineInternalStorage storage;
    QMExecutableHashInfo noSHA = signedBy({});
    // An empty hash and an absent one are separate cases in findLocked, so each gets its own
    // record.
    noSHA.sha256Hash = SHA256Hash();
    storage.cacheFile("/empty", 1, noSHA, std::nullopt);
    noSHA.sha256Hash.reset();
    storage.cacheFile("/absent", 1, noSHA, std::nullopt);
    storage.waitForQueuedChanges();
    // Reading the whole content does not check records, so both are still there; only the lookups
    // below drop them.
    EXPECT_EQ(storage.cachedBaselineFiles().files.size(), 2u);
    EXPECT_EQ(storage.cachedFile("/empty"), std::nullopt);
    EXPECT_EQ(storage.cachedFile("/absent"), std::nullopt);
    storage.waitForQueuedChanges();
    EXPECT_TRUE(storage.cachedBaselineFiles().files.empty());
}

TEST(BaselineInternalStorageTest, IndexOutsideTheCertificatesResetsTheWholeCacheOnce) {
    const auto logger = std::make_shared<test::RecordingLogger>();
    const Logger::Scoped scopedLogger(logger);
    BaselineInternalStorage storage;
    CachedBaselineFiles content;
    // With a single certificate, 0 is the only usable index: "/good" uses just that one, while
    // "/bad" also names 5.
    content.certs.insert(certificate("A"));
    content.files["/good"] = {"/good",      1,           {0}, std::nullopt, signedBy({}).sha256Hash,
                              std::nullopt, std::nullopt};
    content.files["/bad"] = {"/bad",       1,           {0, 5}, std::nullopt, signedBy({}).sha256Hash,
                             std::nullopt, std::nullopt};
    // The content is set directly because cacheFile takes its indexes from the list itself and so
    // could not produce the 5.
    storage.setCachedBaselineFiles(content);
    // Shows that "/good" is usable beforehand, so its absence later comes from the reset and not
    // from a fault of its own.
    ASSERT_TRUE(storage.cachedFile("/good"));

    EXPECT_EQ(storage.cachedFile("/bad"), std::nullopt);
    storage.waitForQueuedChanges();
    // The reset runs inside the lookup, on this thread, so the flag is already down again when the
    // lookup returns.
    EXPECT_FALSE(storage.isResetPending());
    EXPECT_TRUE(storage.cachedBaselineFiles().files.empty());
    EXPECT_TRUE(storage.cachedBaselineFiles().certs.empty());
    EXPECT_EQ(logger->messages("error"),
              std::vector<std::string>{
                  "Baseline Internal Storage: Looks like cache database is corrupted. Resetting database."});
}

TEST(BaselineInternalStorageTest, ReadRunsOnTheStoredRecordOnlyWhenItIsUsable) {
    BaselineInternalStorage storage;
    // B before A, so that an answer sorted by subject would fail the order check below.
    storage.cacheFile("/signed", 7, signedBy({certificate("B"), certificate("A")}), std::nullopt);
    QMExecutableHashInfo noSHA = signedBy({});
    noSHA.sha256Hash.reset();
    storage.cacheFile("/unhashed", 1, noSHA, std::nullopt);

    const auto read = [&](const std::string& path) {
        return storage.readCachedFile(path, [](const CachedBaselineFile& file,
                                               const BaselineInternalStorage::CertificatesOf& certificates) {
            std::vector<std::string> subjects;
            for (const auto& held : certificates.copy()) subjects.push_back(held.subject);
            // The pair holds copies, because the record and its certificates may only be used
            // while the read runs under the lock.
            return std::pair{file, subjects};
        });
    };
    const auto found = read("/signed");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, storage.cachedFile("/signed")->file);
    EXPECT_EQ(found->first.size, 7);
    EXPECT_EQ(found->second, (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(read("/unknown"), std::nullopt);
    EXPECT_EQ(read("/unhashed"), std::nullopt);
    // A lookup through readCachedFile drops the unusable record as well, not only one through
    // cachedFile.
    EXPECT_FALSE(storage.cachedBaselineFiles().files.contains("/unhashed"));
}

// Readers on many threads, each read checking that the record and its
// certificates are of one version, while the record is rewritten and the
// whole content replaced.
TEST(BaselineInternalStorageTest, ReadersSeeWholeRecordsWhileRecordsChange) {
    constexpr int kReaders = 8;
    constexpr int kVersions = 400;
    // One number feeds both hashes and the subject, so a read can tell whether its parts belong
    // together: version 37 has "37" twice and the certificate "v37". Parts of two versions would
    // disagree.
    const auto version = [](int number) {
        const std::string text = std::to_string(number);
        return QMExecutableHashInfo(MD5Hash::fromHexStrWithoutSizeCheck(text),
                                    SHA256Hash::fromHexStrWithoutSizeCheck(text), std::nullopt, std::nullopt,
                                    std::vector<QMCertificateData>{certificate("v" + text)});
    };
    BaselineInternalStorage storage;
    // Cached before the readers start, so that they have a record to find from the outset.
    storage.cacheFile("/program", 1, version(0), std::nullopt);
    std::atomic<bool> writing{true};
    std::atomic<int> mixed{0}, found{0};
    std::vector<std::thread> readers;
    for (int reader = 0; reader < kReaders; ++reader) {
        readers.emplace_back([&] {
            // The body runs before the flag is tested, so each reader makes at least one lookup
            // even if the writer has already finished.
            do {
                const auto seen = storage.readCachedFile(
                    "/program", [](const CachedBaselineFile& file,
                                   const BaselineInternalStorage::CertificatesOf& certificates) {
                        const auto held = certificates.copy();
                        return held.size() == 1 && file.md5Hash->hexStr() == file.sha256Hash->hexStr() &&
                               held[0].subject == "v" + std::string(file.md5Hash->hexStr());
                    });
                // A miss counts as neither found nor mixed, since the record is really absent for
                // a moment whenever the content is replaced.
                if (seen) ++found;
                if (seen && !*seen) ++mixed;
            } while (writing.load());
        });
    }
    for (int number = 1; number <= kVersions; ++number) {
        // Happens at 50, 100 and so on up to 400. It empties the certificate list too, so
        // positions start over: version 49 points at 49, version 50 at 0. A record read against
        // the wrong list would show up as mixed.
        if (number % 50 == 0) storage.setCachedBaselineFiles({});
        storage.cacheFile("/program", 1, version(number), std::nullopt);
    }
    writing.store(false);
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(mixed.load(), 0);
    // Guards against a run in which every lookup missed and the check for mixed records proved
    // nothing.
    EXPECT_GT(found.load(), 0);
    // The content is emptied at 400 as well, but that version is cached right after, so it is the
    // one left.
    EXPECT_EQ(storage.cachedFile("/program")->file.md5Hash->hexStr(), std::to_string(kVersions));
}

TEST(CachedBaselineFilesTest, StoredRecordsAreReadStrictly) {
    const std::string md5Lower(32, 'a');
    const std::string sha(64, 'b');
    const std::string cd(40, 'c');
    struct Case {
        const char* name;
        StoredBaselineFile stored;
        std::optional<CachedBaselineFile> expected;
    };
    // In the long index text only 0, +1 and -2 are read. Dropped are "x", the empty piece, "3a", "
    // 4" with its leading space, "+-5", and the last number, which is one above the int64_t
    // maximum. The -2 is kept here and would be rejected by a lookup. A missing index text refuses
    // the whole record, while an empty one means no certificates.
    const Case cases[] = {
        {"no path", {std::nullopt, 1, "0", md5Lower, sha, cd, std::nullopt}, std::nullopt},
        {"no index text", {"/p", 1, std::nullopt, md5Lower, sha, cd, std::nullopt}, std::nullopt},
        {"hashes upper-cased, indexes parsed",
         {"/p", 7, "0,+1,-2,x,,3a, 4,+-5,9223372036854775808", md5Lower, sha, cd,
          BaselineFileIdentity{1, 2, 3, 4, 5}},
         CachedBaselineFile{"/p",
                            7,
                            {0, 1, -2},
                            MD5Hash::fromHexStrWithoutSizeCheck(std::string(32, 'A')),
                            SHA256Hash::fromHexStrWithoutSizeCheck(std::string(64, 'B')),
                            CDHash::fromHexStrWithoutSizeCheck(std::string(40, 'C')),
                            BaselineFileIdentity{1, 2, 3, 4, 5}}},
        {"hashes of the wrong length are absent",
         {"/p", 0, "", std::string(31, 'a'), "", std::string(41, 'c'), std::nullopt},
         CachedBaselineFile{"/p", 0, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CachedBaselineFiles::fileFromStored(c.stored), c.expected);
    }

    // "a" is A (subjects compare ignoring case, validity alike); "A" not
    // valid would be a certificate of its own.
    const auto files =
        CachedBaselineFiles::fromStored({{"/p", 1, "0", std::nullopt, sha, std::nullopt, std::nullopt}},
                                        {{"A", std::string(64, 'f'), true},
                                         {"B", "short", false},
                                         {"a", sha, true},
                                         {std::nullopt, std::nullopt, true}});
    // Four rows give three certificates: the third row joins the first, so the row without subject
    // or digest lands at 2.
    ASSERT_EQ(files.certs.size(), 3u);
    // The joined certificate keeps the digest of the first row, upper-cased; the "b" digest of the
    // third is not taken.
    EXPECT_EQ(files.certs.nth(0)->sha256Hash.hexStr(), std::string(64, 'F'));
    // A digest of the wrong length becomes empty, but the certificate itself stays and keeps its
    // position.
    EXPECT_EQ(files.certs.nth(1)->sha256Hash.hexStr(), "");
    EXPECT_FALSE(files.certs.nth(1)->isValid);
    EXPECT_EQ(files.certs.nth(2)->subject, "");
    EXPECT_EQ(files.files.size(), 1u);
    // The reverse of the parsing above: positions keep their order, and no certificates give the
    // empty text, which reads back as an empty list.
    EXPECT_EQ(CachedBaselineFiles::certIndexesText({0, 12, 3}), "0,12,3");
    EXPECT_EQ(CachedBaselineFiles::certIndexesText({}), "");
}

}  // namespace
}  // namespace qm
