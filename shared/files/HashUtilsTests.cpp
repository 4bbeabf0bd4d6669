/*
 * Checks the digests of files, file lists and texts against values computed over the same bytes
 * held in memory, and against a few fixed vectors. Tests write reproducible content into a
 * directory of their own, work out the expected input by hand (whole content, or head, tail and
 * size) and compare. The size a test declares, not the length of the file, picks the MD5 rule, so
 * many calls declare a size the file does not have. To act between two reads or count them, a test
 * installs a read hook before it calls the digest; the hook's scope must end before the next one
 * is wanted. Failures come in two forms, an empty optional or a thrown HashError, and the tests
 * pin which operation uses which.
 */
#include "shared/files/HashUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "platform/root/Hex.h"
#include "platform/root/UniqueFd.h"
#include "shared/files/HashError.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

// The last size hashed whole: a declared 1,024,000 takes the whole content, 1,024,001 takes head,
// tail and size.
constexpr int64_t kLimit = HashUtils::largeFileLimit;

// Hashes the bytes in one OpenSSL call, without touching HashUtils, so an expected value cannot
// share a mistake with the code under test. The call sets `length` to the digest's real size, 16
// for MD5 and 32 for SHA-256, and only that part of the larger buffer becomes hex.
std::string hexDigest(const EVP_MD* algorithm, const std::string& bytes) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), value, &length, algorithm, nullptr);
    return hexText({value, length}, HexCase::upper);
}
std::string md5Of(const std::string& bytes) {
    return hexDigest(EVP_md5(), bytes);
}
std::string sha256Of(const std::string& bytes) {
    return hexDigest(EVP_sha256(), bytes);
}

// Lowest byte first, in eight bytes whatever the value: 1,024,001 is 0xFA001 and gives 01 A0 0F 00
// 00 00 00 00. The cast to unsigned makes the shifts work on the plain bit pattern.
std::string sizeBytes(int64_t size) {
    std::string bytes;
    for (int i = 0; i < 8; ++i) bytes += static_cast<char>((static_cast<uint64_t>(size) >> (8 * i)) & 0xFF);
    return bytes;
}

// What the MD5 of a large file is taken over.
std::string largeInput(const std::string& content, int64_t declaredSize) {
    // Needs content of at least kLimit bytes; with less, the unsigned subtraction wraps and substr
    // throws. For 1,500,000 bytes the tail starts at 476,000, inside the head, and the result is
    // 2,048,008 bytes long: two full blocks and the size.
    return content.substr(0, kLimit) + content.substr(content.size() - kLimit) + sizeBytes(declaredSize);
}

// Same size and seed give the same bytes on every run, so content can be rebuilt instead of
// stored. With one seed a shorter result is a prefix of a longer one; tests that need unrelated
// content pass another seed.
std::string patterned(std::size_t size, unsigned seed = 1) {
    std::string bytes(size, '\0');
    uint32_t state = seed;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        // Takes the top byte because the low bits of a generator modulo 2^32 repeat quickly: the
        // lowest byte alone would cycle after at most 256 steps, and blocks read from the wrong
        // offset could then look alike.
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// GoogleTest builds a new fixture for each test, so file names such as "a" or "file" can be reused
// between tests without meeting each other's content.
class HashUtilsTest : public ::testing::Test {
  protected:
    // Makes the parent folders first, so a name like "ext/sub/c.js" works. An existing file is
    // truncated and rewritten in place. The stream is a temporary that closes at the end of its
    // statement, so the content has reached the file before the path is returned.
    std::string write(const std::string& name, const std::string& content) {
        const std::string path = directory_ / name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    test::TemporaryDirectory directory_;
};

// The expected values are literals, so this test also guards the helpers' assumptions: upper-case
// digits, and a real digest for zero bytes rather than none.
TEST_F(HashUtilsTest, PublishedVectors) {
    EXPECT_EQ(HashUtils::sha256String("abc"),
              "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    EXPECT_EQ(HashUtils::sha256String(""),
              "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");

    const std::string abc = write("abc", "abc");
    EXPECT_EQ(HashUtils::md5(abc, 3), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(HashUtils::sha256(abc), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");

    const std::string empty = write("empty", "");
    EXPECT_EQ(HashUtils::md5(empty, 0), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(HashUtils::sha256(empty), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");

    const std::string fox = write("fox", "The quick brown fox jumps over the lazy dog");
    EXPECT_EQ(HashUtils::md5(fox, 43), "9E107D9D372BB6826BD81D3542A419D6");
    EXPECT_EQ(HashUtils::sha256(fox), "D7A8FBB307D7809469CA9ABCB0082E4F8D5651E46D3CDB762D02D0BF37C9E592");
}

// `large` states which rule a row must fall under, and the expected MD5 is built from it. The
// SHA-256 is compared with the whole content in every row, since the declared size has no part in
// it.
TEST_F(HashUtilsTest, MD5CoversHeadTailAndSizeAboveTheLimit) {
    struct Case {
        std::size_t fileSize;
        int64_t declaredSize;
        bool large;
    };
    // The rows sit on both sides of the limit and then split declared size from real length. With
    // 3,000,000 bytes declared as 5,000,000, the head is bytes 0 to 1,023,999, the tail starts at
    // 1,976,000 and the eight size bytes spell 5,000,000. Zero and -1 are not above the limit, so
    // they mean the whole content.
    const Case cases[] = {
        {static_cast<std::size_t>(kLimit), kLimit, false},
        {static_cast<std::size_t>(kLimit) + 1, kLimit + 1, true},
        {1'500'000, 1'500'000, true},  // head and tail share 548,000 bytes, hashed twice
        {2 * static_cast<std::size_t>(kLimit), 2 * kLimit, true},
        {3'000'000, 3'000'000, true},
        {3'000'000, 5'000'000, true},  // the declared size is fed, not the length found
        {3'000'000, kLimit, false},    // declared small: the whole current content, no size bytes
        {3'000'000, -1, false},
        {5'000'000, 5'000'000, true},  // digests side by side, as from 1 MiB on
        {5'000'000, 0, false},
        {100, 0, false},
    };
    for (const auto& c : cases) {
        const std::string content = patterned(c.fileSize, static_cast<unsigned>(c.fileSize));
        const std::string path = write("file", content);
        const std::string expected = c.large ? md5Of(largeInput(content, c.declaredSize)) : md5Of(content);
        EXPECT_EQ(HashUtils::md5(path, c.declaredSize), expected)
            << c.fileSize << " declared " << c.declaredSize;
        EXPECT_EQ(HashUtils::sha256(path), sha256Of(content));

        // The single pass must give the same pair as the two separate operations, including where
        // MD5 skips the middle that SHA-256 still needs.
        const auto both = HashUtils::md5AndSha256(path, c.declaredSize);
        EXPECT_EQ(both.md5, expected) << c.fileSize << " declared " << c.declaredSize;
        EXPECT_EQ(both.sha256, sha256Of(content));
    }
}

// The status that comes with the digests is the one of the file they were
// read from, even when another file took its name while it was read.
TEST_F(HashUtilsTest, TheOpenedStatusIsTheHashedFilesNotTheOneNowAtItsPath) {
    const std::string content = patterned(1000);
    const std::string path = write("hashed", content);
    const std::string other = write("other", patterned(2000));
    // Taken before the swap, while the path still names the file to be hashed; afterwards the path
    // leads to the other inode.
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    bool swapped = false;
    const ScopedHashReadHook hook(std::make_shared<const HashReadHook>([&] {
        // The hook runs after every read, but the rename can happen once only: a second one would
        // find no source file and throw. The open file keeps its length, so its digest is still
        // given.
        if (!std::exchange(swapped, true)) std::filesystem::rename(other, path);
    }));

    const auto both = HashUtils::md5AndSha256(path, 1000);

    ASSERT_TRUE(both.sha256);
    EXPECT_EQ(both.sha256, sha256Of(content));
    ASSERT_TRUE(both.opened);
    EXPECT_EQ(both.opened->inode, static_cast<int64_t>(before.st_ino));
    EXPECT_EQ(both.opened->device, static_cast<int64_t>(before.st_dev));
    EXPECT_EQ(both.opened->size, 1000);
    // Seconds are widened to 64 bits before the multiplication, to match the nanosecond count in
    // the status. The change time is not compared: replacing a file's name can itself update it.
    EXPECT_EQ(both.opened->modificationTimeNs,
              static_cast<int64_t>(before.st_mtim.tv_sec) * 1'000'000'000 + before.st_mtim.tv_nsec);
}

// The caller's descriptor is the file read, whatever comes to lie at its
// path after the open, and is read by position: its offset is left alone,
// so one descriptor serves every digest of a decision.
TEST_F(HashUtilsTest, DigestsOfAnOpenedFileReadThatFileWhateverLiesAtItsPath) {
    // 2,048,017 bytes: head and tail leave 17 bytes between them that the MD5 skips and the
    // SHA-256 covers.
    const int64_t largeSize = HashUtils::largeFileLimit * 2 + 17;
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {{"small", patterned(1000)},
                          {"large", patterned(static_cast<std::size_t>(largeSize))}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write(c.name, c.content);
        const auto size = static_cast<int64_t>(c.content.size());
        // Computed through the path before the replacement below, so it stands for the original
        // file. The dereference relies on that file being readable here.
        const std::string expectedMD5 = *HashUtils::md5(path, size);
        const UniqueFd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(opened);
        // The replacement has the same length and differs only in its bytes (seed 7), so no size
        // check could tell the two apart; a digest that reopened the path would simply come out
        // wrong.
        std::filesystem::rename(write(std::string(c.name) + "-other", patterned(c.content.size(), 7)), path);

        EXPECT_EQ(HashUtils::md5OfOpened(opened.get(), size), expectedMD5);
        EXPECT_EQ(HashUtils::sha256OfOpened(opened.get(), path), sha256Of(c.content));
        const auto both = HashUtils::md5AndSha256OfOpened(opened.get(), path, size);
        EXPECT_EQ(both.md5, expectedMD5);
        EXPECT_EQ(both.sha256, sha256Of(c.content));
        // A seek by zero reports the offset without moving it. It is still 0, where open left it,
        // after three digests over the same descriptor.
        EXPECT_EQ(::lseek(opened.get(), 0, SEEK_CUR), 0);
    }
    // A bad descriptor follows the same split as a path that cannot be opened: MD5 gives none,
    // SHA-256 throws. The path given here is used for the error alone.
    EXPECT_EQ(HashUtils::md5OfOpened(-1, 10), std::nullopt);
    EXPECT_THROW(HashUtils::sha256OfOpened(-1, "/nowhere"), HashError);
}

// Declaring 1,024,001 asks for a head block of 1,024,000 bytes that a 1000-byte file cannot fill.
// The combined call loses only its MD5; the SHA-256 does not depend on the declared size and still
// comes.
TEST_F(HashUtilsTest, LargeFileShorterThanItsBlockHasNoMD5) {
    const std::string content = patterned(1000);
    const std::string path = write("short", content);
    EXPECT_FALSE(HashUtils::md5(path, kLimit + 1));
    const auto both = HashUtils::md5AndSha256(path, kLimit + 1);
    EXPECT_FALSE(both.md5);
    EXPECT_EQ(both.sha256, sha256Of(content));
}

TEST_F(HashUtilsTest, LargeFilesWithEqualEndsShareTheirMD5Only) {
    std::string first = patterned(3'000'000);
    std::string second = first;
    // Byte 1,500,000 lies between the end of the head (1,024,000) and the start of the tail
    // (1,976,000), so flipping a bit there is invisible to the MD5 and changes the SHA-256.
    second[1'500'000] ^= 1;
    const std::string a = write("a", first), b = write("b", second);
    EXPECT_EQ(HashUtils::md5(a, 3'000'000), HashUtils::md5(b, 3'000'000));
    EXPECT_NE(HashUtils::sha256(a), HashUtils::sha256(b));
}

TEST_F(HashUtilsTest, UnreadableFilesGiveNoDigestAndSHA256Throws) {
    const std::string missing = directory_ / "missing";
    EXPECT_FALSE(HashUtils::md5(missing, 10));
    // Caught by hand rather than with EXPECT_THROW because the error's case, code, path and text
    // are part of what callers get. The trailing 2 in the message is the value of ENOENT.
    try {
        HashUtils::sha256(missing);
        FAIL() << "no error";
    } catch (const HashError& error) {
        EXPECT_EQ(error.errorCase(), HashError::Case::openFileFailed);
        EXPECT_EQ(error.code(), ENOENT);
        EXPECT_EQ(error.path(), missing);
        EXPECT_EQ(std::string(error.what()), "Cannot open file '" + missing + "' to read hash with code 2");
        EXPECT_EQ(error.description(), error.what());
    }
    EXPECT_THROW(HashUtils::md5AndSha256(missing, 10), HashError);

    // A folder opens but cannot be read: a read error, never the digest of
    // what was read before it.
    const std::string folder = directory_.path().string();
    EXPECT_FALSE(HashUtils::md5(folder, 10));
    // The second size goes through the head-and-tail rule, so both ways of reading meet the
    // folder's read error.
    EXPECT_FALSE(HashUtils::md5(folder, kLimit + 10));
    EXPECT_FALSE(HashUtils::sha256(folder));
    const auto both = HashUtils::md5AndSha256(folder, 10);
    EXPECT_FALSE(both.md5);
    EXPECT_FALSE(both.sha256);

    // A named pipe without a writer neither blocks nor gives a digest.
    const std::string pipe = directory_ / "pipe";
    // An ordinary blocking open of a pipe for reading waits for a writer. None exists here, so an
    // operation that opened it that way would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_FALSE(HashUtils::md5(pipe, 10));
    EXPECT_FALSE(HashUtils::sha256(pipe));
    // Nor does a script that is a link to an endless device.
    const std::string endless = directory_ / "endless.js";
    // Opening follows the link to a device that has no end, so a loop reading until end of file
    // would not return, and the declared 10 bytes do not bound it.
    std::filesystem::create_symlink("/dev/zero", endless);
    EXPECT_FALSE(HashUtils::sha256(std::vector<std::string>{endless}));
    EXPECT_FALSE(HashUtils::md5({{endless, 10}}));
}

// A file that changes its length between two reads has no content the
// digest could stand for: a shorter file gave the digest of a prefix, a file
// rewritten in place the head of one content with the tail of another.
TEST_F(HashUtilsTest, FileThatShrinksWhileReadGetsNoDigestOfAPrefix) {
    // One thread below 1 MiB (the tail block overlapping the head), two above.
    for (const std::size_t kSize : {std::size_t{1'040'000}, std::size_t{3'000'000}}) {
        const std::string content = patterned(kSize, 3);
        const std::string path = directory_ / "changing";
        const int64_t size = static_cast<int64_t>(kSize);

        struct Change {
            const char* name;
            std::function<void()> apply;
        };
        // Each change keeps the inode, so the open descriptor sees it. For 3,000,000 bytes the
        // lengths become 1,500,000, 2,500,000 and 3,100,000. Growing leaves every original byte in
        // place, yet must fail too: any change of length voids the digest, not just a loss of
        // bytes.
        const Change changes[] = {
            {"unchanged", [] {}},
            {"truncated", [&] { ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kSize / 2)), 0); }},
            {"rewritten shorter",
             [&] {
                 std::ofstream(path, std::ios::binary | std::ios::trunc) << patterned(kSize - kSize / 6, 9);
             }},
            {"grown",
             [&] { std::ofstream(path, std::ios::binary | std::ios::app) << patterned(100'000, 5); }},
        };
        struct Operation {
            const char* name;
            std::function<std::vector<std::optional<std::string>>()> run;
            std::vector<std::optional<std::string>> unchanged;
        };
        const std::string wholeMD5 = md5Of(content), largeMD5 = md5Of(largeInput(content, size)),
                          sha256 = sha256Of(content);
        // A declared size of 0 selects the whole-content MD5 and `size`, above the limit in both
        // rounds, selects head and tail. `unchanged` holds the expected digests in the order `run`
        // returns them.
        const Operation operations[] = {
            {"sha256", [&] { return std::vector{HashUtils::sha256(path)}; }, {sha256}},
            {"md5 whole", [&] { return std::vector{HashUtils::md5(path, 0)}; }, {wholeMD5}},
            {"md5 head and tail", [&] { return std::vector{HashUtils::md5(path, size)}; }, {largeMD5}},
            {"both whole",
             [&] {
                 const auto both = HashUtils::md5AndSha256(path, 0);
                 return std::vector{both.md5, both.sha256};
             },
             {wholeMD5, sha256}},
            {"both head and tail",
             [&] {
                 const auto both = HashUtils::md5AndSha256(path, size);
                 return std::vector{both.md5, both.sha256};
             },
             {largeMD5, sha256}},
            {"list md5",
             [&] {
                 return std::vector{HashUtils::md5({{path, size}})};
             },
             {largeMD5}},
            {"list sha256", [&] { return std::vector{HashUtils::sha256(std::vector{path})}; }, {sha256}},
        };

        for (const auto& change : changes) {
            for (const auto& operation : operations) {
                // Restores the content each time, since the previous operation's hook may have
                // cut, replaced or extended it. This must come before the hook is installed and
                // the digest starts.
                std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
                int reads = 0;
                const ScopedHashReadHook hook(std::make_shared<const HashReadHook>([&] {
                    // Applied after the first read only, so the file has one length for that read
                    // and another for the rest.
                    if (++reads == 1) change.apply();
                }));
                const auto digests = operation.run();
                // Shows that the change really fell between reads. With a single read it would
                // come after all content was taken, and the checks below would prove nothing about
                // a changing file.
                EXPECT_GT(reads, 1) << operation.name;
                const bool unchanged = std::string_view(change.name) == "unchanged";
                for (std::size_t i = 0; i < digests.size(); ++i) {
                    if (unchanged) {
                        EXPECT_EQ(digests[i], operation.unchanged[i]) << operation.name;
                    } else {
                        // Holds for every digest an operation returns, so a combined call must
                        // drop both its MD5 and its SHA-256.
                        EXPECT_FALSE(digests[i]) << operation.name << " of a file " << change.name << ": "
                                                 << digests[i].value_or("");
                    }
                }
            }
        }
    }
}

TEST_F(HashUtilsTest, ListDigestsIgnoreTheGivenOrder) {
    const std::string large = patterned(1'500'000);
    const std::string a = write("ext/a.js", "alpha"), b = write("ext/b.js", large),
                      c = write("ext/sub/c.js", "gamma");
    const auto md5 = HashUtils::md5({{c, 5}, {a, 5}, {b, 1'500'000}});
    // One running MD5 over the files in path order a, b, sub/c. The large one contributes its
    // head, tail and size bytes, the five-byte ones just their content, with no separator between
    // files.
    EXPECT_EQ(md5, md5Of("alpha" + largeInput(large, 1'500'000) + "gamma"));
    EXPECT_EQ(HashUtils::md5({{b, 1'500'000}, {c, 5}, {a, 5}}), md5);

    const auto sha = HashUtils::sha256(std::vector<std::string>{c, b, a});
    EXPECT_EQ(sha, sha256Of("alpha" + large + "gamma"));
    EXPECT_EQ(HashUtils::sha256(std::vector<std::string>{a, c, b}), sha);

    // Composed order: "é" written decomposed still sorts after "f".
    const std::string decomposed = write("e\xCC\x81.js", "second"), f = write("f.js", "first");
    // The name is "e" followed by U+0301, which composes to U+00E9, code point 233, after "f" at
    // 102. Comparing the raw bytes would put "e" (101) first and hash "secondfirst".
    EXPECT_EQ(HashUtils::sha256(std::vector<std::string>{decomposed, f}), sha256Of("firstsecond"));
    EXPECT_EQ(HashUtils::md5({{decomposed, 6}, {f, 5}}), md5Of("firstsecond"));
}

TEST_F(HashUtilsTest, ListDigestsOfNothingOrWithAnUnreadableFile) {
    EXPECT_FALSE(HashUtils::md5(std::vector<std::pair<std::string, int64_t>>{}));
    EXPECT_FALSE(HashUtils::sha256(std::vector<std::string>{}));

    const std::string a = write("a.js", "alpha");
    const std::string missing = directory_ / "gone.js";
    // One unreadable file voids the list's MD5 even though the other could be read. The SHA-256
    // below throws instead, and its error names the missing file, not the first of the list.
    EXPECT_FALSE(HashUtils::md5({{a, 5}, {missing, 5}}));
    try {
        HashUtils::sha256(std::vector<std::string>{a, missing});
        FAIL() << "no error";
    } catch (const HashError& error) {
        EXPECT_EQ(error.path(), missing);
    }
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// A sparse file costs its owner a few kilobytes whatever its length, and the
// digests read every byte of it: a decision waited minutes for a file of
// hundreds of gigabytes. Beyond the caller's limit nothing is read at all.
TEST_F(HashUtilsTest, FilesBeyondTheLimitAreRefusedUnread) {
    constexpr uint64_t kSmallLimit = 4096;
    const std::string content = patterned(kSmallLimit);
    // The limit is inclusive: 4096 bytes under a limit of 4096 are hashed, 4097 are refused. The
    // sparse rows apply the real decision limit to files just past it and far past it.
    const struct {
        const char* name;
        uint64_t size;
        uint64_t limit;
        bool hashed;
    } cases[] = {
        {"at the limit", kSmallLimit, kSmallLimit, true},
        {"a byte beyond the limit", kSmallLimit + 1, kSmallLimit, false},
        {"a sparse file beyond the decision limit", uint64_t{HashUtils::decisionHashLimit} + 1,
         uint64_t{HashUtils::decisionHashLimit}, false},
        {"a sparse file of 200 GiB", uint64_t{200} << 30, uint64_t{HashUtils::decisionHashLimit}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write("program", content);
        // Extending a file this way sets its length without writing data, so even 200 GiB is made
        // at once. In the first row the length is already 4096 and the content stays as written,
        // which is why its digest can be compared with `content`.
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.size)), 0);
        int reads = 0;
        const ScopedHashReadHook hook(std::make_shared<const HashReadHook>([&] { ++reads; }));
        const auto size = static_cast<int64_t>(c.size);
        // The three operations that report a file beyond the limit by throwing, wrapped alike so
        // that one loop can check the same error for each.
        const std::function<std::optional<std::string>()> digests[] = {
            [&] { return HashUtils::sha256(path, c.limit); },
            [&] { return HashUtils::md5AndSha256(path, size, c.limit).sha256; },
            [&] { return HashUtils::sha256(std::vector<std::string>{path}, c.limit); },
        };
        for (const auto& digest : digests) {
            if (c.hashed) {
                EXPECT_EQ(digest(), sha256Of(content));
                continue;
            }
            try {
                digest();
                ADD_FAILURE() << "no error";
            } catch (const HashError& error) {
                EXPECT_EQ(error.errorCase(), HashError::Case::fileTooLarge);
                EXPECT_EQ(error.code(), EFBIG);
                EXPECT_EQ(error.path(), path);
                EXPECT_EQ(error.description(), "File '" + path + "' of " + std::to_string(c.size) +
                                                   " bytes is beyond the " + std::to_string(c.limit) +
                                                   " bytes hashed for a decision");
            }
        }
        // The list's MD5 gives none rather than throwing, as for a read error.
        EXPECT_EQ(HashUtils::md5({{path, size}}, c.limit).has_value(), c.hashed);
        if (!c.hashed) {
            // The count spans all the digests above, the list's MD5 included: zero means each
            // compared the opened file's length with the limit before its first read.
            EXPECT_EQ(reads, 0);
        }
    }
}

// A file declared small is read whole; when the file opened at its path is
// far larger than declared (swapped since the size was taken), the read is
// held to the limit instead of to whatever length that file has.
TEST_F(HashUtilsTest, FileLargerThanDeclaredIsNotReadWholeBeyondTheLimit) {
    constexpr uint64_t kSmallLimit = 4096;
    const std::string content = patterned(kSmallLimit);
    // Every declared size here is below the large-file limit, so each row asks for the whole
    // content. What is held against 4096 is the length of the opened file: 4097 bytes declared as
    // 100 are refused, although 100 would fit.
    const struct {
        const char* name;
        uint64_t size;
        int64_t declared;
        bool hashed;
    } cases[] = {
        {"small, as declared", kSmallLimit, static_cast<int64_t>(kSmallLimit), true},
        {"declared small, beyond the limit", kSmallLimit + 1, 100, false},
        {"declared with no size, beyond the limit", kSmallLimit + 1, 0, false},
        {"declared small, a sparse gigabyte", uint64_t{1} << 30, 100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write("swapped", content);
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.size)), 0);
        int reads = 0;
        const ScopedHashReadHook hook(std::make_shared<const HashReadHook>([&] { ++reads; }));
        EXPECT_EQ(HashUtils::md5(path, c.declared, kSmallLimit).has_value(), c.hashed);
        if (!c.hashed) {
            EXPECT_EQ(reads, 0);
        }
    }
}

// The limit of a list holds for its files together, as they are opened.
TEST_F(HashUtilsTest, AListIsLimitedByTheSumOfItsFiles) {
    const std::string a = write("ext/a.js", patterned(3000, 1));
    const std::string b = write("ext/b.js", patterned(3000, 2));
    // Each file fits the limit alone, so only the sum decides: 3000 + 3000 is allowed at 6000 and
    // refused at 5999, by an error for SHA-256 and by none for MD5.
    EXPECT_TRUE(HashUtils::sha256(std::vector<std::string>{a, b}, 6000));
    EXPECT_TRUE(HashUtils::md5({{a, 3000}, {b, 3000}}, 6000));
    EXPECT_THROW(HashUtils::sha256(std::vector<std::string>{a, b}, 5999), HashError);
    EXPECT_FALSE(HashUtils::md5({{a, 3000}, {b, 3000}}, 5999));
}

}  // namespace
}  // namespace qm
