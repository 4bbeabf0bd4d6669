/*
 * Checks an application file from construction to comparison: how its hash text is classified and
 * stored, how optional criteria read when absent, how certificates and identifiers are interned,
 * and which fields decide equality. Most tests build files through two small helpers, while the
 * last group decodes JSON fixtures and converts the wire records. The interning tables are shared
 * by the whole process, so the tests on them depend on which files are still alive and compare
 * counts with a starting value. Equality and hashing are tested together because the package test
 * puts files into a hash set.
 */
#include "shared/models/QMApplicationFile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "shared/models/QMApiApplicationFile.h"
#include "shared/models/QMApplicationPackage.h"
#include "shared/models/testing/QMModelFixtures.h"

namespace qm {
namespace {

// The tables are process-wide, so every test names its own certificates and identifiers.
QMCertificateData certificate(const std::string& subject, char hashDigit = 'A', bool isValid = true) {
    // Repeating one digit 64 times gives a full-length SHA-256 text, so two certificates can be
    // made to differ in the digest alone by changing a single character.
    return QMCertificateData(SHA256Hash::fromHexStrWithoutSizeCheck(std::string(64, hashDigit)), subject,
                             isValid);
}

// Defaults stand for absent criteria: -1 for a size and the empty text for a pattern. The
// parameters are ordered by how often tests need them, not as in the constructor, so the sizes
// come before the process path here. The identifier, source, transaction kind and related
// identifier are fixed, as none of them takes part in equality.
QMApplicationFile file(const std::string& fullPath, const std::string& hash, const QMCertificateData& cert,
                       const std::string& applicationId, int64_t minSize = -1, int64_t maxSize = -1,
                       const std::string& processPath = "", const std::string& installedBy = "") {
    return QMApplicationFile(1, "source", fullPath, hash, cert, processPath, applicationId, installedBy,
                             minSize, maxSize, QMTransactionType::add, 0);
}

// Asks which alternative the box holds, as the container text alone cannot tell an MD5 hash from a
// plain string. The box is a temporary made by hash(), so it is inspected within the same
// expression.
template <typename Kind>
bool holds(const QMApplicationFile& f) {
    return std::holds_alternative<Kind>(f.hash().value());
}

TEST(QMApplicationFileTest, HashKindFollowsTheTextLength) {
    const QMCertificateData none = certificate("hash-kind");
    // Lower-case input shows the normalisation too: 32 letters 'a' must read back as 32 letters
    // 'A'.
    const auto md5 = file("", std::string(32, 'a'), none, "hash-kind");
    EXPECT_TRUE(holds<MD5Hash>(md5));
    EXPECT_EQ(md5.hash().container(), std::string(32, 'A'));

    const auto sha = file("", std::string(64, 'b'), none, "hash-kind");
    EXPECT_TRUE(holds<SHA256Hash>(sha));
    EXPECT_EQ(sha.hash().container(), std::string(64, 'B'));

    // Forty characters match neither the 32 of MD5 nor the 64 of SHA-256, so the text becomes a
    // plain string and, unlike the other two, keeps its lower case.
    const auto forty = file("", std::string(40, 'c'), none, "hash-kind");
    EXPECT_TRUE(holds<QMStringHash>(forty));
    EXPECT_EQ(forty.hash().container(), std::string(40, 'c'));

    const auto empty = file("", "", none, "hash-kind");
    EXPECT_TRUE(holds<QMStringHash>(empty));
    EXPECT_TRUE(empty.hash().container().empty());
}

// A digest spelled in hexadecimal digits is kept as its bytes; any other text
// as sent. Either way the box, its text and equality are what the text gives.
TEST(QMApplicationFileTest, HashTextSurvivesItsCompactForm) {
    // It has the length of a SHA-256 text, but 'G' is no hexadecimal digit, so it cannot be packed
    // into 32 bytes. It must still report the SHA-256 kind and give back its exact text.
    const std::string nonHex = std::string(63, 'A') + "G";
    // The last two bytes are one UTF-8 character. Expecting a plain string with its case kept
    // means the length that picks the kind is counted in characters, 63, and not in bytes, 64.
    const std::string nonAscii = std::string(62, 'a') + "\xC3\xA9";  // 63 characters in 64 bytes
    struct Case {
        std::string text;
        // What the file must give back: upper-cased for the MD5 and SHA-256 kinds, unchanged for a
        // plain string.
        std::string stored;
        const char* kind;
    };
    const Case cases[] = {
        {"0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef",
         "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF", "SHA256Hash"},
        {"d41d8cd98f00b204e9800998ecf8427e", "D41D8CD98F00B204E9800998ECF8427E", "MD5Hash"},
        {nonHex, nonHex, "SHA256Hash"},
        {std::string(32, 'z'), std::string(32, 'Z'), "MD5Hash"},
        {nonAscii, nonAscii, "QMStringHash"},
        {std::string(40, 'c'), std::string(40, 'c'), "QMStringHash"},
        {"", "", "QMStringHash"},
    };
    const QMCertificateData none = certificate("compact-hash");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto made = file("", c.text, none, "compact-hash");
        const QMApplicationFile copy = made;
        // Starts with a different digest so that the assignment has something to replace. With the
        // 40-character or empty case it must also switch the storage from digest bytes to text,
        // which a copy into a new object would not exercise.
        QMApplicationFile assigned = file("", std::string(64, '9'), none, "compact-hash");
        assigned = copy;
        // The cast gives the list one element type: the other two addresses already point to const
        // files, while this one does not.
        for (const QMApplicationFile* f : {&made, &copy, static_cast<const QMApplicationFile*>(&assigned)}) {
            EXPECT_EQ(f->hash().container(), c.stored);
            EXPECT_EQ(f->hashText().view(), c.stored);
            // The comma after the text makes the search match the whole hash; without it a
            // description with extra characters after the expected text would pass.
            EXPECT_NE(f->description().find(std::string(c.kind) + " " + c.stored + ","), std::string::npos);
        }
        EXPECT_EQ(made, assigned);
        EXPECT_EQ(made.hashValue(), assigned.hashValue());
        // Normalising is idempotent: a file built from the already stored spelling equals the one
        // built from the text as sent.
        EXPECT_EQ(made, file("", c.stored, none, "compact-hash"));
        EXPECT_FALSE(made == file("", std::string(64, '9'), none, "compact-hash"));
    }
}

TEST(QMApplicationFileTest, PatternsAreBuiltOnlyFromNonEmptyTexts) {
    // A single space is not empty, so it counts as a pattern and is not trimmed away, while the
    // empty process path yields null.
    const auto f = file(" ", "", certificate("patterns"), "patterns", -1, -1, "", "/usr/sbin/*");
    ASSERT_NE(f.fullPath(), nullptr);
    EXPECT_EQ(f.fullPath()->path(), " ");
    EXPECT_EQ(f.processPath(), nullptr);
    ASSERT_NE(f.installedBy(), nullptr);
    EXPECT_TRUE(f.installedBy()->isMatching("/usr/sbin/installer"));

    QMApplicationFile changed = f;
    changed.setFullPath(std::nullopt);
    // The source file had no process path, so this setter has to add a rare criterion and keep the
    // installer pattern already there.
    changed.setProcessPath(QMSearchPath("/bin/*"));
    EXPECT_EQ(changed.fullPath(), nullptr);
    EXPECT_EQ(changed.processPath()->path(), "/bin/*");
}

TEST(QMApplicationFileTest, ValidWhenAnyCriterionIsPresent) {
    // An empty digest with an empty subject counts as no certificate, even though the flag says
    // valid. The application identifier "valid" is given in every case below, and the first
    // expectation shows that it is no criterion by itself.
    const QMCertificateData noCertificate = QMCertificateData(SHA256Hash(), "", true);
    EXPECT_TRUE(file("", "", noCertificate, "valid").isInvalidApplicationFile());
    EXPECT_FALSE(file("", "", noCertificate, "valid", -1, 500).isInvalidApplicationFile());
    // Zero is a real minimum, because absence is marked by -1. A test for sizes above zero would
    // wrongly treat this file as empty.
    EXPECT_FALSE(file("", "", noCertificate, "valid", 0, -1).isInvalidApplicationFile());
    EXPECT_FALSE(file("/a", "", noCertificate, "valid").isInvalidApplicationFile());
    EXPECT_FALSE(file("", "ab", noCertificate, "valid").isInvalidApplicationFile());
    EXPECT_FALSE(file("", "", certificate("valid"), "valid").isInvalidApplicationFile());
    EXPECT_FALSE(file("", "", noCertificate, "valid", -1, -1, "/p").isInvalidApplicationFile());
    EXPECT_FALSE(file("", "", noCertificate, "valid", -1, -1, "", "/i").isInvalidApplicationFile());
}

TEST(QMApplicationFileTest, InterningHandsOutStablePositions) {
    const QMCertificateData cert = certificate("Interning Maker");
    const auto first = file("/a", "", cert, "interning-1");
    const auto second = file("/b", "", cert, "interning-1");
    EXPECT_EQ(first.certIndex(), second.certIndex());
    EXPECT_EQ(first.applicationIdIndex(), second.applicationIdIndex());

    const auto third = file("/c", "", cert, "interning-2");
    // The exact step of one holds because no other new identifier is interned between the two
    // files; the second file reused the entry of the first.
    EXPECT_EQ(third.applicationIdIndex(), first.applicationIdIndex() + 1);
    // The earlier files still hold "interning-1", so the lookup finds the live entry instead of
    // handing out a new position after "interning-2".
    EXPECT_EQ(file("/d", "", cert, "interning-1").applicationIdIndex(), first.applicationIdIndex());
    EXPECT_EQ(third.applicationId(), "interning-2");
    EXPECT_EQ(first.cert().subject, "Interning Maker");
}

// Certificates that are equal by their own rule (subject without regard to case) but differ in a
// field a file exposes must not share an entry: each file reads back exactly its own certificate.
TEST(QMApplicationFileTest, InterningNeverHandsBackAnotherFilesCertificate) {
    const auto base = file("/a", "", certificate("Exact Maker", 'A', true), "exact");
    const auto otherCase = file("/a", "", certificate("EXACT MAKER", 'A', true), "exact");
    const auto otherHash = file("/a", "", certificate("Exact Maker", 'B', true), "exact");
    const auto otherFlag = file("/a", "", certificate("Exact Maker", 'A', false), "exact");

    EXPECT_EQ(otherCase.cert().subject, "EXACT MAKER");
    EXPECT_EQ(otherHash.cert().sha256Hash.container(), std::string(64, 'B'));
    EXPECT_FALSE(otherFlag.cert().isValid);
    EXPECT_EQ(base.cert().subject, "Exact Maker");
    EXPECT_TRUE(base.cert().isValid);
    EXPECT_NE(base.certIndex(), otherCase.certIndex());
    EXPECT_NE(base.certIndex(), otherHash.certIndex());
    EXPECT_NE(base.certIndex(), otherFlag.certIndex());
    // The base file is still alive here and keeps its entry in the table. Had it been destroyed,
    // the same certificate would get a new position and this comparison would fail.
    EXPECT_EQ(file("/z", "", certificate("Exact Maker", 'A', true), "exact").certIndex(), base.certIndex());
}

// Each policy refresh with new certificates or applications used to leave its entries behind for
// good, so the tables grew by megabytes a refresh.
TEST(QMApplicationFileTest, InterningTablesReleaseEntriesNoFileHoldsAnyMore) {
    // Counts are taken as a difference from this point, since entries held elsewhere in the
    // process would upset absolute numbers.
    const size_t certificatesBefore = QMApplicationFileSharedData::certificateCount();
    const size_t applicationIdsBefore = QMApplicationFileSharedData::applicationIdCount();
    std::optional<QMApplicationFile> survivor;
    {
        std::vector<QMApplicationFile> files;
        for (int i = 0; i < 40; ++i) {
            const std::string name = "release-" + std::to_string(i);
            files.push_back(file("/a", "", certificate(name), name));
        }
        // Copies add holds to existing entries, not entries, so the counts below stay at 40 more
        // with 80 files alive.
        const std::vector<QMApplicationFile> copies = files;
        EXPECT_EQ(QMApplicationFileSharedData::certificateCount(), certificatesBefore + 40);
        // The files also share the source text "source", held through the same handle type, yet
        // the expected rise covers just the 40 identifiers.
        EXPECT_EQ(QMApplicationFileSharedData::applicationIdCount(), applicationIdsBefore + 40);
        // A copy outlives the block and so keeps one certificate and one identifier, both
        // "release-7", after the two vectors have dropped theirs.
        survivor.emplace(files[7]);
    }
    EXPECT_EQ(QMApplicationFileSharedData::certificateCount(), certificatesBefore + 1);
    EXPECT_EQ(QMApplicationFileSharedData::applicationIdCount(), applicationIdsBefore + 1);
    EXPECT_EQ(survivor->cert().subject, "release-7");
    EXPECT_EQ(survivor->applicationId(), "release-7");

    // Interned again while its entry is gone, a value gets a fresh entry of its own.
    const auto again = file("/a", "", certificate("release-3"), "release-3");
    EXPECT_EQ(again.cert().subject, "release-3");
    EXPECT_NE(again.certIndex(), survivor->certIndex());
    survivor.reset();
    // The difference went from one to two when "release-3" was interned again, and falls back to
    // one when the survivor releases "release-7".
    EXPECT_EQ(QMApplicationFileSharedData::certificateCount(), certificatesBefore + 1);
}

// Each thread's file is often the last holder of its entries, so their
// release races with another thread finding them in the tables.
TEST(QMApplicationFileTest, EntriesComeAndGoFromManyThreads) {
    std::vector<std::thread> threads;
    // Threads count mismatches here and the main thread checks the total after joining, so one
    // fault does not produce thousands of failure messages.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                // Both files die at the end of each pass. Whenever no other thread holds "churn",
                // that drops the entry, and the next pass must make it anew.
                const QMApplicationFile made = file("/a", "", certificate("churn"), "churn");
                const QMApplicationFile copy = made;
                if (copy.cert().subject != "churn" || copy.applicationId() != "churn" ||
                    copy.apiSource() != "source")
                    ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(file("/a", "", certificate("churn"), "churn").cert().subject, "churn");
}

TEST(QMApplicationFileTest, WireFilesWithoutCertificateShareOneEntry) {
    nlohmann::json json = test::applicationFilesFixture(14, false);
    const auto wire = decodeWithFullErrorDescription<std::vector<QMApiApplicationFileLowercase>>(json.dump());
    // Records 0 and 7 both satisfy the condition, so two separate wire records without a
    // certificate are compared. Both must become the same value: empty subject, empty digest,
    // valid flag set.
    const QMApplicationFile a(wire[0]);  // i % 7 == 0: empty certificate text
    const QMApplicationFile b(wire[7]);
    EXPECT_EQ(a.certIndex(), b.certIndex());
    EXPECT_EQ(a.cert().subject, "");
    EXPECT_TRUE(a.cert().isValid);
    EXPECT_TRUE(a.cert().sha256Hash.isEmpty());
    EXPECT_TRUE(a.apiSource().empty());
    EXPECT_EQ(a.transactionType(), QMTransactionType::remove);
}

TEST(QMApplicationFileTest, EqualityComparesCriteriaOnly) {
    const QMCertificateData cert = certificate("Equality Maker");
    // The two files differ in identifier, source, transaction kind and related identifier, and in
    // the case of the hash text. They are still equal, because a 32-character hash is upper-cased
    // before it is stored.
    const QMApplicationFile a(1, "s1", "/a/*", std::string(32, 'a'), cert, "/p", "equality", "/i", 0, 10,
                              QMTransactionType::add, 5);
    const QMApplicationFile b(2, "s2", "/a/*", std::string(32, 'A'), cert, "/p", "equality", "/i", 0, 10,
                              QMTransactionType::remove, 6);
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<QMApplicationFile>{}(a), std::hash<QMApplicationFile>{}(b));

    // Each entry changes one criterion of the first file and leaves the rest alone, so a
    // comparison that skipped a field would fail at the index shown by the trace.
    const std::vector<QMApplicationFile> different = {
        file("/b/*", std::string(32, 'a'), cert, "equality", 0, 10, "/p", "/i"),
        file("/a/*", std::string(32, 'b'), cert, "equality", 0, 10, "/p", "/i"),
        file("/a/*", std::string(32, 'a'), certificate("Other Maker"), "equality", 0, 10, "/p", "/i"),
        file("/a/*", std::string(32, 'a'), cert, "equality", 0, 10, "", "/i"),
        file("/a/*", std::string(32, 'a'), cert, "equality-other", 0, 10, "/p", "/i"),
        file("/a/*", std::string(32, 'a'), cert, "equality", 0, 10, "/p", ""),
        file("/a/*", std::string(32, 'a'), cert, "equality", 1, 10, "/p", "/i"),
        file("/a/*", std::string(32, 'a'), cert, "equality", 0, 11, "/p", "/i"),
    };
    for (size_t i = 0; i < different.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(different[i] == a);
    }
    // A 32-character hash is upper-cased while a 40-character one keeps its case, and kinds do not
    // matter to equality.
    EXPECT_FALSE(file("", std::string(40, 'a'), cert, "equality") ==
                 file("", std::string(40, 'A'), cert, "equality"));
}

// The criteria few files carry are kept apart; however a file came by them,
// it reads and compares as if they were fields of its own.
TEST(QMApplicationFileTest, RareCriteriaReadAndCompareLikeTheirOwnFields) {
    const QMCertificateData cert = certificate("Rare Maker");
    const auto plain = file("/a", "", cert, "rare");
    EXPECT_EQ(plain.minSize(), -1);
    EXPECT_EQ(plain.maxSize(), -1);
    EXPECT_EQ(plain.processPath(), nullptr);
    EXPECT_EQ(plain.installedBy(), nullptr);

    const auto sized = file("/a", "", cert, "rare", 0, 100, "/bin/*", "/i");
    EXPECT_EQ(sized.minSize(), 0);
    EXPECT_EQ(sized.maxSize(), 100);

    QMApplicationFile edited = plain;
    // The plain file has no rare criteria at all, so this edit must create them for the copy
    // alone.
    edited.setProcessPath(QMSearchPath("/p"));
    edited.setInstalledBy(QMSearchPath("/i"));
    EXPECT_EQ(edited, file("/a", "", cert, "rare", -1, -1, "/p", "/i"));
    EXPECT_EQ(plain.processPath(), nullptr);  // copies do not see each other's edits
    // With both patterns cleared and the sizes still absent, the file must equal, and hash like,
    // one that never had a rare criterion. Leftover empty storage must therefore make no
    // difference.
    edited.setProcessPath(std::nullopt);
    edited.setInstalledBy(std::nullopt);
    EXPECT_EQ(edited, plain);
    EXPECT_EQ(std::hash<QMApplicationFile>{}(edited), std::hash<QMApplicationFile>{}(plain));

    edited.setApiSource("rare-source");
    EXPECT_EQ(edited.apiSource(), "rare-source");
    EXPECT_EQ(plain.apiSource(), "source");
}

TEST(QMApplicationFileTest, Description) {
    const auto f =
        file("/Applications/A.app/*", std::string(32, 'f'), certificate("Text Maker", '0'), "text-app");
    // Absent patterns keep their labels with nothing after them, and the absent sizes do not
    // appear. The whole line is compared, so any change to wording or order shows up here.
    EXPECT_EQ(f.description(),
              "full path: /Applications/A.app/*, launching process path: , installed by: , hash: MD5Hash " +
                  std::string(32, 'F') + ", application ID: text-app, cert: Certificate Info: sha256Hash " +
                  std::string(64, '0') + ", subject Text Maker, isValid true");
}

TEST(QMApplicationFileTest, ConcurrentDecodingSharesOneTable) {
    const std::string answer = test::applicationFilesFixture(3000, false, 500, 60).dump();
    // Sized before the threads start, so the references they capture stay valid and each thread
    // appends to its own vector without a lock.
    std::vector<std::vector<QMApplicationFile>> results(6);
    std::vector<std::thread> threads;
    for (auto& result : results) {
        threads.emplace_back([&answer, &result] {
            for (const auto& wire :
                 decodeWithFullErrorDescription<std::vector<QMApiApplicationFileLowercase>>(answer)) {
                result.emplace_back(wire);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const auto wire = decodeWithFullErrorDescription<std::vector<QMApiApplicationFileLowercase>>(answer);
    for (size_t i = 0; i < wire.size(); ++i) {
        for (const auto& result : results) {
            // Every converted file stays alive in its vector, so an entry stays in the table once
            // interned. Threads that met the same value must therefore have been given the same
            // position, whichever came first.
            ASSERT_EQ(result[i].certIndex(), results[0][i].certIndex());
            ASSERT_EQ(result[i].applicationIdIndex(), results[0][i].applicationIdIndex());
        }
        ASSERT_EQ(results[0][i].applicationId(), wire[i].applicationId);
        // The certificate text on the wire ends up as the subject, unaltered.
        ASSERT_EQ(results[0][i].cert().subject, wire[i].cert);
    }
}

TEST(QMApplicationPackageTest, ConvertsARealSizePackageAnswer) {
    const std::string answer = test::applicationPackagesFixture(20000, false, 400).dump();
    const auto wire = decodeWithFullErrorDescription<std::vector<QMApiApplicationPackageLowercase>>(answer);
    std::vector<QMApplicationPackage> packages;
    for (const auto& package : wire) packages.emplace_back(package);
    ASSERT_EQ(packages.size(), 400u);
    size_t total = 0;
    // The set uses the file's own hash and equality, so files with equal criteria would collapse
    // into one and bring the size below 20000.
    std::unordered_set<QMApplicationFile> distinct;
    for (const auto& package : packages) {
        EXPECT_EQ(package.appFileCount(), static_cast<int64_t>(package.applicationFiles().size()));
        for (const auto& f : package.applicationFiles()) {
            ASSERT_EQ(f.applicationId(), package.applicationId());
            distinct.insert(f);
        }
        total += package.applicationFiles().size();
    }
    EXPECT_EQ(total, 20000u);
    EXPECT_EQ(distinct.size(), 20000u);  // every generated file has its own hash
    // The server identifier takes no part in equality, so the set above could not notice if
    // conversion lost or swapped it.
    EXPECT_EQ(packages[3].applicationFiles()[0].applicationFileId(), 100003);
}

}  // namespace
}  // namespace qm
