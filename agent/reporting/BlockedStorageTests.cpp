/*
 * Exercises BlockedStorage through its public calls: which records count as equal, removal by
 * path, the size cap and use from several threads. Records come from one fixture and are told
 * apart by path and date. Where contents matter, they are compared as `path@date` strings in list
 * order, so one comparison covers both membership and order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/reporting/BlockedStorage.h"
#include "agent/reporting/testing/ReportingFixtures.h"

namespace qm {
namespace {

NotificationFileInfo blocked(std::string path, std::string dateTime = "2026-12-13 10:00:00") {
    NotificationFileInfo info(test::fixtureProcessEvent(std::move(path)));
    info.setDateTime(std::move(dateTime));
    return info;
}

std::vector<std::string> pathsOf(const BlockedStorage& storage) {
    std::vector<std::string> paths;
    for (const auto& info : storage.getBlockedFiles())
        paths.push_back(info.fullPath() + "@" + info.dateTime());
    return paths;
}

TEST(BlockedStorageTest, EqualRecordsAreOneItemAndTheNewestReplacesIt) {
    struct Case {
        std::string name;
        std::function<NotificationFileInfo()> second;
        std::vector<std::string> paths;
    };
    // Each second record follows `/a` at the default date. One expected path means the two count
    // as equal; two mean both are kept, oldest first.
    const std::vector<Case> cases = {
        {"same record", [] { return blocked("/a"); }, {"/a@2026-12-13 10:00:00"}},
        {"another date",
         [] { return blocked("/a", "2026-12-13 10:00:05"); },
         {"/a@2026-12-13 10:00:00", "/a@2026-12-13 10:00:05"}},
        {"subject in other letter case",
         [] {
             auto info = blocked("/a");
             info.setCerts({QMCertificateData(SHA256Hash(), "AE\xCC\x81", false)});
             return info;
         },
         {"/a@2026-12-13 10:00:00"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BlockedStorage storage;
        storage.add(blocked("/a"));
        storage.add(c.second());
        EXPECT_EQ(pathsOf(storage), c.paths);
        // The record added last is the one kept.
        EXPECT_EQ(storage.getBlockedFiles().back().certs(), c.second().certs());
        // Equal records may still differ in details, so the validity flag is compared by itself.
        // Indexing [0] relies on the fixture supplying at least one certificate.
        EXPECT_EQ(storage.getBlockedFiles().back().certs()[0].isValid, c.second().certs()[0].isValid);
    }
}

TEST(BlockedStorageTest, RemovesExactPathsAndEverything) {
    BlockedStorage storage;
    EXPECT_TRUE(storage.getBlockedFiles().empty());
    storage.add(blocked("/Apps/Tool"));
    // Another date makes this a separate item, so the single remove below has to take out two. The
    // lower-case path and the longer `/Apps/Tool2` must both survive it.
    storage.add(blocked("/Apps/Tool", "later"));
    storage.add(blocked("/apps/tool"));
    storage.add(blocked("/Apps/Tool2"));
    storage.remove("/Apps/Tool");
    EXPECT_EQ(pathsOf(storage), (std::vector<std::string>{"/apps/tool@2026-12-13 10:00:00",
                                                          "/Apps/Tool2@2026-12-13 10:00:00"}));
    storage.remove("/missing");
    EXPECT_EQ(storage.getBlockedFiles().size(), 2u);
    storage.removeAll();
    EXPECT_TRUE(storage.getBlockedFiles().empty());
}

// Nothing bounded the list: a program blocked in a loop grew it, and the
// agent's memory, without end.
TEST(BlockedStorageTest, AThousandAndOneBlocksKeepTheNewestThousand) {
    BlockedStorage storage;
    // This runs 1001 times: adding date 1000 to a list holding 0 to 999 drops 0 and leaves 1 to
    // 1000.
    for (int i = 0; i <= 1000; ++i) storage.add(blocked("/loop", std::to_string(i)));
    const auto items = storage.getBlockedFiles();
    // Fatal on failure, since front() and back() on an empty vector would be undefined.
    ASSERT_EQ(items.size(), 1000u);
    EXPECT_EQ(items.front().dateTime(), "1");
    EXPECT_EQ(items.back().dateTime(), "1000");

    // Adding an item already held drops nothing.
    storage.add(blocked("/loop", "500"));
    // Date 500 is taken out first, leaving 999 items, so the cap is not reached: 1 stays in front
    // and 500 moves to the back.
    EXPECT_EQ(storage.getBlockedFiles().size(), 1000u);
    EXPECT_EQ(storage.getBlockedFiles().front().dateTime(), "1");
    EXPECT_EQ(storage.getBlockedFiles().back().dateTime(), "500");
}

TEST(BlockedStorageTest, WritersAndReadersShareTheList) {
    BlockedStorage storage;
    std::vector<std::thread> threads;
    // Four threads add 300 records each, 1200 in all, so the cap can be reached while others
    // remove and read. The interleaving varies from run to run, which is why only the upper bound
    // is checked at the end.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                storage.add(blocked("/t" + std::to_string(t), std::to_string(i)));
                // The index wraps, so thread 3 removes `/t0`: each thread deletes records that
                // another one is adding.
                if (i % 50 == 0) storage.remove("/t" + std::to_string((t + 1) % 4));
                if (i % 10 == 0) (void)storage.getBlockedFiles();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_LE(storage.getBlockedFiles().size(), BlockedStorage::maximumCount);
}

}  // namespace
}  // namespace qm
