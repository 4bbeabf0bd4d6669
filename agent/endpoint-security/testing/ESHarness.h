#pragma once

// For tests of the Endpoint Security layer: a manual clock, a fresh
// in-process facility, and a delegate that records what it is given.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/endpoint-security/QMEndpointSecurityClient.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/endpoint-security/QMESFacility.h"
#include "platform/endpoint-security/QMESMessageBuilder.h"

namespace qm::test {

class RecordingESDelegate : public QMEndpointSecurityClientDelegate {
  public:
    using NotifyExecute = std::shared_ptr<QMESExecuteEventMessage<QMESNotifyEventType>>;
    using NotifyFilesystem = std::shared_ptr<QMESFilesystemEventMessage<QMESNotifyEventType>>;
    using AuthExecute = std::shared_ptr<QMESExecuteEventMessage<QMESAuthEventType>>;
    using AuthFilesystem = std::shared_ptr<QMESFilesystemEventMessage<QMESAuthEventType>>;

    // Called on the delivery thread for every AUTH message before it is kept.
    std::function<void(QMESEventMessageCore&)> onAuth;
    // Whether messages are kept (and so stay retained) after the call.
    bool keep = true;

    void handleNotifyExecuteMessage(NotifyExecute message) override {
        store(notifyExecute_, std::move(message));
    }
    void handleNotifyFilesystemMessage(NotifyFilesystem message) override {
        store(notifyFilesystem_, std::move(message));
    }
    void handleAuthExecuteMessage(AuthExecute message) override {
        if (onAuth) onAuth(*message);
        store(authExecute_, std::move(message));
    }
    void handleAuthFilesystemMessage(AuthFilesystem message) override {
        if (onAuth) onAuth(*message);
        store(authFilesystem_, std::move(message));
    }
    void handleError(const std::string& text) override {
        std::lock_guard lock(mutex_);
        errors_.push_back(text);
    }

    std::vector<NotifyExecute> notifyExecute() const { return read(notifyExecute_); }
    std::vector<NotifyFilesystem> notifyFilesystem() const { return read(notifyFilesystem_); }
    std::vector<AuthExecute> authExecute() const { return read(authExecute_); }
    std::vector<AuthFilesystem> authFilesystem() const { return read(authFilesystem_); }
    std::vector<std::string> errors() const { return read(errors_); }

    void clear() {
        std::lock_guard lock(mutex_);
        notifyExecute_.clear();
        notifyFilesystem_.clear();
        authExecute_.clear();
        authFilesystem_.clear();
    }

  private:
    template <class T>
    void store(std::vector<T>& list, T message) {
        if (!keep) return;
        std::lock_guard lock(mutex_);
        list.push_back(std::move(message));
    }
    template <class T>
    std::vector<T> read(const std::vector<T>& list) const {
        std::lock_guard lock(mutex_);
        return list;
    }

    mutable std::mutex mutex_;
    std::vector<NotifyExecute> notifyExecute_;
    std::vector<NotifyFilesystem> notifyFilesystem_;
    std::vector<AuthExecute> authExecute_;
    std::vector<AuthFilesystem> authFilesystem_;
    std::vector<std::string> errors_;
};

// A manual clock installed for the whole test, a fresh facility on it, and a
// started client with a recording delegate (members are destroyed in reverse:
// the client before the facility and the clock).
struct ESHarness {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScopedClock scopedClock{clock};
    es::ScopedFacility facility{std::make_shared<es::Facility>(clock)};
    std::shared_ptr<RecordingESDelegate> delegate = std::make_shared<RecordingESDelegate>();
    // The guards answer here, side by side as on the global queue, but a
    // barrier can wait for them.
    DispatchQueue guardQueue{"com.quillmark.test.es-guards", DispatchQueue::Kind::concurrent};
    std::unique_ptr<QMEndpointSecurityClient> client;

    // No message outlives the test on a timer or queue thread.
    ~ESHarness() {
        client.reset();
        delegate->clear();
        facility->waitUntilReleased();
        facility->waitUntilNoClients();
    }

    void startClient(const std::vector<QMESNotifyEventType>& notify,
                     const std::vector<QMESAuthEventType>& auth) {
        client = std::make_unique<QMEndpointSecurityClient>(guardQueue);
        client->setDelegate(delegate);
        client->start(notify, auth);
    }

    // Advances the clock and waits until every guard it made due has run: a
    // manual clock fires on the advancing thread, which only queues the
    // guard, so "no answer came" holds only after this.
    void advance(std::chrono::nanoseconds by) {
        clock->advance(by);
        guardQueue.syncBarrier([] {});
    }

    // Delivers and waits until the client's handler has returned.
    size_t deliver(const es::MessageBuilder& message) {
        const size_t delivered = facility->deliver(message);
        facility->waitUntilIdle();
        return delivered;
    }

    std::vector<es::FaultKind> faultKinds() const {
        std::vector<es::FaultKind> kinds;
        for (const auto& fault : facility->faults()) kinds.push_back(fault.kind);
        return kinds;
    }
};

}  // namespace qm::test
