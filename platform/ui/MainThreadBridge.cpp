#include "platform/ui/MainThreadBridge.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/dispatch/RunLoop.h"

namespace qm {

namespace {

const QEvent::Type kDrainMainQueue = static_cast<QEvent::Type>(QEvent::registerEventType());

}  // namespace

struct MainThreadBridge::Receiver : QObject {
    bool event(QEvent* event) override {
        // Pairs with the release in post(): Qt hands the event over through
        // its own lock, which a race detector cannot see, so the event made
        // on a worker is published through this counter as well.
        (void)published.load(std::memory_order_acquire);
        if (event->type() != kDrainMainQueue) return QObject::event(event);
        // Cleared first: a block queued while the queue drains posts anew,
        // which is what lets a modal loop inside a block serve the queue.
        posted.store(false, std::memory_order_release);
        drainMainQueue();
        return true;
    }

    void post() {
        // One posted event at a time is enough: it drains all that waits.
        if (posted.exchange(true, std::memory_order_acq_rel)) return;
        auto* event = new QEvent(kDrainMainQueue);
        published.fetch_add(1, std::memory_order_release);
        QCoreApplication::postEvent(this, event);
    }

    std::atomic<bool> posted{false};
    std::atomic<unsigned> published{0};
};

MainThreadBridge::MainThreadBridge() : receiver_(std::make_unique<Receiver>()) {
    if (!isMainThread() || QCoreApplication::instance() == nullptr) {
        std::fputs("MainThreadBridge: made off the main thread or before the application\n", stderr);
        std::abort();
    }
    setMainQueueWakeUp([receiver = receiver_.get()] { receiver->post(); });
    receiver_->post();
}

MainThreadBridge::~MainThreadBridge() {
    setMainQueueWakeUp({});
}

}  // namespace qm
