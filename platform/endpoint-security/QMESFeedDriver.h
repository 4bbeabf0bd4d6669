#pragma once

// Feeds the process's Endpoint Security facility from outside the process: a
// program of the same user connects to a socket and asks, one line at a time,
// how an execution is judged; the driver hands each request to the
// facility's clients as an AUTH exec message and writes their answer back.
//
// The socket is "feed" in the folder feedFolder() (0700, the process's user
// alone). Connections are served side by side, as the operating system
// delivers the executions of many processes at once; on one connection each
// request waits for the answer before it. Request and answer are lines:
//
//   exec <uid> <absolute path>          (the path runs to the end of the line)
//   exec-within <milliseconds> <uid> <absolute path>
//                                       (the message's deadline lies that long
//                                       after the request came, not the
//                                       facility's allowance)
//   allow|deny cached|fresh <nanoseconds from the request to the answer>
//   error <reason>
//
// As the operating system's facility does, a result its clients answered with
// caching is given again for the same unchanged file without asking them,
// until one of them clears the cache.

#include <chrono>
#include <memory>
#include <string>

#include "platform/endpoint-security/QMESFacility.h"
#include "platform/root/Error.h"
#include "platform/root/FeedSocket.h"

namespace qm::es {

class FeedDriverError : public Error {
  public:
    using Error::Error;
};

class FeedDriver {
  public:
    // The setting that turns the driver on in the agent: "on"; anything else,
    // or none, leaves it off.
    static constexpr const char* kSettingName = "QUILLMARK_ES_FEED";

    // "/var/run/quillmark-es-feed/" and its socket, under the system root.
    static std::string feedFolder();
    static std::string socketPath();

    // A driver when the setting turns it on, none otherwise. Throws
    // FeedDriverError when it is on and cannot listen.
    static std::unique_ptr<FeedDriver> startIfEnabled(
        std::shared_ptr<Facility> facility = Facility::current());

    // Listens at once; throws FeedDriverError when it cannot. `answerBound`
    // is how long a request waits for the clients' answers at most.
    explicit FeedDriver(std::shared_ptr<Facility> facility,
                        std::chrono::milliseconds answerBound = std::chrono::seconds(70));
    // Stops serving and removes the socket.
    ~FeedDriver();
    FeedDriver(const FeedDriver&) = delete;
    FeedDriver& operator=(const FeedDriver&) = delete;

    struct State;

  private:
    std::shared_ptr<State> state_;
    std::unique_ptr<FeedSocket> socket_;
};

}  // namespace qm::es
