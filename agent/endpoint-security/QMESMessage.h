#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "agent/endpoint-security/QMESAuthResult.h"
#include "agent/endpoint-security/QMESDeadlineGuard.h"
#include "agent/endpoint-security/QMESMessagePool.h"
#include "platform/dispatch/Clock.h"
#include "platform/endpoint-security/QMEndpointSecurity.h"

namespace qm {

// Keeps a delivered message retained for as long as the wrapper lives.
class QMESMessage {
  public:
    QMESMessage(es_client_t* esClient, const es_message_t* esMessage);
    virtual ~QMESMessage();
    QMESMessage(const QMESMessage&) = delete;
    QMESMessage& operator=(const QMESMessage&) = delete;

    es_client_t* esClient() const { return esClient_; }
    const es_message_t* esMessage() const { return esMessage_; }

  private:
    es_client_t* const esClient_;
    const es_message_t* const esMessage_;
};

// An authorization message. From the moment it exists a deadline guard runs
// that answers allow, uncached, one second before the facility's deadline
// unless someone answered first; whoever answers first wins one atomic
// exchange of `isMessageResponded`, and nobody answers twice. A message that
// is destroyed while still unanswered answers allow, uncached, on its way out,
// so no message is ever left waiting.
class QMESAuthMessage final : public QMESMessage {
  public:
    // Retains the message and arms the guard, which answers on `guardQueue`,
    // before anything else happens. The guard is the message's own.
    static std::shared_ptr<QMESAuthMessage> create(
        es_client_t* esClient, const es_message_t* esMessage, std::shared_ptr<Clock> clock = currentClock(),
        DispatchQueue guardQueue = QMESDeadlineGuard::answeringQueue());
    // The same with a guard shared by all messages of one client.
    static std::shared_ptr<QMESAuthMessage> create(es_client_t* esClient, const es_message_t* esMessage,
                                                   const std::shared_ptr<QMESDeadlineGuard>& guard);
    // The same, with the typed message that reads it made in one block with
    // it: one allocation and one count for both, where two would be made,
    // counted and freed on two threads for every message. `Typed` is built
    // from this wrapper and `eventType`, and lives exactly as long as it.
    template <class Typed, class EventType>
    // The guard is copied once, where the wrapper keeps it.
    static std::shared_ptr<Typed> createWith(es_client_t* esClient, const es_message_t* esMessage,
                                             const std::shared_ptr<QMESDeadlineGuard>& guard,
                                             EventType eventType);
    ~QMESAuthMessage() override;

    std::atomic<bool>& isMessageResponded() { return isMessageResponded_; }

    // Sends the answer without looking at `isMessageResponded`: flags for an
    // open (all but FWRITE for read-only), allow or deny for everything else.
    void respond(const QMESAuthResult& result) const;

    // The answer-once path of every regular answer: wins the exchange or sends
    // nothing; the winner also stops and drops the guard. True when this call
    // answered. `beforeSending`, when given, runs once the answer is this
    // call's and before it goes out.
    bool respondOnce(const QMESAuthResult& result, const std::function<void()>* beforeSending = nullptr);

    // The mach time at which the guard answers for a message with this deadline.
    static uint64_t guardTime(uint64_t deadlineMachTime);

    static constexpr size_t kNotGuarded = SIZE_MAX;

  private:
    friend class QMESDeadlineGuard;
    // Lets create() build the message in place while nobody else can.
    struct Key {};
    // The wrapper and its typed message, in that order: the typed message
    // goes first and the wrapper, which answers and releases, last.
    template <class Typed>
    struct Block;

  public:
    QMESAuthMessage(Key, es_client_t* esClient, const es_message_t* esMessage,
                    const std::shared_ptr<QMESDeadlineGuard>& guard);

  private:
    void deadlineReached();

    std::atomic<bool> isMessageResponded_{false};
    const std::shared_ptr<QMESDeadlineGuard> guard_;
    std::weak_ptr<QMESAuthMessage> self_;  // lets the guard hold the message while it answers
    // Set and cleared under the lock of the guard's heap; read alone it lets the last
    // holder skip that lock when the guard is done with the message.
    std::atomic<bool> guarded_{false};
    // The guard's heap the message waits in, set when it is armed.
    size_t guardShard_ = 0;
    // Guarded by the lock of that heap.
    size_t guardIndex_ = kNotGuarded;
};

template <class Typed>
struct QMESAuthMessage::Block {
    template <class EventType>
    Block(Key key, es_client_t* esClient, const es_message_t* esMessage,
          const std::shared_ptr<QMESDeadlineGuard>& guard, EventType eventType)
        : auth(key, esClient, esMessage, guard), typed(auth, eventType) {}
    QMESAuthMessage auth;
    Typed typed;
};

template <class Typed, class EventType>
std::shared_ptr<Typed> QMESAuthMessage::createWith(es_client_t* esClient, const es_message_t* esMessage,
                                                   const std::shared_ptr<QMESDeadlineGuard>& guard,
                                                   EventType eventType) {
    auto block = std::allocate_shared<Block<Typed>>(QMESMessageAllocator<Block<Typed>>(), Key{}, esClient,
                                                    esMessage, guard, eventType);
    QMESAuthMessage* const auth = &block->auth;
    Typed* const typed = &block->typed;
    // Handed on rather than copied, so that no count goes up and down here.
    std::shared_ptr<QMESAuthMessage> wrapper(std::move(block), auth);
    auth->self_ = wrapper;
    auth->guard_->arm(*auth, guardTime(esMessage->deadline));
    return std::shared_ptr<Typed>(std::move(wrapper), typed);
}

}  // namespace qm
