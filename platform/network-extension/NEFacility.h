#pragma once

// The driver face of the in-process content filter facility: tests and the
// demo start and stop the registered provider, deliver flows to it from any
// thread, make the settings fail on demand, and read back from its journal
// every settings apply, first verdict and resume, paired by flow.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/network-extension/NEFilterDataProvider.h"
#include "platform/root/ProcessWide.h"

namespace qm::ne {

// What became of one flow. Times are the facility clock's uptime nanoseconds.
struct FlowRecord {
    std::uint64_t flow = 0;
    bool delivered = false;
    // What handleNewFlow returned; none while it runs.
    std::optional<NEFilterNewFlowVerdict> newFlowVerdict;
    // Every resumeFlow call, in order: a well-behaved filter resumes each
    // paused flow once and no other flow at all.
    std::vector<NEFilterNewFlowVerdict> resumes;
    // A resume came while handleNewFlow had not yet returned the pause.
    bool resumedBeforeVerdict = false;
    std::uint64_t handleStartedAt = 0;
    std::uint64_t verdictAt = 0;
    std::uint64_t firstResumeAt = 0;
};

class Facility {
  public:
    explicit Facility(std::shared_ptr<Clock> clock = currentClock());
    ~Facility();
    Facility(const Facility&) = delete;
    Facility& operator=(const Facility&) = delete;

    // The facility that system-extension mode registers with: a process-wide
    // one unless a test installed its own with ScopedFacility.
    static std::shared_ptr<Facility> current();

    // What NEProvider::startSystemExtensionMode hands over.
    void registerFilterDataProvider(NEProvider::FilterDataProviderFactory makeProvider);
    bool hasRegisteredProvider() const;

    // Creates the registered provider and starts it; after a stop, a new
    // one. Throws std::logic_error when nothing is registered or the filter
    // runs already.
    std::shared_ptr<NEFilterDataProvider> startFilter();
    // Stops the running provider; it is kept, as the system keeps it, and
    // flows still reach it until the next start. Throws std::logic_error
    // when the filter does not run.
    void stopFilter(NEProviderStopReason reason);

    // Starts the registered provider whenever the saved filter configuration
    // (NEFilterManager's record) becomes enabled, one found enabled at the
    // first look included, and stops it when the configuration is disabled
    // or removed, as the system does for the process that provides the
    // filter. A record that cannot be read changes nothing.
    // Looks every `interval` of the facility's clock, the first time one
    // interval after the call; a second call changes nothing.
    void followFilterConfiguration(std::chrono::nanoseconds interval = std::chrono::seconds(1));

    // From now on every applySettings answers with this error.
    void failApplySettings(std::string localizedDescription);

    // Asks the running provider about a new flow on the calling thread and
    // returns its first verdict. Throws std::logic_error before startFilter.
    NEFilterNewFlowVerdict deliver(const std::shared_ptr<NEFilterFlow>& flow);

    // Bounded waits in real time.
    bool waitForStartCompletion(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    bool waitForStopCompletion(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Until the configuration follower has looked at the record `count`
    // times, each look's start or stop made.
    bool waitForConfigurationLooks(std::size_t count,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    bool waitForResumes(std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Until the flow has its first resume.
    bool waitForResumeOf(std::uint64_t flow, std::chrono::milliseconds timeout) const;

    // The journal.
    std::vector<NEFilterSettings> appliedSettings() const;
    // The errors the start completions carried, one entry per completion.
    std::vector<std::optional<NSError>> startCompletions() const;
    std::size_t stopCompletions() const;
    std::size_t resumeCount() const;
    // Every flow delivered or resumed, by identifier.
    std::vector<FlowRecord> flows() const;
    std::optional<FlowRecord> flow(std::uint64_t identifier) const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

// Test seam: installs a facility for the lifetime of the object.
class ScopedFacility : public ProcessWide<Facility>::Scoped {
  public:
    explicit ScopedFacility(std::shared_ptr<Facility> facility);
};

}  // namespace qm::ne
