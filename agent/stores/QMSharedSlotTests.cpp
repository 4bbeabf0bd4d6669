#include "agent/stores/QMSharedSlot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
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

}  // namespace
}  // namespace qm
