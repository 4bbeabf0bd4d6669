/*
 * Checks that a pinfolding report's start-time text survives copies and moves, and that a single
 * look at a file decides both whether its recorded MD5 may be reused and which identity the hash
 * cache keeps. The second test runs one file through a chain of changes, and each step starts from
 * the record the step before left behind. Cache writes are queued, so the test waits for them
 * before it reads or relies on a record.
 */
#include "agent/pinfolding/PinfoldingProcessEvents.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "agent/application-control/CertificateAndHashCache.h"
#include "platform/dispatch/Clock.h"
#include "shared/files/HashUtils.h"
#include "shared/stores/BaselineInternalStorage.h"
#include "shared/stores/FileInstallStorage.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

TEST(PinfoldedRepeatTimeTest, KeepsEveryTextWholeWhetherItFitsInsideOrNot) {
    const std::string cases[] = {
        "",
        "2026-12-14 09:37:02",
        std::string(31, 'a'),
        std::string(32, 'b'),
        "2026-12-14 09:37:02.123456789 +0000 with a zone name that is long",
    };
    for (const auto& text : cases) {
        // Names the text in a failure message, since the loop runs the same checks for each
        // length.
        SCOPED_TRACE(text);
        const PinfoldedRepeatTime time(text);
        EXPECT_EQ(time.view(), text);
        // As a queued report carries it.
        PinfoldedRepeatTime copied = time;
        // The copy is not read after the move; only the text that arrived in the new object
        // counts.
        const PinfoldedRepeatTime moved = std::move(copied);
        EXPECT_EQ(moved.view(), text);
    }
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Sets access and modification time to the same whole second, so a step can differ from the last
// one by its time alone, however fast the test runs. A failed assertion leaves this helper only,
// not the test that called it.
void setModificationTime(const std::string& path, time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// One look at the file feeds both the MD5 reuse and the hash cache; the MD5
// is only reused while the file is the one recorded.
TEST(PinfoldingLookAtFileTest, TheRecordedMD5IsReusedOnlyForTheUnchangedFile) {
    test::TemporarySystemRoot root;
    test::TemporaryDirectory folder;
    CertificateAndHashCache hashes(std::make_shared<ManualClock>());
    const FileInstallStorage noInstalls;
    auto reads = std::make_shared<std::atomic<int>>(0);
    // Counts file reads made for hashing while the hook is in scope; the count is shared because
    // the hook holds its own reference to it.
    ScopedHashReadHook hook(std::make_shared<const HashReadHook>([reads] { ++*reads; }));

    const std::string path = folder / "tool";
    writeFile(path, "first content");
    setModificationTime(path, 1'600'000'000);
    const auto recorded = hashes.getExecutableHashInfo(path, 13, std::nullopt, std::nullopt);
    // The record is written by a queued change; without this wait the first case could look before
    // there is anything to reuse.
    hashes.baselineInternalStorage().waitForQueuedChanges();

    // `size` is the size handed to the look, not the one on disk, and `reused` says whether the
    // recorded MD5 may serve.
    struct Case {
        const char* what;
        std::function<void()> change;
        int64_t size;
        bool reused;
    };
    // The order matters. Both contents are 13 bytes long, so asking for 14 has to miss. The touch
    // misses too, but completing that step records the new time, which is why the following
    // unchanged step hits again.
    const Case cases[] = {
        {"unchanged", [] {}, 13, true},
        {"another size asked", [] {}, 14, false},
        {"touched", [&] { setModificationTime(path, 1'600'000'100); }, 13, false},
        {"unchanged after the touch", [] {}, 13, true},
        {"rewritten, same size",
         [&] {
             writeFile(path, "other content");
             setModificationTime(path, 1'600'000'200);
         },
         13, false},
        {"gone", [&] { std::filesystem::remove(path); }, 13, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        const PinfoldingFileLook look = pinfoldingLookAtFile(hashes, path, c.size);
        EXPECT_EQ(look.identity, BaselineFileIdentity::of(path));
        EXPECT_EQ(look.unchangedMD5.has_value(), c.reused);
        const bool exists = std::filesystem::exists(path);
        const auto md5 = exists ? HashUtils::md5(path, c.size) : std::nullopt;
        if (c.reused) {
            EXPECT_EQ(look.unchangedMD5->hexStr(), md5);
        }

        QMProcessEvent event("", "", "", false, QMPolicyActionId::permit, QMEventActionType::network, "", "",
                             path, "", "", "alice", QMEncryptionStatus::notEncrypted,
                             QMElevationStatus::doNotElevate, {""}, 1000, c.size, "", std::nullopt,
                             std::nullopt, false, false, QMExecutableHashInfo(), {});
        // Zeroed after the expected MD5 was worked out above, so that only reads made while
        // completing the event are counted.
        reads->store(0);
        completePinfoldingProcessEvent(event, hashes, noInstalls, look);
        hashes.baselineInternalStorage().waitForQueuedChanges();
        const QMExecutableHashInfo& info = event.executableHashInfo();
        if (c.reused) {
            // With a reused MD5 the SHA-256 has to come from the cache as well, since even one
            // read would show here.
            EXPECT_EQ(reads->load(), 0);
        }
        // Hashed afresh from the disk as the reference; for the removed file both sides must be
        // without a value.
        const auto sha256 = exists ? HashUtils::sha256(path) : std::nullopt;
        EXPECT_EQ(info.sha256Hash.has_value(), sha256.has_value());
        if (sha256) {
            EXPECT_EQ(info.sha256Hash->hexStr(), *sha256);
        }
        if (md5) {
            EXPECT_EQ(info.md5Hash->hexStr(), *md5);
        }
        // The record keeps the identity of that look.
        const auto held = hashes.baselineInternalStorage().cachedBaselineFiles().files;
        const auto found = held.find(path);
        // Stops the test here, because the next line dereferences the iterator. A record is
        // expected even for the removed file.
        ASSERT_NE(found, held.end());
        EXPECT_EQ(found->second.identity, look.identity);
    }
    EXPECT_TRUE(recorded.sha256Hash);
}

}  // namespace
}  // namespace qm
