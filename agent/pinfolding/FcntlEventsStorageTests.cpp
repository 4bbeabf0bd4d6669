/*
 * Exercises the fcntl storage first through add, with messages delivered by a test client, then
 * through its Records directly, and last with several threads. The threaded tests look at the
 * count check that take makes without the lock, from two sides: a record is handed out no more
 * than once, and one stored earlier is not overlooked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/endpoint-security/testing/ESHarness.h"
#include "agent/pinfolding/FcntlEventsStorage.h"
#include "agent/reporting/testing/ReportingFixtures.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"

namespace qm {
namespace {

using FcntlMessage = QMESFcntlEventMessage<QMESNotifyEventType>;

// Fcntl notifications as the client delivers them, made by the facility
// stand-in.
class FcntlEventsStorageTest : public ::testing::Test {
  protected:
    void SetUp() override { harness.startClient({QMESNotifyEventType::fcntl}, {}); }

    std::shared_ptr<FcntlMessage> message(const std::string& path, int32_t cmd) {
        harness.deliver(es::MessageBuilder::notify(ES_EVENT_TYPE_NOTIFY_FCNTL).fcntl(es::file(path), cmd));
        // back() reads the notification just delivered, which relies on deliver having passed it
        // on by the time it returns.
        auto delivered = std::dynamic_pointer_cast<FcntlMessage>(harness.delegate->notifyFilesystem().back());
        EXPECT_TRUE(delivered);
        return delivered;
    }

    test::ESHarness harness;
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    // Takes logger at construction, so it has to stay declared below it.
    Logger::Scoped scopedLogger{logger};
    FcntlEventsStorage storage;
};

TEST_F(FcntlEventsStorageTest, RecordsTheLaunchingProcessOfCommand101Only) {
    struct Case {
        std::string name;
        // Called inside the loop rather than while the table is built, so a failed cast in message
        // is reported under the name of its case.
        std::function<std::shared_ptr<FcntlMessage>()> message;
        bool recorded;
    };
    const std::vector<Case> cases = {
        {"command 101", [&] { return message("/Applications/A.app/Contents/XPCServices/S.xpc", 101); }, true},
        {"another command", [&] { return message("/tmp/b", 4); }, false},
        {"no file",
         [&] {
             // Delivered with a file and stripped of it afterwards: the command is still a
             // recorded one, so the absent file is the sole reason for the refusal.
             auto m = message("/tmp/c", 101);
             m->setSourceFile(nullptr);
             return m;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = c.message();
        // All cases share one storage, so it is emptied for the count to speak for this case
        // alone.
        storage.fcntLaunchingProcessEventStorage.removeAll();
        storage.add(*m, test::fixtureProcessEvent("/Applications/A.app/Contents/MacOS/A"));
        EXPECT_EQ(storage.fcntLaunchingProcessEventStorage.count(), c.recorded ? 1 : 0);
        if (c.recorded) {
            // Looked up by the path the message carries, which is the key add files the record
            // under.
            const auto kept = storage.fcntLaunchingProcessEventStorage.value(m->sourceFile()->path());
            ASSERT_TRUE(kept);
            EXPECT_EQ(kept->path(), "/Applications/A.app/Contents/MacOS/A");
        }
    }
    // The next test's numbers, 101 and 99 inserts, are worked out from this maximum.
    EXPECT_EQ(storage.fcntlEventsMaxCount, 100);
    EXPECT_EQ(storage.storeFcntlEventsForCmd, std::vector<int32_t>{101});
}

TEST_F(FcntlEventsStorageTest, TheLaterProcessWinsAndMoreThanAHundredEmptyIt) {
    const auto m = message("/tmp/service", 101);
    storage.add(*m, test::fixtureProcessEvent("/first"));
    storage.add(*m, test::fixtureProcessEvent("/second"));
    // Both adds name the same file, so the second replaces the first.
    EXPECT_EQ(storage.fcntLaunchingProcessEventStorage.value("/tmp/service")->path(), "/second");

    // Up to 101 entries stay; the next recorded command empties the storage first.
    storage.fcntLaunchingProcessEventStorage.removeAll();
    // Goes around add, and so around its bound check, to reach 101 entries without delivering 101
    // messages.
    for (int i = 0; i < 101; ++i)
        storage.fcntLaunchingProcessEventStorage.insert("/f" + std::to_string(i),
                                                        test::fixtureProcessEvent());
    // 101 > 100 holds, so the storage is emptied before this record goes in, leaving 1 entry and
    // not 102.
    storage.add(*m, test::fixtureProcessEvent("/third"));
    EXPECT_EQ(storage.fcntLaunchingProcessEventStorage.count(), 1);
    EXPECT_EQ(storage.fcntLaunchingProcessEventStorage.value("/tmp/service")->path(), "/third");
    const auto lines = logger->messages("debug");
    ASSERT_GE(lines.size(), 2u);
    // The clearing is logged ahead of the adding, so it is the last line but one.
    EXPECT_EQ(lines[lines.size() - 2], "Pinfolding Execute Event Monitor: Clear fcntl event storage");
    EXPECT_EQ(lines.back(),
              "Pinfolding Execute Event Monitor: Adding FCNTL for file /tmp/service, process: /third");

    // One record is left from above, so 99 more make 100. The add that follows tests 100 > 100,
    // clears nothing and ends at 101.
    for (int i = 0; i < 99; ++i)
        storage.fcntLaunchingProcessEventStorage.insert("/g" + std::to_string(i),
                                                        test::fixtureProcessEvent());
    storage.add(*message("/tmp/other", 101), test::fixtureProcessEvent("/fourth"));
    EXPECT_EQ(storage.fcntLaunchingProcessEventStorage.count(), 101);
}

TEST_F(FcntlEventsStorageTest, ARecordIsTakenOnceAndOnlyByItsFile) {
    auto& records = storage.fcntLaunchingProcessEventStorage;
    EXPECT_FALSE(records.take("/tmp/service"));  // nothing kept at all

    records.insert("/tmp/service", test::fixtureProcessEvent("/launcher"));
    records.insert("/tmp/other", test::fixtureProcessEvent("/other"));
    // With two records kept, the count lets this call through to the map, so it covers a miss
    // under the lock, unlike the take from the empty storage above.
    EXPECT_FALSE(records.take("/tmp/unknown"));
    EXPECT_EQ(records.count(), 2);

    const auto taken = records.take("/tmp/service");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->path(), "/launcher");
    EXPECT_EQ(records.count(), 1);
    // The other file's record is still there, so this miss too comes from the map and not from the
    // count.
    EXPECT_FALSE(records.take("/tmp/service"));
    EXPECT_EQ(records.value("/tmp/other")->path(), "/other");

    records.removeAll();
    EXPECT_EQ(records.count(), 0);
    EXPECT_FALSE(records.take("/tmp/other"));
}

// Launches ask on many threads while fcntl notifications record: each
// record reaches exactly one launch, and none is lost behind the check that
// spares the lock while nothing is kept.
TEST_F(FcntlEventsStorageTest, RecordsAddedWhileLaunchesAskAreEachTakenExactlyOnce) {
    auto& records = storage.fcntLaunchingProcessEventStorage;
    constexpr int kThreads = 8;
    constexpr int kFiles = 200;
    std::atomic<int> taken{0};
    // The counters start at zero. The vector gets its full size at once because atomics cannot be
    // moved, as growing it would require.
    std::vector<std::atomic<int>> takenPerFile(kFiles);
    {
        // Leaving the block joins the threads, so the checks below it read final values.
        std::vector<std::jthread> threads;
        threads.emplace_back([&] {
            for (int i = 0; i < kFiles; ++i)
                records.insert("/f" + std::to_string(i), test::fixtureProcessEvent("/p" + std::to_string(i)));
        });
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                // Each taker sweeps over all the files until 200 takes are counted among the eight
                // of them. A lost record shows as a loop that does not end, a doubled one as a
                // count of 2 for its file.
                while (taken.load() < kFiles)
                    for (int i = 0; i < kFiles; ++i)
                        if (const auto record = records.take("/f" + std::to_string(i))) {
                            EXPECT_EQ(record->path(), "/p" + std::to_string(i));
                            ++takenPerFile[i];
                            ++taken;
                        }
            });
    }
    for (int i = 0; i < kFiles; ++i) EXPECT_EQ(takenPerFile[i].load(), 1) << i;
    EXPECT_EQ(records.count(), 0);
}

// A record stored before a launch of its file asks, however the two threads
// learnt of each other, is found by that launch: the check that spares the
// lock while nothing is kept must not read an emptiness from before the
// record, even while other launches empty the store around it.
TEST_F(FcntlEventsStorageTest, ARecordStoredBeforeItsLaunchAsksIsFoundByThatLaunch) {
    auto& records = storage.fcntLaunchingProcessEventStorage;
    constexpr int kLaunchers = 4;
    constexpr int kFiles = 400;
    // stored[i] is raised once file i's record is in, and tells that file's launcher that it may
    // ask.
    std::vector<std::atomic<bool>> stored(kFiles);
    std::atomic<int> missed{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kLaunchers; ++t)
            threads.emplace_back([&, t] {
                // Launcher 0 asks for files 0, 4, 8 and so on, launcher 1 for 1, 5, 9: each file
                // has one thread that takes it, once.
                for (int i = t; i < kFiles; i += kLaunchers) {
                    // Bounds the wait for a flag that does not come; a take that then finds
                    // nothing is counted as missed.
                    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                    while (!stored[i].load(std::memory_order_acquire) &&
                           std::chrono::steady_clock::now() < deadline)
                        std::this_thread::yield();
                    // Having seen the flag, this thread comes after the insertion and its store to
                    // count_, so take reads that value or a later one. Nobody else takes this
                    // file, so its record is still in the map and each such value is at least 1.
                    const auto record = records.take("/f" + std::to_string(i));
                    if (!record || record->path() != "/p" + std::to_string(i)) ++missed;
                }
            });
        threads.emplace_back([&] {
            for (int i = 0; i < kFiles; ++i) {
                // Launchers may take records as fast as they arrive, so the count can fall back to
                // zero many times during the run, which is when a stale zero would show.
                records.insert("/f" + std::to_string(i), test::fixtureProcessEvent("/p" + std::to_string(i)));
                // Raised after the insertion and with release order: set earlier, it would let a
                // launcher ask before its record exists and count a miss wrongly.
                stored[i].store(true, std::memory_order_release);
            }
        });
    }
    EXPECT_EQ(missed.load(), 0);
    EXPECT_EQ(records.count(), 0);
}

}  // namespace
}  // namespace qm
