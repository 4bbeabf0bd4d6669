#include "shared/foundation/QMFileMonitor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/dispatch/Clock.h"
#include "platform/root/UniqueFd.h"
#include "shared/foundation/QMPathComponents.h"

namespace qm {

// A counting semaphore whose time-out reads the monitor's clock, so a manual
// clock ends a wait when a test advances it.
class QMFileMonitor::Semaphore : public std::enable_shared_from_this<QMFileMonitor::Semaphore> {
  public:
    void signal() {
        {
            std::lock_guard lock(mutex_);
            ++count_;
        }
        changed_.notify_all();
    }

    // True when signalled before the deadline (monotonic nanoseconds).
    bool wait(Clock& clock, uint64_t deadline) {
        // The clock may call an observer just after it was removed, so the
        // observer keeps the semaphore alive itself.
        const Clock::ObserverToken observer = clock.addAdvanceObserver([self = shared_from_this()] {
            std::lock_guard lock(self->mutex_);
            self->changed_.notify_all();
        });
        std::unique_lock lock(mutex_);
        for (;;) {
            if (count_ > 0) {
                --count_;
                return true;
            }
            const uint64_t now = clock.uptimeNanoseconds();
            if (now >= deadline) return false;
            if (clock.isManual()) {
                changed_.wait(lock);
            } else {
                changed_.wait_for(lock, std::chrono::nanoseconds(deadline - now));
            }
        }
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int64_t count_ = 0;
};

// The event source on the watch descriptor: a thread that calls the handler
// for every batch of folder changes until it is cancelled.
class QMFileMonitor::FolderWatch {
  public:
    FolderWatch(int watchDescriptor, std::function<void()> handler)
        : cancel_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (!cancel_) return;
        try {
            thread_ = std::thread(
                [this, watchDescriptor, handler = std::move(handler)] { run(watchDescriptor, handler); });
        } catch (const std::system_error&) {
            // No thread to spare: the watch is not running, and the wait
            // reports that rather than failing.
        }
    }

    ~FolderWatch() {
        if (thread_.joinable()) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t ignored = ::write(cancel_.get(), &one, sizeof one);
            thread_.join();
        }
    }

    bool isRunning() const { return thread_.joinable(); }

  private:
    void run(int watchDescriptor, const std::function<void()>& handler) {
        alignas(inotify_event) char events[4096];
        pollfd sources[2] = {{watchDescriptor, POLLIN, 0}, {cancel_.get(), POLLIN, 0}};
        for (;;) {
            if (::poll(sources, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (sources[1].revents != 0) return;
            if (sources[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
            bool changed = false;
            while (::read(watchDescriptor, events, sizeof events) > 0) changed = true;
            if (changed) handler();
        }
    }

    UniqueFd cancel_;
    std::thread thread_;
};

QMFileMonitor::QMFileMonitor(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

QMFileMonitor::~QMFileMonitor() {
    stopMonitoring();
}

bool QMFileMonitor::waitFileCreation(const std::string& filePath, double timeout) {
    semaphore_ = std::make_shared<Semaphore>();
    filePath_ = filePath;

    std::string folder = pathcomponents::deletingLastComponent(filePath);
    if (folder.empty()) folder.push_back('.');
    fileDescriptor_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!fileDescriptor_ ||
        ::inotify_add_watch(fileDescriptor_.get(), folder.c_str(),
                            IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR) < 0) {
        stopMonitoring();
        return false;
    }

    // The watch thread ends before the monitor's state is cleared or freed
    // (stopMonitoring joins it), so the handler never outlives the monitor.
    dispatchSource_ = std::make_unique<FolderWatch>(fileDescriptor_.get(), [this] { checkFileCreated(); });
    if (!dispatchSource_->isRunning()) {
        stopMonitoring();
        return false;
    }

    const double seconds = std::isfinite(timeout) ? std::max(timeout, 0.0) : (timeout > 0 ? 1e9 : 0.0);
    const uint64_t waitNanoseconds = static_cast<uint64_t>(std::min(seconds, 1e9) * 1e9);
    const bool signalled = semaphore_->wait(*clock_, clock_->uptimeNanoseconds() + waitNanoseconds);
    const bool result = signalled || pathcomponents::itemExists(filePath);
    stopMonitoring();
    return result;
}

void QMFileMonitor::checkFileCreated() {
    if (!filePath_) return;
    if (pathcomponents::itemExists(*filePath_) && semaphore_) semaphore_->signal();
}

void QMFileMonitor::stopMonitoring() {
    dispatchSource_.reset();
    fileDescriptor_.reset();
    semaphore_.reset();
    filePath_.reset();
}

}  // namespace qm
