#include "agent/application-control/CertificateAndHashCache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "platform/root/UniqueFd.h"
#include "platform/security/codesign/QMSignedCodeReadGate.h"
#include "platform/security/codesign/SecTrust.h"
#include "platform/security/codesign/testing/QMTestSigning.h"
#include "shared/base/GlobalConfig.h"
#include "shared/files/HashUtils.h"
#include "shared/stores/BaselineDB.h"
#include "shared/stores/BaselineInternalStorage.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

// A folder for the test files outside the temporary folders, whose records
// are never saved: the working folder, unless the checkout itself lies in a
// temporary folder, then "/var/tmp".
std::string folderOutsideTheTemporaryFolders() {
    std::string current = std::filesystem::current_path().string() + "/";
    for (const auto& temporary : GlobalConfig::temporaryFolders()) {
        if (current.starts_with(temporary)) return "/var/tmp";
    }
    return std::filesystem::current_path().string();
}

CDHash cdhash(char digit) {
    return CDHash::fromHexStrWithoutSizeCheck(std::string(40, digit));
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string randomContent(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string content(size, '\0');
    for (char& c : content) c = static_cast<char>(generator());
    return content;
}

// Moves the file's modification time to a moment of its own, as a touch or a
// write a second later would, whatever the file system's clock granularity.
void setModificationTime(const std::string& path, time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Counts the reads of file content the hashing makes.
struct ReadCounter {
    std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
    ScopedHashReadHook hook{std::make_shared<const HashReadHook>([reads = reads] { ++*reads; })};
    int take() { return reads->exchange(0); }
};

class CertificateAndHashCacheTest : public ::testing::Test {
  protected:
    void SetUp() override { load(); }

    void load() {
        cache = std::make_unique<CertificateAndHashCache>(clock);
        std::promise<bool> loaded;
        cache->loadBaselineStore([&](bool success) { loaded.set_value(success); });
        ASSERT_TRUE(loaded.get_future().get());
    }

    std::optional<CachedBaselineFile> stored(const std::string& path) {
        cache->waitForSaves();
        const auto files = cache->baselineDB()->fetchBaseline().files;
        const auto found = files.find(path);
        if (found == files.end()) return std::nullopt;
        return found->second;
    }

    std::optional<CachedBaselineFile> held(const std::string& path) {
        cache->baselineInternalStorage().waitForQueuedChanges();
        const auto files = cache->baselineInternalStorage().cachedBaselineFiles().files;
        const auto found = files.find(path);
        if (found == files.end()) return std::nullopt;
        return found->second;
    }

    QMExecutableHashInfo lookUp(const std::string& path, std::optional<CDHash> cd = std::nullopt) {
        const auto answer = cache->getExecutableHashInfo(
            path, static_cast<int64_t>(std::filesystem::file_size(path)), cd, std::nullopt);
        cache->baselineInternalStorage().waitForQueuedChanges();
        return answer;
    }

    test::TemporarySystemRoot root;
    // Files outside the temporary folders, whose records are never saved.
    test::ScopedEnvironmentVariable tmpdir{"TMPDIR", folderOutsideTheTemporaryFolders()};
    test::TemporaryDirectory folder;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<CertificateAndHashCache> cache;
};

// A decision waits for the identity, and the file's owner sets its length:
// a sparse copy of a program of hundreds of gigabytes was read whole. Beyond
// the limit the file is identified without its SHA-256, by the head and tail
// its MD5 covers, with or without the caller's MD5.
TEST_F(CertificateAndHashCacheTest, AFileBeyondTheDecisionLimitIsIdentifiedWithoutItsSHA256) {
    const std::string head = randomContent(2 * HashUtils::largeFileLimit, 7);
    const struct {
        const char* name;
        uint64_t size;
        bool callerGivesMD5;
    } cases[] = {
        {"a byte beyond the limit", uint64_t{HashUtils::decisionHashLimit} + 1, false},
        {"200 GiB", uint64_t{200} << 30, false},
        {"200 GiB with the caller's MD5", uint64_t{200} << 30, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder / "padded";
        writeFile(path, head);
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.size)), 0);
        const auto size = static_cast<int64_t>(c.size);
        const auto md5 = HashUtils::md5(path, size);
        ASSERT_TRUE(md5);
        ReadCounter counter;
        const auto answer = cache->getExecutableHashInfo(
            path, size, std::nullopt,
            c.callerGivesMD5 ? std::optional(MD5Hash::fromHexStrWithoutSizeCheck(*md5)) : std::nullopt);
        EXPECT_FALSE(answer.sha256Hash && !answer.sha256Hash->isEmpty());
        ASSERT_TRUE(answer.md5Hash);
        EXPECT_EQ(answer.md5Hash->hexStr(), *md5);
        // The head and the tail of the MD5, when the cache takes it, and no more.
        EXPECT_LE(counter.take(), c.callerGivesMD5 ? 0 : 2 * (HashUtils::largeFileLimit / (128 * 1024) + 1));
        // Asked again, it is not read again either.
        const auto again = cache->getExecutableHashInfo(path, size, std::nullopt, std::nullopt);
        EXPECT_FALSE(again.sha256Hash && !again.sha256Hash->isEmpty());
        EXPECT_LE(counter.take(), 2 * (HashUtils::largeFileLimit / (128 * 1024) + 1));
        std::filesystem::remove(path);
    }
}

TEST_F(CertificateAndHashCacheTest, LookupsHitByCDHashOrByMD5AndComputeEverythingElse) {
    const std::string path = folder / "tool";
    writeFile(path, "first content");
    ReadCounter counter;

    // New file: a miss, computed and recorded.
    const auto first = lookUp(path, cdhash('A'));
    EXPECT_EQ(first.sha256Hash->hexStr(), HashUtils::sha256(path));
    EXPECT_EQ(first.md5Hash->hexStr(), HashUtils::md5(path, 13));
    EXPECT_EQ(first.cdhash->hexStr(), cdhash('A').hexStr());
    EXPECT_FALSE(first.qmHash);
    EXPECT_EQ(cache->newDataCount(), 1);
    counter.take();

    // Same CDHash: a hit without reading the file, nothing recorded.
    const auto byCDHash = lookUp(path, cdhash('A'));
    EXPECT_EQ(counter.take(), 0);
    EXPECT_EQ(byCDHash.sha256Hash->hexStr(), first.sha256Hash->hexStr());
    EXPECT_EQ(byCDHash.md5Hash->hexStr(), first.md5Hash->hexStr());
    EXPECT_EQ(byCDHash.cdhash->hexStr(), cdhash('A').hexStr());
    EXPECT_EQ(cache->newDataCount(), 1);

    // Another CDHash, same content: a hit by MD5 that records the new CDHash.
    const auto byMD5 = lookUp(path, cdhash('B'));
    EXPECT_EQ(byMD5.sha256Hash->hexStr(), first.sha256Hash->hexStr());
    EXPECT_EQ(byMD5.cdhash->hexStr(), cdhash('B').hexStr());
    EXPECT_EQ(cache->newDataCount(), 2);
    EXPECT_EQ(held(path)->cdHash->hexStr(), cdhash('B').hexStr());

    // No CDHash at all: a hit by MD5, and the record loses its CDHash.
    EXPECT_FALSE(lookUp(path).cdhash);
    EXPECT_FALSE(held(path)->cdHash);

    // Changed content: a miss with the new hashes.
    writeFile(path, "second content, longer");
    setModificationTime(path, 1'600'000'000);
    const auto changed = lookUp(path, cdhash('C'));
    EXPECT_EQ(changed.sha256Hash->hexStr(), HashUtils::sha256(path));
    EXPECT_NE(changed.sha256Hash->hexStr(), first.sha256Hash->hexStr());
    EXPECT_EQ(cache->newDataCount(), 4);
}

TEST_F(CertificateAndHashCacheTest, HitByAGivenMD5KeepsAnIdenticalRecordAndStillCountsTowardsTheSave) {
    const std::string path = folder / "tool";
    writeFile(path, "first content");
    const auto first = lookUp(path);
    const CachedBaselineFile before = *held(path);
    ReadCounter counter;

    struct Case {
        const char* what;
        int64_t size;
        std::optional<CDHash> cd;
        int64_t heldSize;
        bool heldCDHash;
    };
    const Case cases[] = {
        {"the same record", 13, std::nullopt, 13, false},
        {"the same record again", 13, std::nullopt, 13, false},
        {"another size", 99, std::nullopt, 99, false},
        {"a CDHash", 99, cdhash('A'), 99, true},
        {"the CDHash dropped", 13, std::nullopt, 13, false},
    };
    int64_t count = cache->newDataCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto answer = cache->getExecutableHashInfo(path, c.size, c.cd, first.md5Hash);
        cache->baselineInternalStorage().waitForQueuedChanges();
        EXPECT_EQ(counter.take(), 0);
        EXPECT_EQ(answer.sha256Hash->hexStr(), first.sha256Hash->hexStr());
        EXPECT_EQ(answer.md5Hash->hexStr(), first.md5Hash->hexStr());
        EXPECT_EQ(cache->newDataCount(), ++count);
        const CachedBaselineFile now = *held(path);
        EXPECT_EQ(now.size, c.heldSize);
        EXPECT_EQ(now.cdHash.has_value(), c.heldCDHash);
        EXPECT_EQ(now.identity, before.identity);
        EXPECT_EQ(now.sha256Hash->hexStr(), before.sha256Hash->hexStr());
        EXPECT_EQ(now.md5Hash->hexStr(), before.md5Hash->hexStr());
    }
}

TEST_F(CertificateAndHashCacheTest, UnreadableFileIsAnsweredWithAnEmptyMD5AndComputedEveryTime) {
    const std::string path = folder / "missing";
    const auto answer = cache->getExecutableHashInfo(path, 10, std::nullopt, std::nullopt);
    EXPECT_EQ(answer.md5Hash, MD5Hash());
    EXPECT_FALSE(answer.sha256Hash);
    EXPECT_FALSE(answer.certificatesData);
    cache->getExecutableHashInfo(path, 10, std::nullopt, std::nullopt);
    EXPECT_EQ(cache->newDataCount(), 2);
}

TEST_F(CertificateAndHashCacheTest, LargeFileChangedInItsMiddleIsNotAcceptedByItsMD5) {
    constexpr std::size_t size = 3'000'000;
    const std::string path = folder / "large";
    std::string content = randomContent(size, 7);
    writeFile(path, content);
    setModificationTime(path, 1'600'000'000);
    const auto original = lookUp(path);

    // One byte at 1.5 MB: same size, same head and tail, so the same MD5.
    content[1'500'000] ^= 0x5A;
    writeFile(path, content);
    setModificationTime(path, 1'600'000'100);
    ASSERT_EQ(HashUtils::md5(path, size), original.md5Hash->hexStr());
    const auto changed = lookUp(path);
    EXPECT_EQ(changed.sha256Hash->hexStr(), HashUtils::sha256(path));
    EXPECT_NE(changed.sha256Hash->hexStr(), original.sha256Hash->hexStr());

    // Touched without change: computed again, and it keeps its identity.
    setModificationTime(path, 1'600'000'200);
    ReadCounter counter;
    HashUtils::md5(path, size);
    const int md5Reads = counter.take();
    EXPECT_EQ(lookUp(path).sha256Hash->hexStr(), changed.sha256Hash->hexStr());
    EXPECT_GT(counter.take(), md5Reads);

    // Unchanged: a hit by MD5 alone, also after a restart that reads the store.
    EXPECT_EQ(lookUp(path).sha256Hash->hexStr(), changed.sha256Hash->hexStr());
    EXPECT_EQ(counter.take(), md5Reads);
    clock->advance(std::chrono::seconds(301));
    lookUp(path);
    counter.take();
    ASSERT_TRUE(stored(path) && stored(path)->identity);
    load();
    EXPECT_EQ(lookUp(path).sha256Hash->hexStr(), changed.sha256Hash->hexStr());
    EXPECT_EQ(counter.take(), md5Reads);
}

// The platform gives every process without a code signature a CD hash of
// zeros: a record made under it was handed to any other unsigned file put at
// its path, whatever its content.
// The caller opened the file it judges: every digest is that descriptor's
// file's and the record is bound to its fstat, whatever is at the path by
// then. A file exchanged in at the path between the open and the reads gave
// the look-alike's identity with the original's SHA-256 before.
TEST_F(CertificateAndHashCacheTest, AFileTheCallerOpenedIsReadAndRecordedAsThatFile) {
    const std::string path = folder / "tool";
    const std::string original = randomContent(4096, 1);
    writeFile(path, original);
    const UniqueFd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(opened);
    struct stat status {};
    ASSERT_EQ(::fstat(opened.get(), &status), 0);
    const std::string other = folder / "other";
    writeFile(other, randomContent(4096, 2));
    ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);

    QMExecutableHashInfo answer;
    cache->getExecutableHashInfo(answer, path, std::hash<std::string>{}(path), 4096, std::nullopt,
                                 std::nullopt, opened.get(), BaselineFileIdentity::of(status));
    ASSERT_TRUE(answer.sha256Hash);
    EXPECT_EQ(answer.sha256Hash->hexStr(), *HashUtils::sha256String(original));
    EXPECT_EQ(answer.md5Hash->hexStr(), *HashUtils::md5OfOpened(opened.get(), 4096));
    // The signature was read at the path, from the other file: nothing is
    // recorded of it.
    EXPECT_FALSE(held(path));

    // A file that stayed at its path is recorded with the descriptor's status.
    const std::string kept = folder / "kept";
    writeFile(kept, original);
    const UniqueFd keptOpened(::open(kept.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(keptOpened);
    ASSERT_EQ(::fstat(keptOpened.get(), &status), 0);
    cache->getExecutableHashInfo(answer, kept, std::hash<std::string>{}(kept), 4096, std::nullopt,
                                 std::nullopt, keptOpened.get(), BaselineFileIdentity::of(status));
    const auto keptRecord = held(kept);
    ASSERT_TRUE(keptRecord);
    EXPECT_EQ(keptRecord->identity, BaselineFileIdentity::of(status));
    EXPECT_EQ(keptRecord->sha256Hash->hexStr(), *HashUtils::sha256String(original));

    // Read at the path again, the file now there is what is recorded.
    const auto now = lookUp(path);
    const auto record = held(path);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->sha256Hash->hexStr(), now.sha256Hash->hexStr());
    EXPECT_EQ(record->identity, BaselineFileIdentity::of(path));
}

// A decision whose message names the file by the status its record was
// taken of, and whose CD hash the record holds, is answered by that record
// without the file being looked at: removed from its path meanwhile, it is
// still the file the record describes. Any other status, CD hash or path
// gets no answer and leaves the caller's identity as it was.
TEST_F(CertificateAndHashCacheTest, ARecordAnswersByItsBoundStatusAndCDHashAlone) {
    const std::string path = folder / "signed";
    const std::string content = randomContent(4096, 1);
    writeFile(path, content);
    const UniqueFd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(opened);
    struct stat status {};
    ASSERT_EQ(::fstat(opened.get(), &status), 0);
    const BaselineFileIdentity bound = BaselineFileIdentity::of(status);
    QMExecutableHashInfo first;
    cache->getExecutableHashInfo(first, path, std::hash<std::string>{}(path), 4096, cdhash('A'), std::nullopt,
                                 opened.get(), bound);
    ASSERT_TRUE(held(path));
    ASSERT_TRUE(std::filesystem::remove(path));

    BaselineFileIdentity changed = bound;
    changed.changeTimeNs += 1;
    const struct {
        const char* name;
        std::string path;
        std::optional<CDHash> cd;
        BaselineFileIdentity identity;
        bool answered;
    } cases[] = {
        {"the bound status and the recorded CD hash", path, cdhash('A'), bound, true},
        {"another status", path, cdhash('A'), changed, false},
        {"another CD hash", path, cdhash('B'), bound, false},
        {"no CD hash", path, std::nullopt, bound, false},
        {"a path without a record", folder / "unknown", cdhash('A'), bound, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QMExecutableHashInfo answer;
        answer.qmHash = QMStringHash::fromHexStrWithoutSizeCheck("5A5A");
        std::optional<CDHash> cd = c.cd;
        EXPECT_EQ(cache->recordedExecutableHashInfo(answer, c.path, std::hash<std::string>{}(c.path), cd,
                                                    c.identity),
                  c.answered);
        if (c.answered) {
            ASSERT_TRUE(answer.sha256Hash && answer.md5Hash && answer.cdhash);
            EXPECT_EQ(answer.sha256Hash->hexStr(), *HashUtils::sha256String(content));
            EXPECT_EQ(answer.md5Hash->hexStr(), first.md5Hash->hexStr());
            EXPECT_EQ(answer.cdhash->hexStr(), cdhash('A').hexStr());
            EXPECT_FALSE(answer.qmHash);
        } else {
            EXPECT_TRUE(answer.qmHash);
            EXPECT_FALSE(answer.sha256Hash || answer.md5Hash || answer.cdhash);
            EXPECT_EQ(cd.has_value(), c.cd.has_value());
            if (cd) {
                EXPECT_EQ(cd->hexStr(), c.cd->hexStr());
            }
        }
    }
}

TEST_F(CertificateAndHashCacheTest, TheZeroCDHashOfAnUnsignedProcessAcceptsNoRecord) {
    const struct {
        const char* name;
        std::size_t size;
    } cases[] = {{"a small file", 4'096}, {"a large file", 3'000'000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder / ("unsigned-" + std::to_string(c.size));
        writeFile(path, randomContent(c.size, 1));
        setModificationTime(path, 1'600'000'000);
        const auto first = lookUp(path, cdhash('0'));
        writeFile(path, randomContent(c.size, 2));
        setModificationTime(path, 1'600'000'100);
        const auto second = lookUp(path, cdhash('0'));
        EXPECT_EQ(second.sha256Hash->hexStr(), HashUtils::sha256(path));
        EXPECT_NE(second.sha256Hash->hexStr(), first.sha256Hash->hexStr());
        EXPECT_EQ(second.cdhash->hexStr(), cdhash('0').hexStr());
    }
}

TEST_F(CertificateAndHashCacheTest, RecordsAreSavedInBatchesOrWhenDueAndTemporaryFilesNever) {
    const std::string path = folder / "tool";
    writeFile(path, "content");
    const std::string temporary = "/private/tmp/quillmark-never-there";
    cache->getExecutableHashInfo(temporary, 1, std::nullopt, std::nullopt);
    lookUp(path);
    // Every unchanged lookup without CDHash is a hit by MD5 and records again.
    for (int i = 3; i < CertificateAndHashCache::saveThreshold; ++i) lookUp(path);
    EXPECT_EQ(cache->newDataCount(), CertificateAndHashCache::saveThreshold - 1);
    EXPECT_FALSE(stored(path));

    lookUp(path);
    EXPECT_EQ(cache->newDataCount(), 0);
    EXPECT_TRUE(stored(path));
    EXPECT_FALSE(stored(temporary));
    EXPECT_TRUE(held(temporary));

    // Quiet for 300 seconds: nothing until the next record, which saves.
    const std::string other = folder / "other";
    writeFile(other, "other");
    clock->advance(std::chrono::seconds(299));
    lookUp(other);
    EXPECT_FALSE(stored(other));
    clock->advance(std::chrono::seconds(302));
    EXPECT_FALSE(stored(other));
    lookUp(path);
    EXPECT_TRUE(stored(other));
    EXPECT_EQ(cache->newDataCount(), 0);
}

// The code signature of a file the caller opened was read at its path, and
// only the path's identity afterwards was compared with the descriptor's. Its
// owner exchanged a signed program's folder in once the digests were read and
// exchanged it back once the signature was opened: the unsigned file got the
// other program's certificates, and its record kept them.
TEST_F(CertificateAndHashCacheTest,
       TheSignatureOfAFileTheCallerOpenedIsThatFilesWhateverThePathNamesMeanwhile) {
    const auto chain = test::TestCertificateChain::make("Exchanged");
    test::MachOOptions options;
    options.signature = test::MachOOptions::Signature::cms;
    options.identifier = "com.example.signed";
    options.signer = &chain.leaf;
    options.certificates = {&chain.intermediate, &chain.root};
    const std::string current = folder / "cur";
    const std::string other = folder / "other";
    std::filesystem::create_directory(current);
    std::filesystem::create_directory(other);
    const std::string path = current + "/tool";
    writeFile(path, randomContent(4096, 3));
    test::writeFile(other + "/tool", test::makeMachO(options).bytes, true);
    const auto exchange = [&] {
        return ::renameat2(AT_FDCWD, current.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0;
    };

    const UniqueFd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(opened);
    struct stat status {};
    ASSERT_EQ(::fstat(opened.get(), &status), 0);
    // In after the last digest read, back as soon as the signature's file
    // is open: the path names the opened file again when it is looked at.
    std::atomic<bool> exchangedIn{false};
    struct ExchangeBack final : QMSignedCodeReadGate {
        struct Open final : Pass {
            void readingPages(uint64_t) override {}
        };
        std::function<void()> back;
        std::unique_ptr<Pass> admit(uint64_t) override {
            back();
            return std::make_unique<Open>();
        }
    } gate;
    std::atomic<bool> exchangedBack{false};
    gate.back = [&] {
        if (exchangedIn.load() && !exchangedBack.exchange(true)) {
            EXPECT_TRUE(exchange());
        }
    };
    QMExecutableHashInfo answer;
    {
        const ScopedHashReadHook hook(std::make_shared<const HashReadHook>([&] {
            if (!exchangedIn.exchange(true)) {
                EXPECT_TRUE(exchange());
            }
        }));
        const QMSignedCodeReadGate::Scoped gated(gate);
        cache->getExecutableHashInfo(answer, path, std::hash<std::string>{}(path), 4096, std::nullopt,
                                     std::nullopt, opened.get(), BaselineFileIdentity::of(status));
    }
    ASSERT_TRUE(exchangedIn.load());
    if (!exchangedBack.load()) {
        ASSERT_TRUE(exchange());
    }
    ASSERT_EQ(BaselineFileIdentity::of(path), BaselineFileIdentity::of(status));
    EXPECT_FALSE(answer.certificatesData && !answer.certificatesData->empty());
    EXPECT_FALSE(answer.signatureIsValid.has_value());
    const auto record = held(path);
    EXPECT_FALSE(record && !record->certIndexes.empty());
}

TEST_F(CertificateAndHashCacheTest, SigningFindingsAreKeptWithTheRecordThroughAReopenedStore) {
    // A trusted chain; one program signed by it, another carrying a copy of
    // its signature chain but signed with a stranger's key.
    const auto chain = test::TestCertificateChain::make("Cache");
    test::TemporaryDirectory anchors;
    const std::string rootPEM = chain.root.pem();
    test::writeFile(anchors / "root.pem", std::vector<uint8_t>(rootPEM.begin(), rootPEM.end()));
    const ScopedSecTrustSettings trusted(
        std::make_shared<const SecTrustSettings>(SecTrustSettings{anchors.path().string()}));
    const auto stranger = test::makeIdentity("Stranger", nullptr, false);
    const auto program = [&](const std::string& name, const test::TestIdentity* forgingKey) {
        test::MachOOptions options;
        options.signature = test::MachOOptions::Signature::cms;
        options.identifier = "com.example." + name;
        options.signer = &chain.leaf;
        options.certificates = {&chain.intermediate, &chain.root};
        options.forgingKey = forgingKey;
        const std::string path = folder / name;
        test::writeFile(path, test::makeMachO(options).bytes, true);
        return path;
    };
    const std::string genuine = program("genuine", nullptr);
    const std::string copy = program("copy", &stranger);
    const struct {
        std::string path;
        bool valid;
    } cases[] = {{genuine, true}, {copy, false}};

    const auto expectFindings = [&](const char* when, bool byCDHash) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(when) + ": " + c.path);
            const auto answer = lookUp(c.path, byCDHash ? std::optional(cdhash('A')) : std::nullopt);
            EXPECT_EQ(answer.signatureIsValid, c.valid);
            EXPECT_EQ(answer.chainReachesAnchor, true);
            ASSERT_TRUE(answer.certificatesData);
            ASSERT_EQ(answer.certificatesData->size(), 3u);
            for (const QMCertificateData& certificate : *answer.certificatesData)
                EXPECT_EQ(certificate.isValid, c.valid) << certificate.subject;
        }
    };
    expectFindings("computed", true);
    expectFindings("from memory", true);
    clock->advance(std::chrono::seconds(301));
    expectFindings("from memory, by MD5", false);
    for (const auto& c : cases) ASSERT_TRUE(stored(c.path));
    load();
    expectFindings("after a restart", true);
}

}  // namespace
}  // namespace qm
