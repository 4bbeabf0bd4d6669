#pragma once

// The typed messages the monitors receive: two families (execute and file
// system), each generic over the event-kind enumeration (NOTIFY or AUTH).
// Every property is read from the raw message on first use and kept; the
// guarded respond() is the only way a monitor answers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/endpoint-security/QMESAuthResult.h"
#include "agent/endpoint-security/QMESEventTypes.h"
#include "agent/endpoint-security/QMESFile.h"
#include "agent/endpoint-security/QMESLazy.h"
#include "agent/endpoint-security/QMESMessage.h"
#include "agent/endpoint-security/QMESProcess.h"

namespace qm {

// What both families share: the wrapped message, the kind it is read as, the
// common lazy properties and the answer path.
class QMESEventMessageCore {
  public:
    using Date = std::chrono::system_clock::time_point;

    virtual ~QMESEventMessageCore() = default;
    QMESEventMessageCore(const QMESEventMessageCore&) = delete;
    QMESEventMessageCore& operator=(const QMESEventMessageCore&) = delete;

    // The wrapper: a QMESAuthMessage for AUTH messages, a plain QMESMessage
    // for NOTIFY messages. It lives as long as this message.
    const QMESMessage& esMessage() const { return *wrapper_; }

    Date timeStarted() const;
    void setTimeStarted(Date value);
    const std::shared_ptr<QMESProcess>& launchingProcess() const;
    void setLaunchingProcess(std::shared_ptr<QMESProcess> value);

    // NOTIFY: sends nothing and returns true. AUTH: answers when nobody has
    // yet (true), otherwise sends nothing (false). `beforeSending`, when
    // given, runs only when this call answers, before the answer goes out.
    bool respond(const QMESAuthResult& result, const std::function<void()>* beforeSending = nullptr);

  protected:
    QMESEventMessageCore(std::shared_ptr<QMESMessage> esMessage, QMESNotifyEventType kind);
    // Made in one block with its wrapper (QMESAuthMessage::createWith), which
    // the block's count keeps alive.
    QMESEventMessageCore(QMESAuthMessage& inBlock, QMESNotifyEventType kind);

    const es_message_t& raw() const { return *wrapper_->esMessage(); }
    QMESNotifyEventType kind() const { return kind_; }

  private:
    // Empty for a message made in one block with its wrapper.
    const std::shared_ptr<QMESMessage> esMessage_;
    QMESMessage* const wrapper_;
    // The wrapper of a message made in one block with it, known without a
    // cast; null otherwise.
    QMESAuthMessage* const inBlockAuth_ = nullptr;
    const QMESNotifyEventType kind_;
    QMESLazy<Date> timeStarted_;
    QMESLazy<std::shared_ptr<QMESProcess>> launchingProcess_;
};

// ---- The execute family ---------------------------------------------------

template <class EventType>
class QMESExecuteProcessEventMessage;

template <class EventType>
class QMESExecuteEventMessage : public QMESEventMessageCore {
  public:
    QMESExecuteEventMessage(std::shared_ptr<QMESMessage> esMessage, EventType eventType)
        : QMESEventMessageCore(std::move(esMessage), notifyKindOf(eventType)), eventType_(eventType) {}
    QMESExecuteEventMessage(QMESAuthMessage& inBlock, EventType eventType)
        : QMESEventMessageCore(inBlock, notifyKindOf(eventType)), eventType_(eventType) {}

    EventType eventType() const { return eventType_; }
    // This message as one that carries a process, or null: asked of every
    // message routed, where a dynamic cast costs more than the rest of a
    // repeat's answer.
    virtual const QMESExecuteProcessEventMessage<EventType>* asProcessMessage() const { return nullptr; }

  private:
    const EventType eventType_;
};

template <class EventType>
class QMESExecuteProcessEventMessage : public QMESExecuteEventMessage<EventType> {
  public:
    using QMESExecuteEventMessage<EventType>::QMESExecuteEventMessage;

    // exec: the new image with its arguments; mmap: the mapping process with
    // the mapped file as its executable; otherwise none.
    const std::shared_ptr<QMESProcess>& process() const;
    void setProcess(std::shared_ptr<QMESProcess> value);
    const QMESExecuteProcessEventMessage* asProcessMessage() const override { return this; }

  private:
    QMESLazy<std::shared_ptr<QMESProcess>> process_;
};

template <class EventType>
class QMESExecuteOpenEventMessage : public QMESExecuteEventMessage<EventType> {
  public:
    using QMESExecuteEventMessage<EventType>::QMESExecuteEventMessage;

    const std::shared_ptr<QMESFile>& executeOpenFile() const;
    void setExecuteOpenFile(std::shared_ptr<QMESFile> value);

  private:
    QMESLazy<std::shared_ptr<QMESFile>> executeOpenFile_;
};

template <class EventType>
class QMESExecuteSignalEventMessage : public QMESExecuteEventMessage<EventType> {
  public:
    using QMESExecuteEventMessage<EventType>::QMESExecuteEventMessage;

    const std::shared_ptr<QMESProcess>& process() const;
    void setProcess(std::shared_ptr<QMESProcess> value);
    std::optional<int32_t> signal() const;
    void setSignal(std::optional<int32_t> value);

  private:
    QMESLazy<std::shared_ptr<QMESProcess>> process_;
    QMESLazy<std::optional<int32_t>> signal_;
};

template <class EventType>
class QMESExecuteSudoEventMessage : public QMESExecuteEventMessage<EventType> {
  public:
    using QMESExecuteEventMessage<EventType>::QMESExecuteEventMessage;

    const std::string& command() const;
    void setCommand(std::string value);
    bool success() const;
    void setSuccess(bool value);
    const std::string& fromUsername() const;
    void setFromUsername(std::string value);

  private:
    QMESLazy<std::string> command_;
    QMESLazy<bool> success_;
    QMESLazy<std::string> fromUsername_;
};

// ---- The file-system family -----------------------------------------------

template <class EventType>
class QMESFilesystemEventMessage : public QMESEventMessageCore {
  public:
    QMESFilesystemEventMessage(std::shared_ptr<QMESMessage> esMessage, EventType eventType)
        : QMESEventMessageCore(std::move(esMessage), notifyKindOf(eventType)), eventType_(eventType) {}
    QMESFilesystemEventMessage(QMESAuthMessage& inBlock, EventType eventType)
        : QMESEventMessageCore(inBlock, notifyKindOf(eventType)), eventType_(eventType) {}

    EventType eventType() const { return eventType_; }

    std::optional<QMESFilesystemAccessType> filesystemAccessType() const;
    void setFilesystemAccessType(std::optional<QMESFilesystemAccessType> value);
    // None (a null pointer) where the kind names no such file.
    const std::shared_ptr<QMESFile>& sourceFile() const;
    void setSourceFile(std::shared_ptr<QMESFile> value);
    const std::shared_ptr<QMESFile>& destinationFile() const;
    void setDestinationFile(std::shared_ptr<QMESFile> value);

  private:
    const EventType eventType_;
    QMESLazy<std::optional<QMESFilesystemAccessType>> filesystemAccessType_;
    QMESLazy<std::shared_ptr<QMESFile>> sourceFile_;
    QMESLazy<std::shared_ptr<QMESFile>> destinationFile_;
};

template <class EventType>
class QMESFilesystemOpenEventMessage : public QMESFilesystemEventMessage<EventType> {
  public:
    using QMESFilesystemEventMessage<EventType>::QMESFilesystemEventMessage;

    int32_t flags() const;
    void setFlags(int32_t value);

  private:
    QMESLazy<int32_t> flags_;
};

template <class EventType>
class QMESFilesystemModeEventMessage : public QMESFilesystemEventMessage<EventType> {
  public:
    using QMESFilesystemEventMessage<EventType>::QMESFilesystemEventMessage;

    uint16_t mode() const;
    void setMode(uint16_t value);

  private:
    QMESLazy<uint16_t> mode_;
};

template <class EventType>
class QMESFilesystemCloseEventMessage : public QMESFilesystemEventMessage<EventType> {
  public:
    using QMESFilesystemEventMessage<EventType>::QMESFilesystemEventMessage;

    bool modified() const;
    void setModified(bool value);

  private:
    QMESLazy<bool> modified_;
};

template <class EventType>
class QMESFcntlEventMessage : public QMESFilesystemEventMessage<EventType> {
  public:
    using QMESFilesystemEventMessage<EventType>::QMESFilesystemEventMessage;

    int32_t cmd() const;
    void setCmd(int32_t value);

  private:
    QMESLazy<int32_t> cmd_;
};

// Memory mappings that load code: executable protection, or a private
// read-only mapping that is not one of the resilient kinds.
bool isExecutableMapping(const es_event_mmap_t& event);

// Joins a directory and a name as path components with one separator.
std::string joinPath(const std::string& directory, const std::string& name);

#define QM_ES_MESSAGE_CLASSES(X)       \
    X(QMESExecuteProcessEventMessage)  \
    X(QMESExecuteOpenEventMessage)     \
    X(QMESExecuteSignalEventMessage)   \
    X(QMESExecuteSudoEventMessage)     \
    X(QMESFilesystemEventMessage)      \
    X(QMESFilesystemOpenEventMessage)  \
    X(QMESFilesystemModeEventMessage)  \
    X(QMESFilesystemCloseEventMessage) \
    X(QMESFcntlEventMessage)

#define QM_ES_DECLARE_INSTANCES(Class)                \
    extern template class Class<QMESNotifyEventType>; \
    extern template class Class<QMESAuthEventType>;
QM_ES_MESSAGE_CLASSES(QM_ES_DECLARE_INSTANCES)
#undef QM_ES_DECLARE_INSTANCES

}  // namespace qm
