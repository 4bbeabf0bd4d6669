#pragma once

// The deciders the event clients route to. Each is declared here and
// implemented by its product (application control, storage control,
// pinfolding, the install monitor, elevation); the base classes decide
// nothing, so an event no product claims gets its client's default answer.
// Every decider is called from many queue threads at once and guards its own
// state.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "agent/endpoint-security/ESDecisionAnswer.h"
#include "agent/endpoint-security/ProcessInfoUtils.h"
#include "agent/endpoint-security/QMESAuthResult.h"
#include "agent/endpoint-security/QMESEventMessages.h"
#include "agent/endpoint-security/QMESEventTypes.h"
#include "shared/models/QMEventActionType.h"
#include "shared/models/QMProcessEvent.h"

namespace qm {

// A monitor's on/off switch, flipped by the product switches while messages
// are routed; a message in flight sees either value.
class EventMonitorSwitch {
  public:
    explicit EventMonitorSwitch(bool running = false) : isRunning_(running) {}
    virtual ~EventMonitorSwitch() = default;
    EventMonitorSwitch(const EventMonitorSwitch&) = delete;
    EventMonitorSwitch& operator=(const EventMonitorSwitch&) = delete;

    bool isRunning() const { return isRunning_.load(); }
    void setRunning(bool running) { isRunning_.store(running); }

  private:
    std::atomic<bool> isRunning_;
};

// Application control's decisions on executions.
class ApplicationControlDecider : public EventMonitorSwitch {
  public:
    virtual void setAuditOnlyMode(bool /*enabled*/) {}
    // The record is the decider's to keep or change: the routing builds it for
    // this call alone and hands it over without a copy.
    virtual QMESAccessType handleExecuteEvent(const std::string& /*timeStarted*/,
                                              QMProcessEvent /*processEvent*/, bool /*isScript*/) {
        return QMESAccessType::allow;
    }
    // An exec, with the message's start time as text. A decider that answers
    // repeated executions from its caches may look at the few fields they
    // are keyed by and build the record only for a new decision; by default
    // the record is built at once and decided by handleExecuteEvent. None
    // without a new image. With `answer`, the decider may give its verdict
    // there before it records it, and record what came of it; without one
    // (or when it gives nothing) the caller answers with the result.
    virtual std::optional<QMESAuthResult> handleExecuteMessage(
        const QMESExecuteProcessEventMessage<QMESAuthEventType>& message, const std::string& timeStarted,
        ESDecisionAnswer* /*answer*/) {
        const std::shared_ptr<QMESProcess>& process = message.process();
        if (!process) return std::nullopt;
        // The record is built where handleExecuteEvent takes it, not moved
        // there: it has two dozen fields.
        const QMESAccessType access =
            handleExecuteEvent(timeStarted,
                               ProcessInfoUtils::getProcessEvent(message, timeStarted,
                                                                 ProcessInfoUtils::executedProgram(*process)),
                               false);
        return QMESAuthResult{access != QMESAccessType::allow, access};
    }
    // An open and an executable mapping take `answer` as an exec does.
    virtual std::optional<QMESAuthResult> handleExecuteOpenEvent(
        const QMESExecuteOpenEventMessage<QMESAuthEventType>& /*message*/, ESDecisionAnswer* /*answer*/) {
        return std::nullopt;
    }
    virtual std::optional<QMESAuthResult> handleMmapEvent(
        const QMESExecuteProcessEventMessage<QMESAuthEventType>& /*message*/, ESDecisionAnswer* /*answer*/) {
        return std::nullopt;
    }
};

// Pinfolding's decisions on executions; each handler gets the launching
// process's record and the message's start time as text. A block may be
// given through `answer` before it is recorded (see ESDecisionAnswer); an
// allow is never given there, since application control still decides the
// launch then.
class PinfoldingExecuteDecider : public EventMonitorSwitch {
  public:
    virtual std::optional<QMESAuthResult> handleMmapEvent(
        const QMESExecuteProcessEventMessage<QMESAuthEventType>& /*message*/,
        const QMProcessEvent& /*launchingProcessEvent*/, const std::string& /*timeStarted*/,
        ESDecisionAnswer* /*answer*/) {
        return std::nullopt;
    }
    virtual std::optional<QMESAuthResult> handleExecuteEvent(
        const QMESExecuteProcessEventMessage<QMESAuthEventType>& /*message*/,
        const QMProcessEvent& /*launchingProcessEvent*/, const std::string& /*timeStarted*/,
        ESDecisionAnswer* /*answer*/) {
        return std::nullopt;
    }
    virtual std::optional<QMESAuthResult> handleExecuteOpenEvent(
        const QMESExecuteOpenEventMessage<QMESAuthEventType>& /*message*/,
        const QMProcessEvent& /*launchingProcessEvent*/, const std::string& /*timeStarted*/,
        ESDecisionAnswer* /*answer*/) {
        return std::nullopt;
    }
};

// Storage control's decisions on file accesses.
class StorageControlDecider : public EventMonitorSwitch {
  public:
    virtual void setAuditOnlyMode(bool /*enabled*/) {}
    virtual void handleCloseEvent(const QMESFilesystemCloseEventMessage<QMESNotifyEventType>& /*message*/) {}
    // The access type for `action` on `file`, one of the message's files.
    virtual std::optional<QMESAccessType> handleAuthEvent(
        const QMESFilesystemEventMessage<QMESAuthEventType>& /*message*/, const QMESFile& /*file*/,
        QMEventActionType /*action*/) {
        return std::nullopt;
    }
};

// The install monitor, handed every allowed file-system message. It is
// running from the start.
class InstallEventHandler : public EventMonitorSwitch {
  public:
    InstallEventHandler() : EventMonitorSwitch(true) {}
    virtual void handleEvent(
        const std::shared_ptr<QMESFilesystemEventMessage<QMESAuthEventType>>& /*message*/) {}
    virtual void handleEvent(
        const std::shared_ptr<QMESFilesystemEventMessage<QMESNotifyEventType>>& /*message*/) {}
};

// Pinfolding's decisions on what files a permitted program touches, and its
// store of fcntl events.
class PinfoldingStorageDecider : public EventMonitorSwitch {
  public:
    // A verdict carries its own caching flag.
    virtual std::optional<QMESAuthResult> handleFileAccessEvent(QMESAuthEventType /*eventType*/,
                                                                const QMProcessEvent& /*processEvent*/,
                                                                const QMESProcess& /*process*/,
                                                                const QMESFile& /*file*/,
                                                                QMEventActionType /*action*/) {
        return std::nullopt;
    }
    virtual void addFcntlEvent(const QMESFcntlEventMessage<QMESNotifyEventType>& /*message*/,
                               QMProcessEvent /*processEvent*/) {}
};

// The elevation manager's side of a sudo run.
class ElevationDecider {
  public:
    virtual ~ElevationDecider() = default;
    // Whether elevating with sudo is allowed for the user; records and
    // reports the elevation.
    virtual bool checkModulePolicy(const std::string& /*username*/, bool /*isSudo*/) { return true; }
    // Throws when the user's groups cannot be read.
    virtual bool isAdmin(const std::string& /*username*/) { return false; }
};

// The shared event caches, emptied per product after policy changes.
class EventsCachesClearing {
  public:
    virtual ~EventsCachesClearing() = default;
    virtual void clearApplicationControlCaches() {}
    virtual void clearStorageControlCaches() {}
    virtual void clearPinfoldingCaches() {}
    virtual void clearAll() {}
};

}  // namespace qm
