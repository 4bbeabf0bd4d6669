#include "platform/ui/MainThreadBridge.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/ui/testing/QtTestApplication.h"

using namespace std::chrono_literals;

namespace qm {
namespace {

// Runs Qt's own loop (not the test helper) until `done` holds, with a bound
// that fails the test instead of hanging it.
bool runQtLoopUntil(const std::function<bool()>& done) {
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    check.start(1);
    QTimer::singleShot(10'000, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

// Qt's loop alone serves the main queue: a block queued from another thread
// and a main-run-loop timer run on the GUI thread, which is the main thread.
TEST(MainThreadBridge, QtsLoopRunsTheMainQueueAndItsTimersOnTheGuiThread) {
    test::testApplication();
    std::atomic<int> ran{0};
    std::atomic<bool> onGuiThread{true};
    auto note = [&] {
        onGuiThread =
            onGuiThread && isMainThread() && QThread::currentThread() == QApplication::instance()->thread();
        ++ran;
    };
    std::thread([&] { DispatchQueue::main().async(note); }).join();
    auto clock = std::make_shared<ManualClock>();
    RunLoopTimer timer(
        30, false, [&](const RunLoopTimer&) { note(); }, clock);
    timer.addToMainRunLoop();
    clock->advance(30s);
    EXPECT_TRUE(runQtLoopUntil([&] { return ran == 2; }));
    EXPECT_TRUE(onGuiThread);
}

// A modal loop opened by a main block (as an alert does) keeps serving the
// main queue, and the block goes on once the modal loop ends.
TEST(MainThreadBridge, AModalLoopInsideAMainBlockKeepsServingTheMainQueue) {
    test::testApplication();
    std::vector<std::string> order;
    DispatchQueue::main().async([&] {
        order.push_back("modal opens");
        QEventLoop modal;
        DispatchQueue("com.quillmark.test.bridge").async([&] {
            DispatchQueue::main().async([&] {
                order.push_back("served inside");
                modal.quit();
            });
        });
        modal.exec();
        order.push_back("modal closed");
    });
    EXPECT_TRUE(runQtLoopUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<std::string>{"modal opens", "served inside", "modal closed"}));
}

}  // namespace
}  // namespace qm
