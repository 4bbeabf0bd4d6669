#pragma once

// The socket through which a program of the process's own user drives one of
// the process's stand-in facilities from outside: the socket "feed" in a
// folder that only the process's user may enter (0700), one request line in
// and one answer line out. Connections are served side by side, each on a
// thread of its own, as the operating system delivers its requests: a slow
// answer on one holds up no other. At most kMostConnections are served at
// once: a peer that comes beyond them closes the connection that has waited
// longest for its next request, or, when every one is being answered, waits
// to be accepted until one ends or is answered; and a peer that comes while
// the process is out of descriptors is let go. A peer of another
// user is answered "error not permitted" and let go; a line longer than a
// request can be is answered "error request too long" and ends the
// connection.

#include <sys/socket.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/root/Error.h"
#include "platform/root/SpareDescriptor.h"
#include "platform/root/UniqueFd.h"

namespace qm {

class FeedSocketError : public Error {
  public:
    using Error::Error;
};

class FeedSocket {
  public:
    static constexpr std::size_t kMostConnections = 256;

    // The answer to one request line (without its end of line), ending in
    // "\n"; runs on the thread of the request's connection, beside the
    // answers of other connections.
    using Answer = std::function<std::string(std::string_view line, const ucred& peer)>;

    // Listens at once on `folder` + "feed" (`folder` ends in "/") and answers
    // with `answer`; throws FeedSocketError when it cannot. A folder found
    // wider open, or of another user, is refused rather than narrowed: it was
    // not made here.
    FeedSocket(std::string folder, std::size_t longestRequest, Answer answer);
    // Stops serving, once the answers under way are written, and removes the
    // socket.
    ~FeedSocket();
    FeedSocket(const FeedSocket&) = delete;
    FeedSocket& operator=(const FeedSocket&) = delete;

    const std::string& path() const { return path_; }

  private:
    struct Served;
    struct Connections;
    void serve();
    void serveConnection(Served& served, int connection, const ucred& peer);
    // Whether a request that came on `served` is answered; it then may not
    // be closed for room until answered() says the answer is written.
    bool startAnswering(Served& served);
    void answered(Served& served);

    const std::size_t longestRequest_;
    const Answer answer_;
    std::string path_;
    UniqueFd listener_;
    UniqueFd wake_;
    // The socket's thread's, taken before any peer comes: a peer is turned
    // away when descriptors run out.
    SpareDescriptor spare_;
    std::unique_ptr<Connections> connections_;
    std::thread thread_;
};

}  // namespace qm
