#include "platform/root/ProcessWide.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

// Lets a test fail one of its thread's over-aligned allocations: a slot's
// readers and their owners are over-aligned, and nothing else here is.
// -1: never; n: the allocation after the next n fails.
thread_local int alignedAllocationsBeforeFailure = -1;
// Over-aligned allocations not yet freed, on every thread.
std::atomic<long> liveAlignedAllocations{0};

void* operator new(std::size_t size, std::align_val_t alignment) {
    if (alignedAllocationsBeforeFailure >= 0 && alignedAllocationsBeforeFailure-- == 0)
        throw std::bad_alloc();
    void* memory = nullptr;
    if (posix_memalign(&memory, static_cast<std::size_t>(alignment), size == 0 ? 1 : size) != 0)
        throw std::bad_alloc();
    liveAlignedAllocations.fetch_add(1);
    return memory;
}
void operator delete(void* memory, std::align_val_t) noexcept {
    if (memory != nullptr) liveAlignedAllocations.fetch_sub(1);
    std::free(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
    if (memory != nullptr) liveAlignedAllocations.fetch_sub(1);
    std::free(memory);
}

namespace qm {
namespace {

using namespace std::chrono_literals;

// Knows whether it is still alive, so a reader handed a freed one sees it
// (and the address sanitizer reports it).
struct Widget {
    static constexpr int kAlive = 0x5a5a5a5a;
    explicit Widget(int id) : id(id) {}
    ~Widget() { alive = 0; }
    int id;
    volatile int alive = kAlive;
};

std::atomic<int> defaultsMade{0};

std::shared_ptr<Widget> makeDefaultWidget() {
    defaultsMade.fetch_add(1);
    return std::make_shared<Widget>(0);
}

// A thread that runs one step when told and then waits, alive, for the next.
class ParkedThread {
  public:
    ParkedThread() : thread_([this] { run(); }) {}
    ~ParkedThread() {
        post(nullptr);
        thread_.join();
    }

    // Runs `step` on the thread and waits for it to be done.
    void run(std::function<void()> step) {
        post(std::move(step));
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, 30s, [&] { return !pending_; }));
    }

  private:
    void post(std::function<void()> step) {
        const std::lock_guard lock(mutex_);
        step_ = std::move(step);
        pending_ = true;
        stopping_ = !step_;
        changed_.notify_all();
    }
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return pending_; });
            if (stopping_) return;
            step_();
            pending_ = false;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> step_;
    bool pending_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

TEST(ProcessWideTest, ADefaultReadFirstByManyThreadsAtOnceIsMadeOnce) {
    defaultsMade = 0;
    ProcessWide<Widget> slot(&makeDefaultWidget);
    std::atomic<bool> go{false};
    std::vector<Widget*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            seen[i] = slot.get().get();
        });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(defaultsMade.load(), 1);
    for (Widget* widget : seen) EXPECT_EQ(widget, slot.get().get());
}

TEST(ProcessWideTest, ScopedInstallsForItsLifetimeOnEveryThreadThenRestores) {
    ProcessWide<Widget> slot(&makeDefaultWidget);
    ParkedThread other;
    const auto original = slot.get();
    other.run([&] { EXPECT_EQ(slot.get(), original); });
    {
        const auto installed = std::make_shared<Widget>(1);
        ProcessWide<Widget>::Scoped scoped(slot, installed);
        EXPECT_EQ(scoped.get(), installed);
        EXPECT_EQ(slot.get(), installed);
        other.run([&] { EXPECT_EQ(slot.get(), installed); });
    }
    EXPECT_EQ(slot.get(), original);
    other.run([&] { EXPECT_EQ(slot.get(), original); });
}

// A thread that read the slot once and never reads it again (a pool worker)
// must not keep a replaced instance alive.
TEST(ProcessWideTest, AReplacedInstanceIsReleasedThoughAThreadThatReadItNeverReadsAgain) {
    ProcessWide<Widget> slot(&makeDefaultWidget);
    ParkedThread worker;
    std::weak_ptr<Widget> watched;
    {
        const auto installed = std::make_shared<Widget>(1);
        watched = installed;
        ProcessWide<Widget>::Scoped scoped(slot, installed);
        worker.run([&] { EXPECT_EQ(slot.get()->id, 1); });
        EXPECT_EQ(slot.get()->id, 1);
    }
    EXPECT_TRUE(watched.expired());
}

TEST(ProcessWideTest, APointerReadKeepsItsInstanceAliveAfterTheSlotIsExchanged) {
    ProcessWide<Widget> slot(&makeDefaultWidget);
    std::weak_ptr<Widget> watched;
    std::shared_ptr<Widget> read;
    {
        const auto installed = std::make_shared<Widget>(1);
        watched = installed;
        ProcessWide<Widget>::Scoped scoped(slot, installed);
        std::thread([&] { read = slot.get(); }).join();
    }
    ASSERT_FALSE(watched.expired());
    EXPECT_EQ(read->alive, Widget::kAlive);
    EXPECT_EQ(read->id, 1);
    read.reset();
    EXPECT_TRUE(watched.expired());
}

// A timer registry keeps a weak_ptr to the clock a short-lived thread read:
// it must stay valid while the slot holds that clock.
TEST(ProcessWideTest, AWeakPointerFromAReadOfAThreadThatEndedFollowsTheInstanceWhileInstalled) {
    ProcessWide<Widget> slot(&makeDefaultWidget);
    const auto installed = std::make_shared<Widget>(1);
    ProcessWide<Widget>::Scoped scoped(slot, installed);
    std::weak_ptr<Widget> fromRead;
    std::thread([&] { fromRead = slot.get(); }).join();
    const auto locked = fromRead.lock();
    ASSERT_NE(locked, nullptr);
    EXPECT_EQ(locked, installed);
}

// Threads come and go (pools grow and shrink): the readers of ended threads
// are taken over by new ones, so a slot holds no more of them than threads
// ever read it at once.
TEST(ProcessWideTest, ThreadsComingAndGoingReuseTheReadersOfEndedThreads) {
    ProcessWide<Widget> slot(&makeDefaultWidget);
    const auto installed = std::make_shared<Widget>(1);
    ProcessWide<Widget>::Scoped scoped(slot, installed);
    const long heldByTestAndSlot = installed.use_count();
    // `count` threads that have all read before any of them ends.
    const auto readOnThreads = [&](int count) {
        std::latch allRead(count);
        std::vector<std::thread> threads;
        for (int i = 0; i < count; ++i) {
            threads.emplace_back([&] {
                EXPECT_EQ(slot.get()->id, 1);
                allRead.arrive_and_wait();
            });
        }
        for (auto& thread : threads) thread.join();
    };
    readOnThreads(4);
    const long withFourReaders = installed.use_count();
    EXPECT_EQ(withFourReaders, heldByTestAndSlot + 4);
    for (int round = 0; round < 20; ++round) readOnThreads(1 + round % 4);
    EXPECT_EQ(installed.use_count(), withFourReaders);
}

TEST(ProcessWideTest, SlotsOfOneTypeAreReadApart) {
    ProcessWide<Widget> first(&makeDefaultWidget);
    ProcessWide<Widget> second(&makeDefaultWidget);
    ProcessWide<Widget>::Scoped one(first, std::make_shared<Widget>(1));
    ProcessWide<Widget>::Scoped two(second, std::make_shared<Widget>(2));
    EXPECT_EQ(first.get()->id, 1);
    EXPECT_EQ(second.get()->id, 2);
    {
        ProcessWide<Widget>::Scoped three(second, std::make_shared<Widget>(3));
        EXPECT_EQ(first.get()->id, 1);
        EXPECT_EQ(second.get()->id, 3);
    }
    EXPECT_EQ(first.get()->id, 1);
    EXPECT_EQ(second.get()->id, 2);
}

// A thread may outlive a slot it read (a slot of a test, a static destroyed
// at exit while a worker ends), and a later slot may take the same address.
TEST(ProcessWideTest, AThreadOutlivingASlotItReadNeitherTouchesItNorReadsItsInstanceFromANewSlot) {
    ParkedThread worker;
    alignas(ProcessWide<Widget>) unsigned char storage[sizeof(ProcessWide<Widget>)];
    std::weak_ptr<Widget> watched;
    {
        auto* slot = new (storage) ProcessWide<Widget>(&makeDefaultWidget);
        {
            const auto installed = std::make_shared<Widget>(1);
            watched = installed;
            slot->exchange(installed);
        }
        worker.run([&] { EXPECT_EQ(slot->get()->id, 1); });
        slot->~ProcessWide();
    }
    EXPECT_TRUE(watched.expired());
    auto* again = new (storage) ProcessWide<Widget>(&makeDefaultWidget);
    again->exchange(std::make_shared<Widget>(2));
    worker.run([&] { EXPECT_EQ(again->get()->id, 2); });
    again->~ProcessWide();
}

// Slots that live as long as the object holding them (a store's): a thread
// that reads slot after slot, each gone before the next is made, keeps no
// reader of the ones gone.
TEST(ProcessWideTest, AThreadReadingShortLivedSlotsKeepsNoReadersOfThoseGone) {
    ParkedThread worker;
    const long before = liveAlignedAllocations.load();
    long afterFirst = 0;
    for (int round = 0; round < 200; ++round) {
        ProcessWide<Widget> slot(&makeDefaultWidget);
        slot.exchange(std::make_shared<Widget>(round));
        worker.run([&] { EXPECT_EQ(slot.get()->id, round); });
        if (round == 0) afterFirst = liveAlignedAllocations.load();
    }
    // The last slot's reader may still be there; none of the earlier ones.
    EXPECT_LE(liveAlignedAllocations.load(), afterFirst);
    EXPECT_GT(afterFirst, before);
}

// Readers on many threads while another thread installs instance after
// instance: every read is of an instance that is alive, and once a reader
// has seen the last exchange it reads the last instance.
TEST(ProcessWideTest, ReadersUnderConcurrentExchangesOnlyEverSeeLiveInstances) {
    ProcessWide<Widget> slot(&makeDefaultWidget);
    constexpr int kExchanges = 2000;
    std::atomic<int> lastInstalled{0};
    std::atomic<bool> done{false};
    std::atomic<int> deadReads{0};
    std::vector<std::thread> readers;
    // Half of them copy a pointer, half read in place.
    for (int i = 0; i < 8; ++i) {
        readers.emplace_back([&, inPlace = i % 2 == 1] {
            while (!done.load()) {
                const int alive = inPlace ? slot.read([](const Widget& widget) { return int(widget.alive); })
                                          : int(slot.get()->alive);
                if (alive != Widget::kAlive) deadReads.fetch_add(1);
            }
            // Synchronised with the last exchange through `done`.
            EXPECT_EQ(slot.get()->id, lastInstalled.load());
            EXPECT_EQ(slot.read([](const Widget& widget) { return widget.id; }), lastInstalled.load());
        });
    }
    for (int i = 1; i <= kExchanges; ++i) {
        slot.exchange(std::make_shared<Widget>(i));
        lastInstalled = i;
    }
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(deadReads.load(), 0);
}

// A first read that throws (the default cannot be made, or memory runs out
// after the thread's reader was made but before it was filled) leaves
// nothing behind that a later read could take for the instance.
TEST(ProcessWideTest, AReadThatFailedPartWayIsRetriedByTheNextRead) {
    static std::atomic<bool> failDefault{false};
    const ProcessWide<Widget>::Factory flakyDefault = []() -> std::shared_ptr<Widget> {
        if (failDefault.exchange(false)) throw std::runtime_error("no default");
        return std::make_shared<Widget>(7);
    };
    struct Case {
        const char* name;
        bool defaultFails;
        int alignedAllocationsBeforeFailure;
    };
    const Case cases[] = {
        {"the default throws", true, -1},
        {"the reader's owner cannot be allocated", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessWide<Widget> slot(flakyDefault);
        std::thread([&] {
            failDefault = c.defaultFails;
            alignedAllocationsBeforeFailure = c.alignedAllocationsBeforeFailure;
            EXPECT_ANY_THROW(slot.get());
            alignedAllocationsBeforeFailure = -1;
            const auto read = slot.get();
            ASSERT_NE(read, nullptr);
            EXPECT_EQ(read->id, 7);
        }).join();
    }
}

// The thread's own readers are thread-locals too; other thread-locals,
// destroyed before them or after them, may read the slot in their
// destructors.
TEST(ProcessWideTest, AThreadLocalReadsTheSlotAsItsThreadEnds) {
    static ProcessWide<Widget>* slotRead = nullptr;
    static std::atomic<int> readAtExit{-1};
    struct ReadsAtExit {
        ~ReadsAtExit() { readAtExit = slotRead->get()->id; }
    };
    ProcessWide<Widget> slot(&makeDefaultWidget);
    slotRead = &slot;
    std::weak_ptr<Widget> watched;
    {
        const auto installed = std::make_shared<Widget>(1);
        watched = installed;
        ProcessWide<Widget>::Scoped scoped(slot, installed);
        std::thread([&] {
            static thread_local ReadsAtExit destroyedAfterTheReaders;
            (void)&destroyedAfterTheReaders;
            EXPECT_EQ(slot.get()->id, 1);
        }).join();
        EXPECT_EQ(readAtExit.exchange(-1), 1);
        std::thread([&] {
            EXPECT_EQ(slot.get()->id, 1);
            static thread_local ReadsAtExit destroyedBeforeTheReaders;
            (void)&destroyedBeforeTheReaders;
        }).join();
        EXPECT_EQ(readAtExit.exchange(-1), 1);
    }
    EXPECT_TRUE(watched.expired());
}

// A default may be made from another slot of its own type (settings made
// from other settings).
TEST(ProcessWideTest, ADefaultMadeByReadingAnotherSlotOfItsType) {
    static ProcessWide<Widget> base([]() -> std::shared_ptr<Widget> { return std::make_shared<Widget>(5); });
    ProcessWide<Widget> derived(
        []() -> std::shared_ptr<Widget> { return std::make_shared<Widget>(base.get()->id + 1); });
    std::thread([&] {
        EXPECT_EQ(derived.get()->id, 6);
        EXPECT_EQ(base.get()->id, 5);
        EXPECT_EQ(derived.get()->id, 6);
    }).join();
}

}  // namespace
}  // namespace qm
