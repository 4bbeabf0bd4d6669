/*
 * Carries frames over a socket in both directions, with a process-wide pool of worker threads
 * waiting on one epoll set. Senders queue bytes and one of them at a time writes; when the socket
 * has no room, a pool worker goes on with the rest. Incoming frames are read by one worker at a
 * time and handed to the frame handler, and the end handler gets the reason once reading ends.
 * Registrations fire once and must be armed again after each event. Where serveMutex_ and
 * outMutex_ are held together, serveMutex_ is taken first.
 */
#include "platform/xpc/XPCChannel.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace qm {
namespace {

// How often the pool looks for deadlines that passed.
constexpr auto sweepInterval = std::chrono::milliseconds(100);
// Frames one channel may deliver before the others get their turn.
constexpr int framesPerTurn = 64;
// Free for the timer because channel ids start above it.
constexpr std::uint64_t timerId = 0;
// Ids of channels count from 1 and never reach it.
constexpr std::uint64_t resumedId = ~std::uint64_t{0};

// Time stamps for the deadlines, in the form sweep() compares; a stored 0 means that no deadline
// is running.
std::int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

XPCChannel::XPCChannel(UniqueFd socket, XPCChannelLimits limits)
    : socket_(std::move(socket)), limits_(limits), reader_(socket_.get()) {}

XPCChannel::~XPCChannel() = default;

// The channel must already be owned by a shared_ptr. The reader and both handlers are in place
// before add(), since a worker may deliver the first frame before this returns.
void XPCChannel::start(xpc_wire::FrameLimits frameLimits, pid_t sender, FrameHandler onFrame,
                       EndHandler onEnd) {
    reader_ = xpc_wire::FrameReader(socket_.get(), frameLimits, sender);
    reader_.decodeValues(true);
    onFrame_ = std::move(onFrame);
    onEnd_ = std::move(onEnd);
    XPCChannelPool::shared().add(shared_from_this());
}

void XPCChannel::shutdown() {
    ::shutdown(socket_.get(), SHUT_RDWR);
}

// May be called from several threads; the first reason is kept and later ones are ignored. The end
// handler does not run here but on the worker that next reads the channel.
void XPCChannel::drop(XPCChannelEnd end, std::string why) {
    {
        std::lock_guard lock(dropMutex_);
        if (!dropped_) dropped_.emplace(end, std::move(why));
    }
    {
        std::lock_guard lock(outMutex_);
        closedForSending_ = true;
    }
    // The reader wakes to the end and reports the reason kept here.
    shutdown();
}

// True means the frame was queued or written, not that the peer has read it. On false after a
// failed write or an overflow the whole channel is shut down, while a failed descriptor copy
// leaves it running.
bool XPCChannel::send(std::string bytes, const std::vector<int>& descriptors) {
    Outgoing item;
    for (const int descriptor : descriptors) {
        // The caller's descriptors may close before the frame leaves.
        UniqueFd copy(fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
        if (!copy) return false;
        item.descriptors.push_back(std::move(copy));
    }
    const std::size_t size = bytes.size();
    item.bytes = std::move(bytes);
    bool overflow = false;
    {
        std::lock_guard lock(outMutex_);
        if (closedForSending_) return false;
        // An empty queue takes a frame of any size, so one larger than the limit can still be
        // sent. Otherwise, with a limit of 100 and 80 bytes queued, 20 more fit exactly and 21
        // overflow.
        if (!outgoing_.empty() && outgoingBytes_ + size > limits_.outgoingBytes) {
            overflow = true;
        } else {
            outgoing_.push_back(std::move(item));
            outgoingBytes_ += size;
            // Whoever writes now, or the pool once there is room, takes it.
            if (writing_ || waitingForRoom_) return true;
            writing_ = true;
        }
    }
    // Handled outside the block above because drop() locks outMutex_ itself.
    if (overflow) {
        drop(XPCChannelEnd::stalled,
             "its outgoing queue passed " + std::to_string(limits_.outgoingBytes) + " bytes");
        return false;
    }
    if (flush()) return true;
    // The shutdown wakes the reading side, which then runs finish() and reports the end.
    shutdown();
    return false;
}

// The caller holds outMutex_ and is either the writer or has seen that there is none, because
// flush() uses the front element without the lock.
void XPCChannel::discardOutgoingLocked() {
    outgoing_.clear();
    outgoingBytes_ = 0;
    waitingForRoom_ = false;
}

// The caller must have set writing_ under outMutex_, which makes it the only writer; each return
// path clears it. The result is true when the queue is empty or waits for room, and false when the
// channel can send no more. The lock is not held while sending, so other threads can queue
// meanwhile.
bool XPCChannel::flush() {
    for (;;) {
        Outgoing* front = nullptr;
        {
            std::lock_guard lock(outMutex_);
            if (outgoing_.empty() || closedForSending_) {
                // The writer alone lets go of what it may be writing.
                if (closedForSending_) discardOutgoingLocked();
                writing_ = false;
                stalledSince_ = 0;
                return !closedForSending_;
            }
            // Only the writer pops, and pushes at the back move no element.
            front = &outgoing_.front();
        }
        std::vector<int> descriptors;
        for (const auto& descriptor : front->descriptors) descriptors.push_back(descriptor.get());
        const auto written = xpc_wire::sendSome(socket_.get(), front->bytes, front->offset, descriptors);
        if (!written) {
            std::lock_guard lock(outMutex_);
            writing_ = false;
            closedForSending_ = true;
            discardOutgoingLocked();
            return false;
        }
        if (*written == 0) {
            {
                // Released before serveMutex_ is taken below, since serve() takes the two in the
                // opposite order and holding both here could deadlock.
                std::lock_guard lock(outMutex_);
                writing_ = false;
                if (closedForSending_) {
                    discardOutgoingLocked();
                    return false;
                }
                waitingForRoom_ = true;
                std::int64_t none = 0;
                // Only the first full socket sets the stamp: a retry that again writes nothing
                // keeps the older time, so the stall deadline still runs out.
                stalledSince_.compare_exchange_strong(none, steadyNow());
            }
            // The pool writes the rest once the peer makes room; while a
            // worker serves the channel it asks for that itself.
            std::lock_guard serving(serveMutex_);
            if (!serving_ && registered_ && !ended_) XPCChannelPool::shared().rearm(*this, true);
            return true;
        }
        std::lock_guard lock(outMutex_);
        if (closedForSending_) {
            discardOutgoingLocked();
            writing_ = false;
            return false;
        }
        stalledSince_ = 0;
        // A frame leaves the queue only when whole: after 4 of 10 bytes it stays in front with
        // offset 4, and all 10 count towards the limit until the last 6 are gone.
        front->offset += *written;
        if (front->offset == front->bytes.size()) {
            outgoingBytes_ -= front->bytes.size();
            outgoing_.pop_front();
        }
    }
}

// Keeps reading to one worker at a time, so frames reach the handler in order. A worker that finds
// the channel busy leaves again_ set and goes, and the busy one makes another round for it.
void XPCChannel::serve(std::uint32_t events) {
    {
        std::lock_guard lock(serveMutex_);
        if (ended_) return;
        if (serving_) {
            again_ = true;
            return;
        }
        serving_ = true;
    }
    for (;;) {
        if (events & EPOLLOUT) {
            bool mine = false;
            {
                std::lock_guard lock(outMutex_);
                // Taking over writing_ under the lock makes this worker the sole writer. If a
                // sender is already writing, the event is left to it.
                if (!writing_ && waitingForRoom_) {
                    waitingForRoom_ = false;
                    writing_ = true;
                    mine = true;
                }
            }
            if (mine && !flush()) shutdown();
        }
        const Read read = readAvailable();
        std::unique_lock lock(serveMutex_);
        if (read == Read::ended) {
            ended_ = true;
            serving_ = false;
            lock.unlock();
            return;
        }
        if (again_) {
            again_ = false;
            // The other worker's events were not kept, so both directions are tried; with nothing
            // to do, either one is harmless.
            events = EPOLLIN | EPOLLOUT;
            continue;
        }
        // Cleared, and the socket armed, under one hold of serveMutex_. A flush() that has just
        // run out of room either set waitingForRoom_ before it is read here, or finds serving_
        // false and arms the socket itself.
        serving_ = false;
        bool wantsRoom;
        {
            std::lock_guard out(outMutex_);
            wantsRoom = waitingForRoom_;
        }
        XPCChannelPool::shared().rearm(*this, wantsRoom);
        lock.unlock();
        // Whole frames may already wait in the reader, where no event of the
        // socket would ever tell of them.
        if (read == Read::turnOver) XPCChannelPool::shared().resume(*this);
        return;
    }
}

XPCChannel::Read XPCChannel::readAvailable() {
    for (int frames = 0; frames < framesPerTurn; ++frames) {
        {
            std::unique_lock lock(dropMutex_);
            if (dropped_) {
                // Copied so that the end handler runs without dropMutex_ held and may call drop()
                // itself.
                const auto [end, why] = *dropped_;
                lock.unlock();
                finish(end, why);
                return Read::ended;
            }
        }
        xpc_wire::Frame frame;
        switch (reader_.poll(frame)) {
            case xpc_wire::FrameReader::Status::frame:
                midFrameSince_ = 0;
                if (!onFrame_(frame)) {
                    finish(XPCChannelEnd::refused, {});
                    return Read::ended;
                }
                continue;
            case xpc_wire::FrameReader::Status::wouldBlock:
                if (reader_.midFrame()) {
                    std::int64_t none = 0;
                    // Set once per incomplete frame: a peer that trickles single bytes does not
                    // extend the deadline, which only a completed frame clears.
                    midFrameSince_.compare_exchange_strong(none, steadyNow());
                } else {
                    midFrameSince_ = 0;
                }
                return Read::drained;
            case xpc_wire::FrameReader::Status::ended: {
                // drop() may have come after the check at the top of the loop, and its shutdown
                // looks like an ordinary end, so the reason is looked up again.
                std::unique_lock lock(dropMutex_);
                if (dropped_) {
                    const auto [end, why] = *dropped_;
                    lock.unlock();
                    finish(end, why);
                } else {
                    lock.unlock();
                    finish(XPCChannelEnd::closed, {});
                }
                return Read::ended;
            }
            case xpc_wire::FrameReader::Status::broken:
                finish(XPCChannelEnd::dropped, reader_.fault());
                return Read::ended;
        }
    }
    // More may wait: the pool comes back to it after the others.
    return Read::turnOver;
}

// Runs on the worker serving the channel, whose own reference keeps the channel alive after
// remove() lets go of the pool's.
void XPCChannel::finish(XPCChannelEnd end, const std::string& why) {
    XPCChannelPool::shared().remove(*this);
    {
        std::lock_guard lock(outMutex_);
        closedForSending_ = true;
        // A writer busy with the front frame lets go of the queue itself.
        if (!writing_) discardOutgoingLocked();
    }
    midFrameSince_ = 0;
    stalledSince_ = 0;
    // Nothing more is read: the rest of what the peer sent goes unread.
    shutdown();
    // Moved into locals so that whatever the handlers hold is released when this returns, not only
    // when the channel is destroyed.
    auto onEnd = std::move(onEnd_);
    auto onFrame = std::move(onFrame_);
    onEnd_ = nullptr;
    onFrame_ = nullptr;
    if (onEnd) onEnd(end, why);
}

// With a limit of 500 ms, a stamp 400 ms old passes and one 500 ms old drops the channel. As the
// pool looks every 100 ms, a drop can come about that much late.
void XPCChannel::sweep(std::chrono::steady_clock::time_point now) {
    const auto nanoseconds = now.time_since_epoch().count();
    const auto passed = [&](const std::atomic<std::int64_t>& since, std::chrono::milliseconds limit) {
        const auto started = since.load();
        return started != 0 && nanoseconds - started >= std::chrono::nanoseconds(limit).count();
    };
    if (passed(midFrameSince_, limits_.incompleteFrame))
        drop(XPCChannelEnd::dropped,
             "a frame left incomplete for " + std::to_string(limits_.incompleteFrame.count()) + " ms");
    else if (passed(stalledSince_, limits_.sendStall))
        drop(XPCChannelEnd::stalled,
             "it read nothing for " + std::to_string(limits_.sendStall.count()) + " ms");
}

XPCChannelPool& XPCChannelPool::shared() {
    // Workers run for the life of the process, so the pool is never destroyed.
    static XPCChannelPool& pool = *new XPCChannelPool();
    return pool;
}

XPCChannelPool::XPCChannelPool()
    : epoll_(epoll_create1(EPOLL_CLOEXEC)),
      timer_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
      resumed_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(sweepInterval).count();
    itimerspec every{};
    // This field must stay below 1,000,000,000, so the interval has to be under a second; 100 ms
    // gives 100,000,000.
    every.it_interval.tv_nsec = interval;
    every.it_value.tv_nsec = interval;
    timerfd_settime(timer_.get(), 0, &every, nullptr);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = timerId;
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, timer_.get(), &event);
    epoll_event resumed{};
    resumed.events = EPOLLIN | EPOLLONESHOT;
    resumed.data.u64 = resumedId;
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, resumed_.get(), &resumed);
    // Started last, once the timer and the counter are in the epoll set the workers wait on.
    for (int i = 0; i < width; ++i) std::thread([this] { run(); }).detach();
}

void XPCChannelPool::add(const std::shared_ptr<XPCChannel>& channel) {
    {
        std::lock_guard lock(mutex_);
        channel->id_ = nextId_++;
        // In the map before the socket is in the epoll set, so that the first event finds its
        // channel.
        channels_.emplace(channel->id_, channel);
    }
    bool wantsRoom;
    {
        std::lock_guard out(channel->outMutex_);
        wantsRoom = channel->waitingForRoom_;
    }
    std::lock_guard serving(channel->serveMutex_);
    // Set under the same lock as the registration below, so flush() cannot try to modify an entry
    // that does not exist yet.
    channel->registered_ = true;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT | (wantsRoom ? EPOLLOUT : 0u);
    event.data.u64 = channel->id_;
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, channel->socket(), &event);
}

// Replaces the whole event mask, so callers hold serveMutex_ to keep a stale mask from overwriting
// a newer one. Data that came while the socket was disarmed is reported at once.
void XPCChannelPool::rearm(XPCChannel& channel, bool wantsRoom) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT | (wantsRoom ? EPOLLOUT : 0u);
    event.data.u64 = channel.id_;
    epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, channel.socket(), &event);
}

void XPCChannelPool::resume(XPCChannel& channel) {
    std::lock_guard lock(mutex_);
    resumedIds_.push_back(channel.id_);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(resumed_.get(), &one, sizeof one);
}

// Takes waiting channels in order, skipping ids whose channel has ended since; null when none is
// left.
std::shared_ptr<XPCChannel> XPCChannelPool::takeResumed() {
    std::lock_guard lock(mutex_);
    std::shared_ptr<XPCChannel> channel;
    while (!channel && !resumedIds_.empty()) {
        if (const auto found = channels_.find(resumedIds_.front()); found != channels_.end())
            channel = found->second;
        resumedIds_.pop_front();
    }
    // Reset under the lock resume() writes it under: the counter stays set
    // exactly while a channel waits.
    if (resumedIds_.empty()) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(resumed_.get(), &count, sizeof count);
    }
    return channel;
}

void XPCChannelPool::remove(XPCChannel& channel) {
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, channel.socket(), nullptr);
    // Declared before the lock, so it is destroyed after the lock is released.
    std::shared_ptr<XPCChannel> removed;
    std::lock_guard lock(mutex_);
    // Let go outside the lock: the last reference may be this one.
    if (const auto found = channels_.find(channel.id_); found != channels_.end()) {
        removed = std::move(found->second);
        channels_.erase(found);
    }
}

std::shared_ptr<XPCChannel> XPCChannelPool::find(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    const auto found = channels_.find(id);
    return found == channels_.end() ? nullptr : found->second;
}

// Works on copied references, which keep the channels alive and leave mutex_ free for the other
// workers during the checks.
void XPCChannelPool::sweep() {
    std::vector<std::shared_ptr<XPCChannel>> channels;
    {
        std::lock_guard lock(mutex_);
        channels.reserve(channels_.size());
        for (const auto& [id, channel] : channels_) channels.push_back(channel);
    }
    const auto now = std::chrono::steady_clock::now();
    for (const auto& channel : channels) channel->sweep(now);
}

void XPCChannelPool::run() {
    for (;;) {
        epoll_event event{};
        const int count = epoll_wait(epoll_.get(), &event, 1, -1);
        // A wait interrupted by a signal also ends up here and is simply repeated.
        if (count <= 0) continue;
        if (event.data.u64 == timerId) {
            std::uint64_t expirations = 0;
            // Without this read the timer would stay readable and fire again as soon as it is
            // armed. Arming comes after the sweep, so two sweeps never overlap.
            [[maybe_unused]] const auto read = ::read(timer_.get(), &expirations, sizeof expirations);
            sweep();
            epoll_event again{};
            again.events = EPOLLIN | EPOLLONESHOT;
            again.data.u64 = timerId;
            epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, timer_.get(), &again);
            continue;
        }
        if (event.data.u64 == resumedId) {
            const auto channel = takeResumed();
            // Another worker takes the next one meanwhile.
            epoll_event again{};
            again.events = EPOLLIN | EPOLLONESHOT;
            again.data.u64 = resumedId;
            epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, resumed_.get(), &again);
            if (channel) channel->serve(EPOLLIN);
            continue;
        }
        // The event carries an id, not a pointer, so one that arrives after the channel was
        // removed finds nothing and is ignored.
        if (const auto channel = find(event.data.u64)) channel->serve(event.events);
    }
}

}  // namespace qm
