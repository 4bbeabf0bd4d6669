/*
 * Decides whether one do-not-show entry covers a queried action: action type, action id and path
 * must all be equal, and only then does the action type choose how user and process are compared.
 */
#include "agent/stores/DoNotShowFile.h"

namespace qm {

bool DoNotShowFile::matches(QMEventActionType queryActionType, QMPolicyActionId queryActionId,
                            const std::string& queryPath, const std::string& queryUsername,
                            const std::string& queryProcessPath) const {
    if (actionType != queryActionType || actionId != queryActionId || path != queryPath) return false;
    if (queryActionType == QMEventActionType::execute || queryActionType == QMEventActionType::elevate)
        return username == queryUsername || username == "root";
    // Here "root" is an ordinary user name, so a root entry for a read covers root's reads alone.
    return processPath == queryProcessPath && username == queryUsername;
}

}  // namespace qm
