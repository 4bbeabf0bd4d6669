/*
 * Lets a test play every party an event client consults: a test fills the public fields, delivers
 * events, and then reads the call logs to see what was asked and in which order. The storage fakes
 * return no answer for a path missing from their table, while the execute and elevation fakes give
 * one configured answer whatever the path or user. The fields have no lock of their own, so they
 * are best set before events are delivered.
 */
#pragma once

// Scriptable deciders and exclusion rules for the event clients' tests: each
// answers from a table keyed by path and records what it was asked.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/endpoint-security/ESExclusionRules.h"
#include "agent/endpoint-security/EventDeciders.h"
#include "tests/support/CallLog.h"

namespace qm::test {

// The three sets are independent, and all start empty, so nothing is excluded until a test adds an
// entry. Questions asked here are not recorded.
class FakeExclusions final : public ESExclusionRules {
  public:
    std::set<std::string> alwaysExcluded;      // executable paths
    std::set<std::string> productExecutables;  // paths
    // Pairs of executable path and exclusion type: a path listed for one type is still not
    // excluded for another.
    std::set<std::pair<std::string, QMExclusionType>> excluded;

    bool isAlwaysExcluded(const QMESProcess& process) const override {
        return alwaysExcluded.contains(process.executable()->path());
    }
    bool isProductExecutable(const std::string& path) const override {
        return productExecutables.contains(path);
    }
    // The string argument is ignored, so a test cannot make the result depend on it.
    bool isExcluded(const QMESProcess& process, const std::string&, QMExclusionType type) const override {
        return excluded.contains({process.executable()->path(), type});
    }
};

class FakeApplicationControl final : public ApplicationControlDecider {
  public:
    QMESAccessType execAnswer = QMESAccessType::allow;
    std::optional<QMESAuthResult> mmapAnswer;
    // Whether an exec's or a mapping's verdict is given through the answer
    // it is lent, and what each give() returned.
    bool givesExecAnswer = false;
    // Holds one entry per give(), in call order. It stays empty when givesExecAnswer is off, when
    // no answer is lent, or when there is no verdict to give.
    std::vector<bool> gave;
    CallLog calls;
    QMESAccessType handleExecuteEvent(const std::string&, QMProcessEvent, bool) override {
        calls.add("exec");
        return execAnswer;
    }
    std::optional<QMESAuthResult> handleExecuteMessage(
        const QMESExecuteProcessEventMessage<QMESAuthEventType>& message, const std::string& timeStarted,
        ESDecisionAnswer* answer) override {
        // The base class works out the result and this override only adds the giving. The verdict
        // is returned as well, so the caller sees it both ways.
        const auto result = ApplicationControlDecider::handleExecuteMessage(message, timeStarted, answer);
        if (givesExecAnswer && answer && result) gave.push_back(answer->give(*result));
        return result;
    }
    std::optional<QMESAuthResult> handleMmapEvent(const QMESExecuteProcessEventMessage<QMESAuthEventType>&,
                                                  ESDecisionAnswer* answer) override {
        calls.add("mmap");
        // Without a configured mmapAnswer nothing is given and the caller gets no verdict.
        if (givesExecAnswer && answer && mmapAnswer) gave.push_back(answer->give(*mmapAnswer));
        return mmapAnswer;
    }
};

class FakePinfoldingExecute final : public PinfoldingExecuteDecider {
  public:
    std::optional<QMESAuthResult> answer;
    // Whether a block is given through the answer it is lent, with what runs
    // before it goes out, and for each one given whether it was overtaken.
    bool givesBlock = false;
    std::function<void()> beforeBlock;
    std::vector<bool> overtaken;
    CallLog calls;
    std::optional<QMESAuthResult> handleExecuteEvent(const QMESExecuteProcessEventMessage<QMESAuthEventType>&,
                                                     const QMProcessEvent&, const std::string&,
                                                     ESDecisionAnswer* lent) override {
        calls.add("exec");
        // Only a block goes out through the lent answer; an allowing result is just returned.
        if (givesBlock && lent && answer && !answer->isAllowedResult()) {
            // Takes the cache flag from the configured answer and carries beforeBlock along, so a
            // test can let something else answer first and then find true in overtaken.
            const ESVerdictGiving giving{lent, false, answer->cache, beforeBlock};
            overtaken.push_back(giving.isBlockOvertaken(answer->accessType));
        }
        // Returned unchanged even when the block was overtaken; the caller has to cope with that.
        return answer;
    }
};

// Answers by file path; records "path action" for every question.
class FakeStorageControl final : public StorageControlDecider {
  public:
    std::map<std::string, QMESAccessType> answers;
    // Runs before each answer (a test holds the decider here).
    std::function<void()> onAsk;
    CallLog calls;
    CallLog closes;
    std::optional<QMESAccessType> handleAuthEvent(const QMESFilesystemEventMessage<QMESAuthEventType>&,
                                                  const QMESFile& file, QMEventActionType action) override {
        // Runs before the question is logged, so while a test holds the decider here, calls does
        // not show the question yet.
        if (onAsk) onAsk();
        calls.add(file.path() + " " + actionName(action));
        const auto found = answers.find(file.path());
        // A missing path gives no answer, which is different from an explicit allow.
        return found == answers.end() ? std::nullopt : std::optional(found->second);
    }
    void handleCloseEvent(const QMESFilesystemCloseEventMessage<QMESNotifyEventType>& message) override {
        // A close without a source file is logged as an empty entry instead of being skipped, so
        // the number of entries still equals the number of closes.
        closes.add(message.sourceFile() ? message.sourceFile()->path() : "");
    }
    // Shared with FakePinfoldingStorage, so both logs use the same words. Actions without a case
    // of their own, such as install, become "other".
    static std::string actionName(QMEventActionType action) {
        switch (action) {
            case QMEventActionType::read:
                return "read";
            case QMEventActionType::write:
                return "write";
            case QMEventActionType::move:
                return "move";
            case QMEventActionType::delete_:
                return "delete";
            default:
                return "other";
        }
    }
};

// Logs just the event type's name, without the path. Both overloads write to the same log, so the
// order between AUTH and notify events can be checked.
class FakeInstallMonitor final : public InstallEventHandler {
  public:
    CallLog calls;
    void handleEvent(const std::shared_ptr<QMESFilesystemEventMessage<QMESAuthEventType>>& message) override {
        calls.add(std::string(name(message->eventType())));
    }
    void handleEvent(
        const std::shared_ptr<QMESFilesystemEventMessage<QMESNotifyEventType>>& message) override {
        calls.add(std::string(name(message->eventType())));
    }
};

// Answers by file path with its own caching flag; records "path action".
class FakePinfoldingStorage final : public PinfoldingStorageDecider {
  public:
    std::map<std::string, QMESAuthResult> answers;
    CallLog calls;
    CallLog fcntls;
    std::optional<QMESAuthResult> handleFileAccessEvent(QMESAuthEventType, const QMProcessEvent&,
                                                        const QMESProcess&, const QMESFile& file,
                                                        QMEventActionType action) override {
        // The event type and the process are not logged, so questions that differ only in those
        // look the same.
        calls.add(file.path() + " " + FakeStorageControl::actionName(action));
        const auto found = answers.find(file.path());
        return found == answers.end() ? std::nullopt : std::optional(found->second);
    }
    void addFcntlEvent(const QMESFcntlEventMessage<QMESNotifyEventType>& message, QMProcessEvent) override {
        // Only the command number is kept, in a log apart from the file access questions.
        fcntls.add(std::to_string(message.cmd()));
    }
};

// Only policy checks are logged; calls to isAdmin leave no trace.
class FakeElevation final : public ElevationDecider {
  public:
    bool allowed = false;
    std::set<std::string> admins;
    // Makes isAdmin throw before it looks at admins, which stands for a failed group lookup as
    // opposed to a plain "no".
    bool adminCheckFails = false;
    CallLog calls;
    bool checkModulePolicy(const std::string& username, bool isSudo) override {
        // A sudo request by alice is logged as "alice sudo", any other request by her as "alice".
        calls.add(username + (isSudo ? " sudo" : ""));
        return allowed;
    }
    bool isAdmin(const std::string& username) override {
        if (adminCheckFails) throw std::runtime_error("no groups");
        return admins.contains(username);
    }
};

}  // namespace qm::test
