#pragma once

#include "shared/models/QMEventActionType.h"
#include "shared/models/QMPolicyActionId.h"

namespace qm {

// The mappings between the numeric and the text forms of the action codes.
class QMNetworkUtils {
  public:
    static QMEventActionTypeStr actionTypeToEventActionTypeStr(QMEventActionType eventActionType);
    static QMEventActionType actionTypeStrToEventActionType(QMEventActionTypeStr eventActionType);
    static QMPolicyActionIdStr actionIdToStr(QMPolicyActionId qmPolicyActionId);
    static QMPolicyActionId strToActionId(QMPolicyActionIdStr qmPolicyActionIdStr);
};

}  // namespace qm
