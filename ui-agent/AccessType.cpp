/*
 * Derives the kind of access to request from a blocked item; because the action is tested first,
 * elevating a directory gives elevation.
 */
#include "ui-agent/AccessType.h"

#include "shared/models/NotificationFileInfo.h"

namespace qm::uiagent {

AccessType accessTypeFor(const NotificationFileInfo& fileInfo) {
    if (fileInfo.actionType() == QMEventActionType::elevate) return AccessType::elevation;
    if (fileInfo.isDirectory()) return AccessType::directory;
    if (fileInfo.isApplication()) return AccessType::application;
    return AccessType::file;
}

}  // namespace qm::uiagent
