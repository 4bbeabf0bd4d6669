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

}  // namespace
}  // namespace qm
