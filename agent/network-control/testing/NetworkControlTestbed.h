#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/network-control/NetworkControlManager.h"
#include "platform/dispatch/Clock.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/base/testing/ResponsibleProcessTable.h"
#include "shared/foundation/QMPasswordDatabase.h"
#include "shared/foundation/QMUsernameCache.h"

namespace qm::test {

// Network confinement that writes down every question and answers as told.
class RecordingNetworkPinfolding final : public NetworkPinfoldingDecider {
  public:
    // Holds the flow's identifier and direction rather than the flow, so a kept question does not
    // refer to the flow object.
    struct Question {
        NetworkConnectionProcessInfo processInfo;
        std::string networkPath;
        std::uint64_t flow = 0;
        NETrafficDirection direction{};
        std::string timeStarted;
        std::string hostname;
        NWHostEndpoint remoteEndpoint{"", ""};
    };

    // The fixed result becomes a function that ignores its flow, which leaves
    // checkOutboundConnection a single way to answer whichever constructor was used.
    explicit RecordingNetworkPinfolding(NetworkPinfoldingResult answer = NetworkPinfoldingResult::noPolicy)
        : answer_([answer](const NEFilterSocketFlow&) { return answer; }) {}
    explicit RecordingNetworkPinfolding(
        std::function<NetworkPinfoldingResult(const NEFilterSocketFlow&)> answer)
        : answer_(std::move(answer)) {}

    NetworkPinfoldingResult checkOutboundConnection(const NetworkConnectionProcessInfo& processInfo,
                                                    const std::string& networkPath,
                                                    const NEFilterSocketFlow& flow,
                                                    const std::string& timeStarted,
                                                    const std::string& hostname,
                                                    const NWHostEndpoint& remoteEndpoint) override {
        {
            // The lock ends with this block, before the answer function runs. That function may
            // block or call questions() itself, which would deadlock if the mutex were still held.
            std::lock_guard lock(mutex_);
            questions_.push_back({processInfo, networkPath, flow.identifier(), flow.direction(), timeStarted,
                                  hostname, remoteEndpoint});
        }
        // Runs without the lock, so an answer function with state of its own has to guard it when
        // flows are checked at once.
        return answer_(flow);
    }

    std::vector<Question> questions() const {
        std::lock_guard lock(mutex_);
        // A copy made under the lock, so a test can walk it while further questions are being
        // recorded.
        return questions_;
    }

  private:
    const std::function<NetworkPinfoldingResult(const NEFilterSocketFlow&)> answer_;
    mutable std::mutex mutex_;
    std::vector<Question> questions_;
};

// Users 0 ("root") and 501 ("alice"); nobody else.
class TwoUsers final : public QMPasswordDatabase {
  public:
    std::vector<QMPasswordEntry> allEntries() const override {
        return {{0, "root", "/var/root"}, {501, "alice", "/Users/alice"}};
    }
    std::optional<QMPasswordEntry> entryForUid(std::uint32_t uid) const override {
        // The vector returned by value lives until the loop ends, and a matching entry is copied
        // out of it.
        for (auto& entry : allEntries())
            if (entry.uid == uid) return entry;
        return std::nullopt;
    }
};

// A manager over a manual clock, two users and a process table the test
// writes (pid 4242 is "/usr/bin/curl"), with a recording confinement and a
// recording logger installed.
struct NetworkControlTestbed {
    explicit NetworkControlTestbed(
        std::map<pid_t, ResponsibleProcessTable::Process> processes = {{4242, {4242, "/usr/bin/curl"}}},
        std::shared_ptr<RecordingNetworkPinfolding> confinement =
            std::make_shared<RecordingNetworkPinfolding>())
        : processTable(std::make_shared<ResponsibleProcessTable>(std::move(processes))),
          monitor(std::move(confinement)),
          manager(std::make_shared<NetworkControlManager>(clock, usernames, processTable)) {
        manager->setNetworkPinfoldingMonitor(monitor);
    }

    // The outbound verdict of one flow: true to allow, none when no answer
    // came within a generous bound.
    std::optional<bool> decideOutbound(std::shared_ptr<NEFilterSocketFlow> flow) {
        auto answer = std::make_shared<std::promise<bool>>();
        auto future = answer->get_future();
        // The callback shares ownership of the promise, so an answer that comes after the wait was
        // given up still finds it alive. set_value works once: a second answer to the same flow
        // would throw std::future_error.
        manager->handleOutboundFlow(std::move(flow), [answer](bool allow) { answer->set_value(allow); });
        // Measured in real time, not on the manual clock, which does not limit this wait.
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
        return future.get();
    }

    // Members are initialised in the order declared here, whatever the constructor's list says.
    // scopedLogger needs logger, usernames needs clock, and manager needs clock, usernames and
    // processTable, so each has to stay below what it uses.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<QMUsernameCache> usernames =
        std::make_shared<QMUsernameCache>(std::make_shared<TwoUsers>(), clock);
    std::shared_ptr<ResponsibleProcessTable> processTable;
    std::shared_ptr<RecordingNetworkPinfolding> monitor;
    std::shared_ptr<NetworkControlManager> manager;
};

}  // namespace qm::test
