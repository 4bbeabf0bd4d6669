#include "shared/stores/QMSharedSlot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qm {
namespace {

// A value that can tell whether it is whole: both halves are written from the
// same number, before it is shared.
struct Numbered {
    explicit Numbered(int n) : number(n), check(~n) {}
    int number;
    int check;
};

TEST(QMSharedSlotTest, AReaderGetsTheLastStoredValueAndKeepsItAfterAReplacement) {
    QMSharedSlot<Numbered> slot;
    EXPECT_EQ(slot.load(), nullptr);
    slot.store(std::make_shared<Numbered>(1));
    const std::shared_ptr<Numbered> held = slot.load();
    slot.store(std::make_shared<Numbered>(2));
    EXPECT_EQ(held->number, 1);
    EXPECT_EQ(held->check, ~1);
    EXPECT_EQ(slot.load()->number, 2);
    slot.store(nullptr);
    EXPECT_EQ(slot.load(), nullptr);
}

TEST(QMSharedSlotTest, ManyReadersBesideAWriterSeeOnlyWholeValuesInStoreOrder) {
    constexpr int kReaders = 8;
    constexpr int kStores = 2000;
    QMSharedSlot<Numbered> slot;
    std::atomic<bool> writing{true};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            int last = 0;
            while (writing.load()) {
                const auto value = slot.load();
                if (!value) continue;
                ASSERT_EQ(value->check, ~value->number);
                // One writer stores rising numbers: a reader never goes back.
                ASSERT_GE(value->number, last);
                last = value->number;
            }
        });
    }
    for (int n = 1; n <= kStores; ++n) slot.store(std::make_shared<Numbered>(n));
    writing.store(false);
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(slot.load()->number, kStores);
}

// Threads that read a value and keep no copy do not keep it alive: once the
// slot is replaced, or gone, the value is freed, though those threads live on.
TEST(QMSharedSlotTest, AValueNoReaderHoldsIsFreedWhenReplacedOrWhenTheSlotIsGone) {
    for (const bool slotGone : {false, true}) {
        SCOPED_TRACE(slotGone ? "slot gone" : "replaced");
        std::weak_ptr<Numbered> watched;
        auto slot = std::make_unique<QMSharedSlot<Numbered>>();
        {
            auto value = std::make_shared<Numbered>(1);
            watched = value;
            slot->store(std::move(value));
        }
        std::atomic<int> reads{0};
        std::atomic<bool> done{false};
        std::vector<std::thread> readers;
        for (int r = 0; r < 4; ++r) {
            readers.emplace_back([&] {
                EXPECT_EQ(slot->load()->number, 1);
                ++reads;
                while (!done.load()) std::this_thread::yield();
            });
        }
        while (reads.load() < 4) std::this_thread::yield();
        EXPECT_FALSE(watched.expired());
        if (slotGone)
            slot.reset();
        else
            slot->store(std::make_shared<Numbered>(2));
        EXPECT_TRUE(watched.expired());
        done = true;
        for (auto& reader : readers) reader.join();
    }
}

// A store's slot lives as long as the store: slot after slot is made at the
// same address and goes, while threads that live on read each one and keep
// what they read past its end. Each thread reads the new slot's value, never
// the dead one's, and what it kept stays whole.
TEST(QMSharedSlotTest, SlotsMadeAtTheAddressOfDeadOnesAreReadAfreshAndKeptValuesOutliveThem) {
    constexpr int kReaders = 4;
    constexpr int kSlots = 100;
    std::optional<QMSharedSlot<Numbered>> slot;
    std::mutex mutex;
    std::condition_variable changed;
    int round = -1;  // the slot readers are to read; kSlots: stop
    int readersDone = 0;
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            std::vector<std::shared_ptr<Numbered>> kept;
            for (int seen = 0;; ++seen) {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return round >= seen; });
                if (round == kSlots) break;
                lock.unlock();
                kept.push_back(slot->load());
                EXPECT_EQ(kept.back()->number, seen);
                lock.lock();
                ++readersDone;
                changed.notify_all();
            }
            for (int n = 0; n < static_cast<int>(kept.size()); ++n) {
                EXPECT_EQ(kept[n]->number, n);
                EXPECT_EQ(kept[n]->check, ~n);
            }
        });
    }
    for (int n = 0; n < kSlots; ++n) {
        slot.emplace();
        slot->store(std::make_shared<Numbered>(n));
        std::unique_lock lock(mutex);
        round = n;
        readersDone = 0;
        changed.notify_all();
        const bool allRead =
            changed.wait_for(lock, std::chrono::seconds(30), [&] { return readersDone == kReaders; });
        EXPECT_TRUE(allRead) << "slot " << n;
        lock.unlock();
        if (!allRead) break;
        slot.reset();
    }
    {
        const std::lock_guard lock(mutex);
        round = kSlots;
        changed.notify_all();
    }
    for (auto& reader : readers) reader.join();
}

}  // namespace
}  // namespace qm
