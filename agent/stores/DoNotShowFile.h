#pragma once

#include <string>

#include "shared/models/QMEventActionType.h"
#include "shared/models/QMPolicyActionId.h"

namespace qm {

// The user's wish not to be shown one item again.
struct DoNotShowFile {
    std::string path;
    std::string username;
    std::string processPath;
    QMPolicyActionId actionId = QMPolicyActionId::none;
    QMEventActionType actionType = QMEventActionType::none;

    // Texts compare exactly. For an execution or elevation the entry covers
    // every launching process, and an entry of "root" covers every user; for
    // any other action the process and the user must be the same.
    bool matches(QMEventActionType queryActionType, QMPolicyActionId queryActionId,
                 const std::string& queryPath, const std::string& queryUsername,
                 const std::string& queryProcessPath) const;

    bool operator==(const DoNotShowFile&) const = default;
};

}  // namespace qm
