#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/root/UniqueFd.h"
#include "platform/xpc/XPCWire.h"

namespace qm {

// What one connection may cost its process, whatever its peer does.
struct XPCChannelLimits {
    // Bytes waiting for a peer that reads slowly; one frame larger than this
    // still goes when nothing waits before it.
    std::size_t outgoingBytes = 8u << 20;
    // A peer that takes nothing of what waits for this long is dropped.
    std::chrono::milliseconds sendStall{5000};
    // A frame begun and not finished within this long drops the peer.
    std::chrono::milliseconds incompleteFrame{10000};
};

// How a channel ended.
enum class XPCChannelEnd {
    closed,   // the peer closed or the socket failed
    refused,  // the peer's listener refused the connection
    dropped,  // the peer crossed a bound or was not the accepted process
    stalled   // the peer stopped reading
};

// One socket of a connection, served by the process's fixed pool of I/O
// workers instead of a thread of its own. Reads arrive as frames on a pool
// worker, one worker per channel at a time; sends never wait: they join a
// bounded queue that whoever finds it idle writes out without holding a lock
// across the write, and the pool finishes when the socket is full.
class XPCChannel : public std::enable_shared_from_this<XPCChannel> {
  public:
    // False from onFrame stops reading and ends the channel as refused.
    using FrameHandler = std::function<bool(xpc_wire::Frame&)>;
    using EndHandler = std::function<void(XPCChannelEnd, const std::string& why)>;

    explicit XPCChannel(UniqueFd socket, XPCChannelLimits limits = {});
    ~XPCChannel();
    XPCChannel(const XPCChannel&) = delete;
    XPCChannel& operator=(const XPCChannel&) = delete;

    int socket() const { return socket_.get(); }

    // Starts reading on the pool. The handlers run on pool workers and are
    // let go once the end was reported, exactly once.
    void start(xpc_wire::FrameLimits frameLimits, pid_t sender, FrameHandler onFrame, EndHandler onEnd);
    // Queues one frame; false when the channel has ended or the queue is
    // over its bound (the channel is then dropped as stalled).
    bool send(std::string bytes, const std::vector<int>& descriptors);
    // Ends the channel: the reader sees the end and reports it.
    void shutdown();
    // Ends the channel with that ending and reason, from any thread.
    void drop(XPCChannelEnd end, std::string why);

    // Something the channel keeps until it is destroyed (an admission slot).
    std::shared_ptr<void> keepsAlive;

  private:
    friend class XPCChannelPool;
    struct Outgoing {
        std::string bytes;
        std::vector<UniqueFd> descriptors;
        std::size_t offset = 0;
    };
    // Runs on a pool worker for the channel's events.
    void serve(std::uint32_t events);
    enum class Read { ended, drained, turnOver };
    // Reads what is there; turnOver when frames may still wait, in the
    // socket or already read, after the channel's turn.
    Read readAvailable();
    // Writes what the socket takes; false when it refused or the channel
    // closed. Only the thread that set writing_ calls it.
    bool flush();
    void discardOutgoingLocked();
    void finish(XPCChannelEnd end, const std::string& why);
    // Whether a deadline passed, judged by the pool's sweep.
    void sweep(std::chrono::steady_clock::time_point now);

    const UniqueFd socket_;
    const XPCChannelLimits limits_;
    std::uint64_t id_ = 0;
    xpc_wire::FrameReader reader_;
    FrameHandler onFrame_;
    EndHandler onEnd_;

    // Who serves the channel's events now, and whether more came meanwhile.
    std::mutex serveMutex_;
    bool serving_ = false;
    bool again_ = false;
    bool registered_ = false;
    bool ended_ = false;

    std::mutex outMutex_;
    std::deque<Outgoing> outgoing_;
    std::size_t outgoingBytes_ = 0;
    bool writing_ = false;  // a thread writes the queue out now
    bool waitingForRoom_ = false;
    bool closedForSending_ = false;

    // Steady-clock nanoseconds, 0 for none: since when a frame is incomplete,
    // since when the socket took nothing.
    std::atomic<std::int64_t> midFrameSince_{0};
    std::atomic<std::int64_t> stalledSince_{0};
    std::mutex dropMutex_;
    std::optional<std::pair<XPCChannelEnd, std::string>> dropped_;
};

// The fixed pool of I/O workers every channel of the process shares.
class XPCChannelPool {
  public:
    static XPCChannelPool& shared();
    // The number of workers: fixed, whatever the number of channels.
    static constexpr int width = 4;

    void add(const std::shared_ptr<XPCChannel>& channel);
    // Waits for events of the channel again, with room to write when asked.
    void rearm(XPCChannel& channel, bool wantsRoom);
    // Serves the channel again after the others' turns, whether or not its
    // socket brings more: what its reader already holds is not waited on.
    void resume(XPCChannel& channel);
    void remove(XPCChannel& channel);

  private:
    XPCChannelPool();
    void run();
    std::shared_ptr<XPCChannel> find(std::uint64_t id);
    void sweep();

    // The channel resumed first, and the event's counter reset when none is.
    std::shared_ptr<XPCChannel> takeResumed();

    UniqueFd epoll_;
    UniqueFd timer_;
    UniqueFd resumed_;  // an event counter: channels wait in resumedIds_
    std::mutex mutex_;
    std::uint64_t nextId_ = 1;
    std::unordered_map<std::uint64_t, std::shared_ptr<XPCChannel>> channels_;
    std::deque<std::uint64_t> resumedIds_;
};

}  // namespace qm
