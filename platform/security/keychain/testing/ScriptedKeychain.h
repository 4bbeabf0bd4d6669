/*
 * Puts recording and scripted failures in front of a real keychain. Each override passes its
 * arguments through run, which takes the next scripted status for that operation or calls the
 * wrapped keychain, then appends the outcome to the call list. One mutex guards both the scripts
 * and the list, and it is not held during the wrapped call.
 */
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/security/keychain/Keychain.h"

namespace qm::test {

// A keychain in front of another one: each call is recorded (never its
// value), and a status scripted for an operation is answered instead of
// asking the keychain behind, once per scripted status.
class ScriptedKeychain final : public Keychain {
  public:
    enum class Operation { copyMatching, add, update, deleteItems };

    struct Call {
        Operation operation;
        std::string service;
        std::optional<std::string> account;
        OSStatus status;
        bool operator==(const Call&) const = default;
    };

    explicit ScriptedKeychain(std::shared_ptr<Keychain> behind) : behind_(std::move(behind)) {}

    // The next call of `operation` answers `status` without reaching the keychain behind.
    void failNext(Operation operation, OSStatus status) {
        std::lock_guard lock(mutex_);
        // Statuses queue up per operation, first in, first out: after scripting A then B for add,
        // the first add answers A, the second B and the third is forwarded, while update is
        // unaffected.
        scripted_[operation].push_back(status);
    }

    // Returns a copy, so a test can walk it while other threads still make calls.
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    std::vector<Operation> operations() const {
        std::vector<Operation> result;
        // Locking is left to calls(); taking the mutex here as well would deadlock, as it is not
        // recursive.
        for (const auto& call : calls()) result.push_back(call.operation);
        return result;
    }

    OSStatus copyMatching(const SecItemQuery& query, SecMatchLimit limit, bool returnData,
                          std::vector<SecItemResult>& results) override {
        // With a scripted status the lambda never runs, so results stays as the caller passed it.
        return run(Operation::copyMatching, query,
                   [&] { return behind_->copyMatching(query, limit, returnData, results); });
    }
    OSStatus add(const SecItemQuery& item, std::span<const uint8_t> data) override {
        return run(Operation::add, item, [&] { return behind_->add(item, data); });
    }
    OSStatus update(const SecItemQuery& query, std::span<const uint8_t> data) override {
        return run(Operation::update, query, [&] { return behind_->update(query, data); });
    }
    OSStatus deleteItems(const SecItemQuery& query) override {
        return run(Operation::deleteItems, query, [&] { return behind_->deleteItems(query); });
    }

  private:
    template <class Call_>
    OSStatus run(Operation operation, const SecItemQuery& query, Call_&& call) {
        std::optional<OSStatus> scripted;
        {
            std::lock_guard lock(mutex_);
            auto& queue = scripted_[operation];
            if (!queue.empty()) {
                scripted = queue.front();
                queue.pop_front();
            }
        }
        // Runs unlocked so that a slow wrapped call does not block other threads. Concurrent calls
        // are therefore recorded in the order they finish, not the order they began.
        const OSStatus status = scripted ? *scripted : call();
        std::lock_guard lock(mutex_);
        calls_.push_back(Call{operation, query.service, query.account, status});
        return status;
    }

    std::shared_ptr<Keychain> behind_;
    mutable std::mutex mutex_;
    std::map<Operation, std::deque<OSStatus>> scripted_;
    std::vector<Call> calls_;
};

}  // namespace qm::test
