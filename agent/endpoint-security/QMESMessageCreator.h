#pragma once

#include <memory>

#include "agent/endpoint-security/QMESEventMessages.h"

namespace qm {

// The typed message of one event: an execute-family message, a file-system
// family message, or neither for a kind without a class.
template <class EventType>
struct QMESCreatedMessage {
    std::shared_ptr<QMESExecuteEventMessage<EventType>> execute;
    std::shared_ptr<QMESFilesystemEventMessage<EventType>> filesystem;

    bool empty() const { return !execute && !filesystem; }
};

// Chooses the class for each event kind and builds the message; reads only
// the event fields the choice needs.
class QMESMessageCreator {
  public:
    static QMESCreatedMessage<QMESNotifyEventType> createNotifyMessage(std::shared_ptr<QMESMessage> esMessage,
                                                                       QMESNotifyEventType eventType);
    static QMESCreatedMessage<QMESAuthEventType> createAuthMessage(std::shared_ptr<QMESAuthMessage> esMessage,
                                                                   QMESAuthEventType eventType);
    // Wraps a delivered AUTH message, arming its deadline guard before
    // anything else can go wrong or take time, and builds its typed message
    // in the same block where the kind alone fixes the class. A kind without
    // a class is let go of here, and answers allow without caching on its way
    // out.
    static QMESCreatedMessage<QMESAuthEventType> createAuthMessage(
        es_client_t* esClient, const es_message_t* esMessage, const std::shared_ptr<QMESDeadlineGuard>& guard,
        QMESAuthEventType eventType);

    // An installer opening an installer package (not a folder of that name).
    static bool isInstallerOpeningPackage(const QMESProcess& process, const es_event_open_t& openEvent);
    static bool isPackageFile(const es_event_open_t& openEvent);
};

}  // namespace qm
