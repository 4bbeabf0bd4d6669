/*
 * Checks that copies of a token act as one, that a handler runs at most once and only while its
 * registration lives, and that registering is sound while another thread cancels.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "shared/server/QMCancellationToken.h"

namespace qm {
namespace {

TEST(CancellationTokenTest, CopiesShareOneStateAndHandlersRunOnce) {
    QMCancellationToken token;
    const QMCancellationToken copy = token;
    int calls = 0;
    const auto registration = copy.onCancel([&] { ++calls; });
    EXPECT_FALSE(token.isCancelled());
    token.cancel();
    copy.cancel();
    EXPECT_TRUE(copy.isCancelled());
    EXPECT_EQ(calls, 1);

    int late = 0;
    const auto lateRegistration = token.onCancel([&] { ++late; });
    EXPECT_EQ(late, 1);  // already cancelled: runs at once
}

TEST(CancellationTokenTest, AHandlerGoneWithItsRegistrationIsNotCalled) {
    QMCancellationToken token;
    int calls = 0;
    {
        const auto registration = token.onCancel([&] { ++calls; });
    }
    token.cancel();
    EXPECT_EQ(calls, 0);
}

TEST(CancellationTokenTest, RegistrationsComeAndGoWhileAnotherThreadCancels) {
    // Many short rounds vary the moment at which cancel() falls among the 80 registrations, so the
    // number of calls differs and is not checked.
    for (int round = 0; round < 50; ++round) {
        QMCancellationToken token;
        std::atomic<int> calls{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&] {
                for (int j = 0; j < 20; ++j) {
                    // Declared before the registration and so destroyed after it: a handler still
                    // running then would touch freed memory.
                    auto counter = std::make_unique<std::atomic<int>>(0);
                    const auto registration = token.onCancel([&calls, raw = counter.get()] {
                        raw->fetch_add(1);
                        calls.fetch_add(1);
                    });
                }
            });
        token.cancel();
        for (auto& thread : threads) thread.join();
        EXPECT_TRUE(token.isCancelled());
    }
}

}  // namespace
}  // namespace qm
