#pragma once

#include <string>

#include "shared/models/QMEventActionType.h"
#include "shared/models/QMPolicyActionId.h"

namespace qm {

// What the event caches, the reporter and the realtime audit need of any event record.
// Records are only ever compared with records of their own kind.
class QMEventInfo {
  public:
    virtual ~QMEventInfo() = default;

    virtual const std::string& maintenanceId() const = 0;
    virtual void setMaintenanceId(std::string value) = 0;
    virtual QMEventActionType eventType() const = 0;
    virtual void setEventType(QMEventActionType value) = 0;
    virtual QMPolicyActionId actionId() const = 0;
    virtual void setActionId(QMPolicyActionId value) = 0;
    virtual const std::string& path() const = 0;
    virtual void setPath(std::string value) = 0;
    virtual const std::string& username() const = 0;
    virtual void setUsername(std::string value) = 0;

    virtual size_t hashValue() const = 0;

  protected:
    QMEventInfo() = default;
    QMEventInfo(const QMEventInfo&) = default;
    QMEventInfo& operator=(const QMEventInfo&) = default;
};

}  // namespace qm
