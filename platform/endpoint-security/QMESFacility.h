#pragma once

// The driver face of the in-process Endpoint Security facility: tests and the
// demo feed it messages (built with MessageBuilder) and read back, from its
// journal, every call the product made and every answer it gave.
//
// Each client gets one serial delivery thread. Delivery honours the client's
// subscriptions, process and path mutes and muting inversion. Deadlines are
// in mach time, which here is the monotonic clock's nanoseconds (timebase 1/1).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/endpoint-security/QMEndpointSecurity.h"
#include "platform/root/ProcessWide.h"

namespace qm::es {

class MessageBuilder;

enum class CallKind {
    newClient,
    deleteClient,
    subscribe,
    unsubscribeAll,
    clearCache,
    muteProcess,
    muteProcessEvents,
    unmuteProcess,
    unmuteProcessEvents,
    mutedProcessesEvents,
    releaseMutedProcesses,
    mutePath,
    unmuteAllTargetPaths,
    invertMuting,
    mutingInverted,
    retainMessage,
    releaseMessage,
    respondAuthResult,
    respondFlagsResult,
};

const char* callName(CallKind kind);

// One call into the facility, with the arguments that matter to tests.
struct Call {
    explicit Call(CallKind kind, const es_client_t* client = nullptr,
                  std::vector<es_event_type_t> events = {}, std::string path = {}, uint32_t type = 0,
                  audit_token_t token = {}, uint64_t seqNum = 0)
        : kind(kind),
          client(client),
          events(std::move(events)),
          path(std::move(path)),
          type(type),
          token(token),
          seqNum(seqNum) {}

    CallKind kind;
    const es_client_t* client = nullptr;
    std::vector<es_event_type_t> events;  // subscribe, mute/unmute process events
    std::string path;                     // mute path
    uint32_t type = 0;                    // path type, inversion type
    audit_token_t token{};                // process mutes
    uint64_t seqNum = 0;                  // retain, release, answers
};

// One answer that the facility accepted.
struct Answer {
    const es_client_t* client = nullptr;
    uint64_t seqNum = 0;
    es_event_type_t eventType{};
    bool flagsAnswer = false;  // es_respond_flags_result rather than es_respond_auth_result
    es_auth_result_t result = ES_AUTH_RESULT_ALLOW;
    uint32_t flags = 0;
    bool cache = false;
    uint64_t deliveredAt = 0;  // mach time the handler was called with the message
    uint64_t answeredAt = 0;   // mach time of the answer
    uint64_t deadline = 0;
};

enum class FaultKind {
    lateAnswer,          // answered after the message's deadline
    secondAnswer,        // answered a message that already had its answer
    releasedUnanswered,  // an AUTH message's last reference went while it had no answer
    answerToNotify,      // answered a NOTIFY message
    wrongAnswerCall,     // flags answer to a non-open event, or auth answer to an open
    unbalancedRelease,   // released more often than retained
    unknownMessage,      // retained a message that is no longer alive
};

const char* faultName(FaultKind kind);

struct Fault {
    FaultKind kind;
    uint64_t seqNum = 0;
    es_event_type_t eventType{};
    uint64_t at = 0;
};

class Facility {
  public:
    explicit Facility(std::shared_ptr<Clock> clock = currentClock());
    ~Facility();
    Facility(const Facility&) = delete;
    Facility& operator=(const Facility&) = delete;

    // The facility that es_new_client reaches: a process-wide one unless a test
    // installed its own with ScopedFacility.
    static std::shared_ptr<Facility> current();

    // What the next es_new_client and es_subscribe calls return.
    void setNewClientResult(es_new_client_result_t result);
    void setSubscribeResult(es_return_t result);
    // Makes sure the process holds `bytes` of memory for journals and
    // envelopes in reserve. Every facility takes that memory from one
    // process-wide stock and gives it back when it ends; what the stock
    // lacks is mapped as a run goes. A long run reserves ahead, so that its
    // threads do not stop to map memory on the way.
    static void reserveMemory(size_t bytes);
    // How far after delivery an AUTH message's deadline lies when the builder
    // does not fix it.
    void setAuthAllowance(std::chrono::nanoseconds allowance);

    // Hands a fresh copy of the message to every live client that is
    // subscribed to its event type and has not muted it; returns how many.
    size_t deliver(const MessageBuilder& message);
    // The same, telling `numbered` the sequence number of each copy before
    // its client can see it, so that a caller can pick out the answers to
    // its own message however soon they come. `numbered` runs under the
    // client's lock and must not call into the facility.
    size_t deliver(const MessageBuilder& message, const std::function<void(uint64_t seqNum)>& numbered);

    // Told of what a driver outside the product needs to follow: every answer
    // the facility accepts, and every cache clear. Called on the product's
    // thread that made the call, with no lock of the facility held.
    class Observer {
      public:
        virtual ~Observer() = default;
        virtual void answered(const Answer& answer) = 0;
        virtual void cacheCleared(const es_client_t* client) = 0;
    };
    // One observer at a time; null removes it.
    void setObserver(std::shared_ptr<Observer> observer);

    // Waits (bounded by `timeout`, real time) until every delivery queue is
    // empty and no handler runs / until `count` answers have come in.
    bool waitUntilIdle(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    bool waitForAnswers(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Waits until every message handed out has been released for good (the
    // last holder may be a timer or a queue of the product).
    bool waitUntilReleased(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Waits until the product has deleted every client it made. A product
    // object may be let go of on one of its own threads just after its last
    // message, and its client must not outlive the facility it came from.
    bool waitUntilNoClients(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    std::vector<Call> calls() const;
    std::vector<Call> calls(CallKind kind) const;
    std::vector<Answer> answers() const;
    std::vector<Fault> faults() const;
    size_t answerCount() const;
    // Messages the facility has handed out and not yet seen released for good.
    size_t liveMessages() const;
    size_t liveClients() const;
    uint64_t retainCount() const;
    uint64_t releaseCount() const;
    // Forgets calls, answers and faults (the counters of live objects stay).
    void clearJournal();

    const std::shared_ptr<Clock>& clock() const;

    // The facility's state, opaque outside the facility's own calls.
    struct Impl;
    const std::shared_ptr<Impl>& impl() const { return impl_; }

  private:
    std::shared_ptr<Impl> impl_;
};

// Test seam: installs a facility for the lifetime of the object, then
// restores the previous one.
class ScopedFacility : public ProcessWide<Facility>::Scoped {
  public:
    explicit ScopedFacility(std::shared_ptr<Facility> facility);
};

}  // namespace qm::es
