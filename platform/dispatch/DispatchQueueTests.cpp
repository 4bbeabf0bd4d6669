#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchGroup.h"
#include "platform/dispatch/DispatchInternal.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchSemaphore.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/testing/Counter.h"

using namespace std::chrono_literals;

namespace qm {
namespace {

DispatchTime realDeadline(std::chrono::nanoseconds from) {
    return DispatchTime::now() + from;
}

TEST(DispatchQueueTest, SerialQueueRunsBlocksOneAtATimeInOrder) {
    DispatchQueue queue("com.quillmark.test.serial");
    std::vector<int> seen;  // unguarded on purpose: the queue is the guard
    for (int i = 0; i < 10'000; ++i) queue.async([&seen, i] { seen.push_back(i); });
    const auto copy = queue.sync([&] { return seen; });
    ASSERT_EQ(copy.size(), 10'000u);
    for (int i = 0; i < 10'000; ++i) ASSERT_EQ(copy[i], i);
}

TEST(DispatchQueueTest, BarrierWriteIsSeenByEveryLaterRead) {
    DispatchQueue queue("com.quillmark.test.barrier", DispatchQueue::Kind::concurrent);
    int value = 0;  // written only by barriers
    std::mutex recordMutex;
    std::vector<std::pair<int, int>> reads;  // (expected, seen)
    for (int i = 1; i <= 300; ++i) {
        queue.asyncBarrier([&value, i] { value = i; });
        for (int reader = 0; reader < 4; ++reader) {
            queue.async([&, i] {
                const int seen = value;
                std::lock_guard lock(recordMutex);
                reads.emplace_back(i, seen);
            });
        }
    }
    queue.syncBarrier([] {});
    ASSERT_EQ(reads.size(), 1200u);
    for (const auto& [expected, seen] : reads) EXPECT_EQ(seen, expected);
}

TEST(DispatchQueueTest, ConcurrentBlocksRunSideBySide) {
    DispatchQueue queue("com.quillmark.test.concurrent", DispatchQueue::Kind::concurrent);
    DispatchSemaphore partnerArrived;
    test::Counter done;
    queue.async([&] {
        if (partnerArrived.wait(realDeadline(20s)) == DispatchTimeoutResult::success) done.add();
    });
    queue.async([&] {
        partnerArrived.signal();
        done.add();
    });
    EXPECT_TRUE(done.waitFor(2));
    // A plain sync is a reader too: it runs beside the others on the caller's thread.
    EXPECT_EQ(queue.sync([] { return 7; }), 7);
}

TEST(DispatchQueueTest, SyncRunsOnTheCallingThreadAndWaitsForEarlierBlocks) {
    DispatchQueue queue("com.quillmark.test.sync");
    std::atomic<bool> earlierRan{false};
    DispatchSemaphore gate;
    queue.async([&] {
        gate.wait(realDeadline(20s));
        earlierRan = true;
    });
    const auto caller = std::this_thread::get_id();
    std::thread([&] { gate.signal(); }).join();
    const bool sameThread = queue.sync([&] {
        EXPECT_TRUE(queue.isCurrent());
        return std::this_thread::get_id() == caller;
    });
    EXPECT_TRUE(sameThread);
    EXPECT_TRUE(earlierRan);
    EXPECT_FALSE(queue.isCurrent());
}

TEST(DispatchQueueTest, BlocksSubmittedToAQueueWhoseHandlesAreGoneStillRun) {
    test::Counter ran;
    {
        DispatchQueue serial("com.quillmark.test.dropped-serial");
        DispatchQueue concurrent("com.quillmark.test.dropped-concurrent", DispatchQueue::Kind::concurrent);
        for (int i = 0; i < 1'000; ++i) {
            serial.async([&ran] { ran.add(); });
            concurrent.async([&ran] { ran.add(); });
        }
        concurrent.asyncBarrier([&ran] { ran.add(); });
    }
    EXPECT_TRUE(ran.waitFor(2'001));
}

// Plain blocks of a concurrent queue start and finish without its lock while
// no barrier is about: a barrier submitted meanwhile from other threads must
// still run alone, after everything its own thread submitted before it.
TEST(DispatchQueueTest, BarriersRunAloneAmongBlocksSubmittedFromManyThreads) {
    DispatchQueue queue("com.quillmark.test.barrier-race", DispatchQueue::Kind::concurrent);
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> missed{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < kThreads; ++t) {
        submitters.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                const auto before = std::make_shared<std::atomic<int>>(0);
                for (int i = 0; i < 8; ++i) {
                    queue.async([&, before] {
                        running.fetch_add(1);
                        before->fetch_add(1);
                        running.fetch_sub(1);
                    });
                }
                queue.asyncBarrier([&, before] {
                    if (running.fetch_add(1) != 0) overlaps.fetch_add(1);
                    if (before->load() != 8) missed.fetch_add(1);
                    running.fetch_sub(1);
                });
            }
        });
    }
    for (auto& submitter : submitters) submitter.join();
    queue.syncBarrier([] {});
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(missed.load(), 0);
}

// The last handle may go while blocks that started without the queue's lock
// still run: the queue must outlive them (the address sanitizer sees it).
TEST(DispatchQueueTest, AConcurrentQueueDroppedWhileItsBlocksRunOutlivesThem) {
    test::Counter ran;
    DispatchSemaphore release;
    {
        DispatchQueue queue("com.quillmark.test.dropped-running", DispatchQueue::Kind::concurrent);
        for (int i = 0; i < 4; ++i) {
            queue.async([&ran, release] {
                release.wait(DispatchTime::now() + 20s);
                ran.add();
            });
        }
    }
    for (int i = 0; i < 4; ++i) release.signal();
    EXPECT_TRUE(ran.waitFor(4));
}

// Every way onto a concurrent queue at once, from threads outside the pool
// and from its workers, with groups and timers submitting too: what runs
// alone (asyncBarrier, syncBarrier) never overlaps anything, and a value a
// barrier writes is seen by the next sync of the thread that submitted it.
TEST(DispatchQueueTest, SyncAndAsyncBarriersFromManyThreadsRunAloneAndPublishTheirWrites) {
    DispatchQueue queue("com.quillmark.test.mixed-race", DispatchQueue::Kind::concurrent);
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::atomic<int> plainRunning{0};
    std::atomic<bool> aloneRunning{false};
    std::atomic<int> overlaps{0};
    std::atomic<int> stale{0};
    // Unguarded on purpose: only blocks that run alone write them.
    std::vector<int> written(kThreads, -1);
    int nestedWrites = 0;
    DispatchGroup group;
    const auto plain = [&] {
        plainRunning.fetch_add(1);
        if (aloneRunning.load()) overlaps.fetch_add(1);
        plainRunning.fetch_sub(1);
    };
    const auto alone = [&](int& slot, int value) {
        if (aloneRunning.exchange(true) || plainRunning.load() != 0) overlaps.fetch_add(1);
        slot = value;
        aloneRunning.store(false);
    };
    std::vector<std::thread> submitters;
    for (int t = 0; t < kThreads; ++t) {
        submitters.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                for (int i = 0; i < 4; ++i) queue.async(plain);
                group.async(queue, plain);
                group.enter();
                queue.asyncAfter(DispatchTime::now(), [&] {
                    plain();
                    group.leave();
                });
                group.enter();
                queue.async([&] {
                    plain();
                    queue.asyncBarrier([&] {
                        alone(nestedWrites, 0);
                        group.leave();
                    });
                });
                if (round % 2 == 0)
                    queue.asyncBarrier([&, t, round] { alone(written[t], round); });
                else
                    queue.syncBarrier([&, t, round] { alone(written[t], round); });
                const int seen = queue.sync([&, t] {
                    plain();
                    return written[t];
                });
                if (seen != round) stale.fetch_add(1);
            }
        });
    }
    for (auto& submitter : submitters) submitter.join();
    EXPECT_EQ(group.wait(realDeadline(30s)), DispatchTimeoutResult::success);
    queue.syncBarrier([] {});
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(stale.load(), 0);
}

// Handles dropped while blocks that hold the queue by its count, by its own
// hold or by both still run: each queue is freed, once, after its last block.
// The sanitizers see a use after free, a second delete, or (the leak
// sanitizer, at exit) a queue that kept its own hold: a plain block that
// found the gate closed behind a barrier, then the queue idle by the time it
// took the lock, started beside others with that hold never handed back.
TEST(DispatchQueueTest, ConcurrentQueuesDroppedFromManyThreadsAreFreedOnceAfterTheirLastBlock) {
    constexpr int kThreads = 4;
    constexpr int kQueuesPerThread = 300;
    test::Counter ran;
    std::vector<std::thread> droppers;
    for (int t = 0; t < kThreads; ++t) {
        droppers.emplace_back([&, t] {
            for (int i = 0; i < kQueuesPerThread; ++i) {
                DispatchQueue queue("com.quillmark.test.dropped-race", DispatchQueue::Kind::concurrent);
                queue.async([&ran] { ran.add(); });
                if ((i + t) % 3 == 0) queue.asyncBarrier([&ran] { ran.add(); });
                queue.async([&ran] { ran.add(); });
                if ((i + t) % 3 == 1) queue.sync([] {});
            }
        });
    }
    for (auto& dropper : droppers) dropper.join();
    int expected = 0;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kQueuesPerThread; ++i) expected += (i + t) % 3 == 0 ? 3 : 2;
    EXPECT_TRUE(ran.waitFor(expected, 30s));
}

// Workers take from their own shard first. A shard whose worker is busy for
// long, blocked or gone must still come first for some worker now and then,
// or under a steady load its jobs would wait for as long as the load lasts.
TEST(DispatchQueueTest, EveryShardComesFirstForEveryWorkerNowAndThen) {
    for (const size_t shardCount : {size_t{4}, size_t{8}, size_t{13}, size_t{64}}) {
        std::vector<size_t> homesMissingAShard;
        for (size_t home = 0; home < shardCount; ++home) {
            std::set<size_t> firsts;
            for (uint64_t take = 1; take <= (shardCount - 1) * dispatch_detail::kFairnessTick; ++take) {
                const size_t first = dispatch_detail::firstShardForTake(home, take, shardCount);
                ASSERT_LT(first, shardCount);
                firsts.insert(first);
            }
            if (firsts.size() != shardCount) homesMissingAShard.push_back(home);
        }
        EXPECT_TRUE(homesMissingAShard.empty()) << homesMissingAShard.size() << " of " << shardCount;
    }
}

// Waits, with a generous bound, until no worker searches or is on its way
// to: once blocks stop coming, every search ends within its length.
bool poolComesToRest() {
    const auto& pool = dispatch_detail::WorkerPool::shared();
    const auto bound = std::chrono::steady_clock::now() + 20s;
    while (pool.searchingWorkers() != 0) {
        if (std::chrono::steady_clock::now() > bound) return false;
        std::this_thread::yield();
    }
    return true;
}

// Bursts from many threads, each starting when the workers have stopped
// searching and are parking or parked: every block is taken although most
// of the submitters find nobody searching and race the workers' parking.
TEST(DispatchQueueTest, BurstsFromManyThreadsWhileWorkersParkRunEveryBlock) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    constexpr int kPerThread = 16;
    const DispatchQueue concurrent("com.quillmark.test.bursts", DispatchQueue::Kind::concurrent);
    const DispatchQueue serial("com.quillmark.test.bursts-serial");
    const auto ran = std::make_shared<test::Counter>();
    int expected = 0;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(poolComesToRest()) << "round " << round;
        std::vector<std::thread> submitters;
        for (int t = 0; t < kThreads; ++t) {
            submitters.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    const DispatchQueue& queue = (t + i) % 4 == 0 ? serial : concurrent;
                    queue.async([ran] { ran->add(); });
                }
            });
        }
        for (auto& submitter : submitters) submitter.join();
        expected += kThreads * kPerThread;
        ASSERT_TRUE(ran->waitFor(expected))
            << "round " << round << ": " << ran->value() << " of " << expected;
    }
}

// The last searcher to find a block wakes another worker to search: the
// chain must end by itself once blocks stop, with no worker left spinning.
TEST(DispatchQueueTest, APoolAtRestLeavesNoWorkerSearching) {
    const auto ran = std::make_shared<test::Counter>();
    for (int i = 0; i < 1000; ++i) DispatchQueue::global().async([ran] { ran->add(); });
    ASSERT_TRUE(ran->waitFor(1000));
    EXPECT_TRUE(poolComesToRest());
    // A worker that stopped searching lists itself as parked a moment later.
    const auto& pool = dispatch_detail::WorkerPool::shared();
    const auto bound = std::chrono::steady_clock::now() + 20s;
    while (pool.parkedWorkers() == 0 && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
    EXPECT_GT(pool.parkedWorkers(), 0);
}

// One block at a time from each of several threads outside the pool, each
// waiting for its block before it submits the next: every hand-off comes as
// the workers that ran the last ones stop searching and park, the window a
// lost wake-up would hide in. Once they stop, nobody is left counted as
// searching on behalf of a worker that never came.
TEST(DispatchQueueTest, BlocksHandedOverOneAtATimeWhileWorkersParkAllRun) {
    constexpr int kThreads = 4;
    constexpr int kHandOffs = 2000;
    std::atomic<int> stuck{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < kThreads; ++t) {
        submitters.emplace_back([&stuck, t] {
            const DispatchQueue serial("com.quillmark.test.hand-off");
            const auto ran = std::make_shared<test::Counter>();
            for (int i = 1; i <= kHandOffs; ++i) {
                const DispatchQueue& queue = (t + i) % 2 == 0 ? serial : DispatchQueue::global();
                queue.async([ran] { ran->add(); });
                if (!ran->waitFor(i)) {
                    stuck.fetch_add(1);
                    return;
                }
            }
        });
    }
    for (auto& submitter : submitters) submitter.join();
    EXPECT_EQ(stuck.load(), 0);
    EXPECT_TRUE(poolComesToRest());
}

// Blocks that each submit the next from the worker running them, in several
// chains at once: each link lands in a worker's own shard, often while the
// other workers are parking, and is taken by whoever searches or is woken.
TEST(DispatchQueueTest, ChainsOfBlocksEachSubmittingTheNextRunToTheirEnd) {
    constexpr int kChains = 4;
    constexpr int kLinks = 5000;
    struct Chain {
        explicit Chain(DispatchQueue queue) : queue(std::move(queue)) {}
        DispatchQueue queue;
        int left = kLinks;  // touched by one link at a time, each submitted by the one before
        test::Counter ran;
        static void link(const std::shared_ptr<Chain>& chain) {
            const bool more = --chain->left > 0;
            if (more) chain->queue.async([chain] { link(chain); });
            chain->ran.add();
        }
    };
    std::vector<std::shared_ptr<Chain>> chains;
    for (int c = 0; c < kChains; ++c) {
        chains.push_back(std::make_shared<Chain>(c % 2 == 0 ? DispatchQueue::global()
                                                            : DispatchQueue("com.quillmark.test.chain")));
        chains.back()->queue.async([chain = chains.back()] { Chain::link(chain); });
    }
    for (int c = 0; c < kChains; ++c)
        EXPECT_TRUE(chains[c]->ran.waitFor(kLinks)) << "chain " << c << ": " << chains[c]->ran.value();
    EXPECT_TRUE(poolComesToRest());
}

// Blocks are kept in place up to a size and on the heap beyond it; either
// way each runs once and its captures are gone before the next block of a
// serial queue starts.
TEST(DispatchQueueTest, CapturesOfSmallAndLargeBlocksAreReleasedBeforeTheNextBlockRuns) {
    struct Large {
        std::shared_ptr<int> token;
        char padding[200] = {};
    };
    DispatchQueue queue("com.quillmark.test.captures");
    std::vector<int> ran;  // the queue is the guard
    std::vector<bool> releasedInTime;
    for (int i = 0; i < 50; ++i) {
        auto token = std::make_shared<int>(i);
        std::weak_ptr<int> watched = token;
        if (i % 2)
            queue.async([token = std::move(token), &ran] { ran.push_back(*token); });
        else
            queue.async([large = Large{std::move(token)}, &ran] { ran.push_back(*large.token); });
        queue.async([watched, &releasedInTime] { releasedInTime.push_back(watched.expired()); });
    }
    const auto [order, released] = queue.sync([&] { return std::pair(ran, releasedInTime); });
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(released, std::vector<bool>(50, true));
}

TEST(DispatchQueueDeathTest, SyncThatWouldWaitForItsOwnBlockAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DispatchQueue serial("com.quillmark.test.self-serial");
    EXPECT_DEATH(serial.sync([&] { serial.sync([] {}); }), "wait forever");
    DispatchQueue concurrent("com.quillmark.test.self-concurrent", DispatchQueue::Kind::concurrent);
    EXPECT_DEATH(concurrent.sync([&] { concurrent.syncBarrier([] {}); }), "wait forever");
    EXPECT_DEATH(concurrent.syncBarrier([&] { concurrent.sync([] {}); }), "wait forever");
    // A plain sync from a plain block of a concurrent queue runs beside it.
    EXPECT_EQ(concurrent.sync([&] { return concurrent.sync([] { return 3; }); }), 3);
}

TEST(DispatchQueueTest, BlocksWaitingOnLaterBlocksDoNotStarveThePool) {
    // More waiting blocks than the pool's width: each waiting worker counts as
    // blocked, so the pool grows until the releasing block gets a thread.
    constexpr int kWaiters = 64;
    DispatchSemaphore release;
    test::Counter released;
    for (int i = 0; i < kWaiters; ++i) {
        DispatchQueue::global().async([&] {
            if (release.wait(realDeadline(30s)) == DispatchTimeoutResult::success) released.add();
        });
    }
    DispatchQueue::global().async([&] {
        for (int i = 0; i < kWaiters; ++i) release.signal();
    });
    EXPECT_TRUE(released.waitFor(kWaiters, 30s));
}

// A worker waiting in sync or on a group gives its place up too: with more
// such waiters than the pool's width, the block that releases them still
// gets a thread.
TEST(DispatchQueueTest, WorkersWaitingInSyncOrOnAGroupDoNotStarveThePool) {
    constexpr int kWaiters = 64;
    enum class Wait { sync, syncBarrier, group };
    // Shared with the blocks, so that a failing run ends under none of them.
    struct State {
        explicit State(DispatchQueue::Kind kind) : held("com.quillmark.test.held", kind) {}
        DispatchQueue held;
        DispatchSemaphore release;
        DispatchGroup group;
        test::Counter passed;
    };
    for (const Wait how : {Wait::sync, Wait::syncBarrier, Wait::group}) {
        SCOPED_TRACE(static_cast<int>(how));
        const auto state = std::make_shared<State>(how == Wait::syncBarrier ? DispatchQueue::Kind::concurrent
                                                                            : DispatchQueue::Kind::serial);
        state->group.enter();
        state->held.async([state] {
            state->release.wait(realDeadline(60s));
            state->group.leave();
        });
        for (int i = 0; i < kWaiters; ++i) {
            DispatchQueue::global().async([state, how] {
                if (how == Wait::sync)
                    state->held.sync([] {});
                else if (how == Wait::syncBarrier)
                    state->held.syncBarrier([] {});
                else if (state->group.wait(realDeadline(60s)) != DispatchTimeoutResult::success)
                    return;
                state->passed.add();
            });
        }
        DispatchQueue::global().async([state] { state->release.signal(); });
        EXPECT_TRUE(state->passed.waitFor(kWaiters, 30s));
    }
}

TEST(DispatchQueueTest, BlocksWaitingOutsideDispatchDoNotStallThePoolForGood) {
    // These blocks wait on a plain condition variable, which the pool cannot
    // see; the monitor adds workers until the releasing block runs. The
    // state is shared with the blocks, and each block counts itself only
    // once it has let go of the mutex, so the test never ends under a block
    // that still touches it.
    constexpr int kWaiters = 24;
    struct Gate {
        std::mutex mutex;
        std::condition_variable condition;
        bool released = false;
        test::Counter done;
    };
    const auto gate = std::make_shared<Gate>();
    for (int i = 0; i < kWaiters; ++i) {
        DispatchQueue::global().async([gate] {
            bool released;
            {
                std::unique_lock lock(gate->mutex);
                released = gate->condition.wait_for(lock, 60s, [&] { return gate->released; });
            }
            if (released) gate->done.add();
        });
    }
    DispatchQueue::global().async([gate] {
        {
            std::lock_guard lock(gate->mutex);
            gate->released = true;
            gate->condition.notify_all();
        }
        gate->done.add();
    });
    EXPECT_TRUE(gate->done.waitFor(kWaiters + 1, 60s));
}

// A queue with a thread of its own runs its blocks in order, knows itself as
// current, and answers a sync, while every worker of the pool is held and
// more blocks wait for them.
TEST(DispatchQueueTest, AQueueWithItsOwnThreadRunsWhileEveryWorkerOfThePoolIsHeld) {
    const int width = std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
    struct Gate {
        std::mutex mutex;
        std::condition_variable condition;
        bool released = false;
        test::Counter held;
        test::Counter done;
    };
    const auto gate = std::make_shared<Gate>();
    constexpr int kHolders = 600;  // more than the pool ever has workers
    for (int i = 0; i < kHolders; ++i)
        DispatchQueue::global().async([gate] {
            gate->held.add();
            {
                std::unique_lock lock(gate->mutex);
                gate->condition.wait(lock, [&] { return gate->released; });
            }
            gate->done.add();
        });
    ASSERT_TRUE(gate->held.waitFor(width));

    const DispatchQueue own = DispatchQueue::withOwnThread("com.quillmark.test.own-thread");
    std::vector<int> order;
    bool current = true;
    for (int i = 0; i < 20; ++i)
        own.async([&, i] {
            order.push_back(i);
            current = current && own.isCurrent();
        });
    const auto ran = own.sync([&] { return order; });
    {
        std::lock_guard lock(gate->mutex);
        gate->released = true;
        gate->condition.notify_all();
    }
    EXPECT_EQ(ran.size(), 20u);
    for (size_t i = 0; i < ran.size(); ++i) EXPECT_EQ(ran[i], static_cast<int>(i));
    EXPECT_TRUE(current);
    EXPECT_FALSE(own.isCurrent());
    EXPECT_TRUE(gate->done.waitFor(kHolders, 60s));
}

TEST(DispatchQueueTest, AsyncAfterFiresWhenTheManualClockPassesTheDeadline) {
    auto clock = std::make_shared<ManualClock>();
    ScopedClock scoped(clock);
    DispatchQueue::main().asyncAfter(DispatchTime::now() + 300s, [] {});
    clock->advance(300s - 1ns);
    EXPECT_EQ(drainMainQueue(), 0u);
    clock->advance(1ns);
    EXPECT_EQ(drainMainQueue(), 1u);
}

TEST(DispatchQueueTest, AsyncAfterOnTheRealClock) {
    test::Counter fired;
    DispatchQueue queue("com.quillmark.test.after");
    queue.asyncAfter(DispatchTime::now() + 2ms, [&] { fired.add(); });
    queue.asyncAfter(DispatchTime::now() - 1s, [&] { fired.add(); });  // already past: at once
    EXPECT_TRUE(fired.waitFor(2));
}

TEST(DispatchGroupTest, WaitAndNotifyAfterEveryMemberLeft) {
    DispatchGroup group;
    DispatchQueue queue("com.quillmark.test.group", DispatchQueue::Kind::concurrent);
    std::atomic<int> ran{0};
    for (int i = 0; i < 50; ++i) group.async(queue, [&] { ++ran; });
    test::Counter notified;
    group.notify(queue, [&] { notified.add(); });
    EXPECT_EQ(group.wait(realDeadline(20s)), DispatchTimeoutResult::success);
    EXPECT_EQ(ran.load(), 50);
    EXPECT_TRUE(notified.waitFor(1));
    // An empty group notifies at once and does not wait.
    group.notify(queue, [&] { notified.add(); });
    EXPECT_TRUE(notified.waitFor(2));
    EXPECT_EQ(group.wait(DispatchTime::now()), DispatchTimeoutResult::success);
}

TEST(DispatchGroupTest, WaitTimesOutOnTheManualClock) {
    auto clock = std::make_shared<ManualClock>();
    ScopedClock scoped(clock);
    DispatchGroup group;
    group.enter();
    const auto deadline = DispatchTime::now() + 10s;
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = static_cast<int>(group.wait(deadline)); });
    clock->advance(10s);
    waiter.join();
    EXPECT_EQ(result.load(), static_cast<int>(DispatchTimeoutResult::timedOut));
    group.leave();
    EXPECT_EQ(group.wait(DispatchTime::now()), DispatchTimeoutResult::success);
}

TEST(DispatchSemaphoreTest, SignalBeforeWaitIsKept) {
    DispatchSemaphore semaphore;
    EXPECT_FALSE(semaphore.signal());
    EXPECT_EQ(semaphore.wait(DispatchTime::now()), DispatchTimeoutResult::success);
    EXPECT_EQ(semaphore.wait(DispatchTime::now()), DispatchTimeoutResult::timedOut);
}

TEST(DispatchSemaphoreTest, WaitTimesOutAtTheDeadlineAndNotBefore) {
    auto clock = std::make_shared<ManualClock>();
    ScopedClock scoped(clock);
    DispatchSemaphore semaphore;
    {
        const auto deadline = DispatchTime::now() + 5s;
        std::atomic<int> result{-1};
        std::thread waiter([&] { result = static_cast<int>(semaphore.wait(deadline)); });
        clock->advance(4s);  // not yet: the signal below still arrives in time
        semaphore.signal();
        waiter.join();
        EXPECT_EQ(result.load(), static_cast<int>(DispatchTimeoutResult::success));
    }
    {
        const auto deadline = DispatchTime::now() + 5s;
        std::atomic<int> result{-1};
        std::thread waiter([&] { result = static_cast<int>(semaphore.wait(deadline)); });
        clock->advance(5s);
        waiter.join();
        EXPECT_EQ(result.load(), static_cast<int>(DispatchTimeoutResult::timedOut));
    }
}

TEST(DispatchSemaphoreTest, WaitTimesOutOnTheRealClock) {
    DispatchSemaphore semaphore;
    EXPECT_EQ(semaphore.wait(realDeadline(5ms)), DispatchTimeoutResult::timedOut);
}

TEST(DispatchSemaphoreTest, AFarOffDeadlineWaitsQuietlyForTheSignal) {
    // A deadline centuries away once overflowed into a spin that held the
    // semaphore's lock and kept the signal out for good.
    DispatchSemaphore aboutToWait;
    DispatchSemaphore semaphore;
    test::Counter woke;
    std::thread waiter([&] {
        aboutToWait.signal();
        if (semaphore.wait(DispatchTime::now() + dispatchSeconds(1e12)) == DispatchTimeoutResult::success)
            woke.add();
    });
    ASSERT_EQ(aboutToWait.wait(realDeadline(20s)), DispatchTimeoutResult::success);
    semaphore.signal();
    EXPECT_TRUE(woke.waitFor(1));
    waiter.join();
}

TEST(DispatchTimeTest, ArithmeticSaturates) {
    EXPECT_EQ((DispatchTime{5} + -10ns).uptimeNanoseconds, 0u);
    EXPECT_TRUE((DispatchTime::distantFuture() + 1s).isDistantFuture());
    EXPECT_FALSE((DispatchTime{UINT64_MAX - 10} + 1h).isDistantFuture());
    EXPECT_EQ(dispatchSeconds(1.5), 1500ms);
    EXPECT_EQ(dispatchSeconds(-1), 0ns);
    EXPECT_EQ(dispatchSeconds(std::nan("")), 0ns);
}

TEST(MainQueueTest, BlocksRunOnTheMainThreadInOrder) {
    ASSERT_TRUE(isMainThread());
    std::vector<int> order;
    std::atomic<bool> done{false};
    std::atomic<bool> workerSawMain{true};
    DispatchQueue::global().async([&] {
        workerSawMain = isMainThread();
        for (int i = 0; i < 100; ++i) DispatchQueue::main().async([&, i] { order.push_back(i); });
        // sync on the main queue from elsewhere runs on the main thread and waits.
        const bool onMain = DispatchQueue::main().sync([] { return isMainThread(); });
        EXPECT_TRUE(onMain);
        done = true;
    });
    ASSERT_TRUE(runMainLoopUntil([&] { return done.load(); }));
    EXPECT_FALSE(workerSawMain);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

}  // namespace
}  // namespace qm
