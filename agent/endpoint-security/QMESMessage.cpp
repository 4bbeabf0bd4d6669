#include "agent/endpoint-security/QMESMessage.h"

#include <utility>

#include "agent/endpoint-security/QMESMessagePool.h"
#include "shared/foundation/QMTimeFormatter.h"

namespace qm {
namespace {

constexpr uint32_t kAllOpenFlags = 0xffffffff;
constexpr uint32_t kAllOpenFlagsButWrite = ~static_cast<uint32_t>(FWRITE);  // 0xfffffffd
constexpr uint64_t kGuardMargin = 1'000'000'000;                            // one second before the deadline

}  // namespace

QMESMessage::QMESMessage(es_client_t* esClient, const es_message_t* esMessage)
    : esClient_(esClient), esMessage_(esMessage) {
    es_retain_message(esMessage_);
}

QMESMessage::~QMESMessage() {
    es_release_message(esMessage_);
}

QMESAuthMessage::QMESAuthMessage(Key, es_client_t* esClient, const es_message_t* esMessage,
                                 const std::shared_ptr<QMESDeadlineGuard>& guard)
    : QMESMessage(esClient, esMessage), guard_(guard) {}

uint64_t QMESAuthMessage::guardTime(uint64_t deadlineMachTime) {
    const uint64_t deadline = QMTimeFormatter::toNanosecondsFromMachAbsoluteTime(deadlineMachTime);
    // A deadline less than a second after boot leaves no time: the guard
    // answers at once rather than wrapping round to a time that never comes.
    return deadline > kGuardMargin ? deadline - kGuardMargin : 0;
}

std::shared_ptr<QMESAuthMessage> QMESAuthMessage::create(es_client_t* esClient, const es_message_t* esMessage,
                                                         std::shared_ptr<Clock> clock,
                                                         DispatchQueue guardQueue) {
    const auto guard = QMESDeadlineGuard::create(std::move(clock), std::move(guardQueue));
    return create(esClient, esMessage, guard);
}

std::shared_ptr<QMESAuthMessage> QMESAuthMessage::create(es_client_t* esClient, const es_message_t* esMessage,
                                                         const std::shared_ptr<QMESDeadlineGuard>& guard) {
    auto message = std::allocate_shared<QMESAuthMessage>(QMESMessageAllocator<QMESAuthMessage>(), Key{},
                                                         esClient, esMessage, guard);
    message->self_ = message;
    message->guard_->arm(*message, guardTime(esMessage->deadline));
    return message;
}

QMESAuthMessage::~QMESAuthMessage() {
    // The guard cannot reach a message being destroyed; let it forget this
    // one, then make sure the facility is not left waiting. Every other holder
    // is gone, so a cleared flag is final.
    if (guarded_.load(std::memory_order_acquire)) guard_->disarm(*this);
    if (!isMessageResponded_.exchange(true)) respond(QMESAuthResult::allowNoCaching);
}

void QMESAuthMessage::respond(const QMESAuthResult& result) const {
    const es_message_t* message = esMessage();
    if (message->event_type == ES_EVENT_TYPE_AUTH_OPEN) {
        uint32_t flags = 0;
        switch (result.accessType) {
            case QMESAccessType::allow:
                flags = kAllOpenFlags;
                break;
            case QMESAccessType::block:
                flags = 0;
                break;
            case QMESAccessType::readonly:
                flags = kAllOpenFlagsButWrite;
                break;
        }
        es_respond_flags_result(esClient(), message, flags, result.cache);
    } else {
        const es_auth_result_t answer = result.isAllowedResult() ? ES_AUTH_RESULT_ALLOW : ES_AUTH_RESULT_DENY;
        es_respond_auth_result(esClient(), message, answer, result.cache);
    }
}

bool QMESAuthMessage::respondOnce(const QMESAuthResult& result, const std::function<void()>* beforeSending) {
    if (isMessageResponded_.exchange(true)) return false;
    // The guard can no longer answer: whatever runs here comes before the
    // one answer the message gets.
    if (beforeSending && *beforeSending) (*beforeSending)();
    respond(result);
    guard_->disarm(*this);
    return true;
}

void QMESAuthMessage::deadlineReached() {
    if (isMessageResponded_.exchange(true)) return;
    respond(QMESAuthResult::allowNoCaching);
}

}  // namespace qm
