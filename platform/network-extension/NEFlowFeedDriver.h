#pragma once

// Feeds the process's content filter facility from outside the process: a
// program of the same user connects to a socket (FeedSocket: "feed" in
// feedFolder(), 0700) and asks, one line at a time, how a new socket flow of
// its own is judged; the driver delivers the flow to the running filter and
// writes back its final verdict, after the resume when the filter paused it.
//
//   flow outbound|inbound <remote address> <remote port>
//   allow|drop
//   error <reason>
//
// The flow is the asking program's: its audit token names the program's
// process and real user.

#include <chrono>
#include <memory>
#include <string>

#include "platform/network-extension/NEFacility.h"
#include "platform/root/Error.h"
#include "platform/root/FeedSocket.h"

namespace qm::ne {

class FlowFeedDriverError : public Error {
  public:
    using Error::Error;
};

class FlowFeedDriver {
  public:
    // The setting that turns the driver on in the agent: "on"; anything else,
    // or none, leaves it off.
    static constexpr const char* kSettingName = "QUILLMARK_NE_FEED";

    // "/var/run/quillmark-ne-feed/" and its socket, under the system root.
    static std::string feedFolder();
    static std::string socketPath();

    // A driver when the setting turns it on, none otherwise. Throws
    // FlowFeedDriverError when it is on and cannot listen.
    static std::unique_ptr<FlowFeedDriver> startIfEnabled(
        std::shared_ptr<Facility> facility = Facility::current());

    // Listens at once; throws FlowFeedDriverError when it cannot.
    // `resumeBound` is how long a paused flow waits for its final verdict.
    explicit FlowFeedDriver(std::shared_ptr<Facility> facility,
                            std::chrono::milliseconds resumeBound = std::chrono::seconds(70));
    FlowFeedDriver(const FlowFeedDriver&) = delete;
    FlowFeedDriver& operator=(const FlowFeedDriver&) = delete;

  private:
    std::unique_ptr<FeedSocket> socket_;
};

}  // namespace qm::ne
