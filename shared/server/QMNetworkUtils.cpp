#include "shared/server/QMNetworkUtils.h"

#include <array>
#include <utility>

namespace qm {

namespace {

constexpr std::array<std::pair<QMEventActionType, QMEventActionTypeStr>, 14> actionTypes{{
    {QMEventActionType::none, QMEventActionTypeStr::none},
    {QMEventActionType::baseline, QMEventActionTypeStr::baseline},
    {QMEventActionType::configuration, QMEventActionTypeStr::configuration},
    {QMEventActionType::delete_, QMEventActionTypeStr::deleteFile},
    {QMEventActionType::elevate, QMEventActionTypeStr::elevation},
    {QMEventActionType::execute, QMEventActionTypeStr::execute},
    {QMEventActionType::install, QMEventActionTypeStr::installFile},
    {QMEventActionType::move, QMEventActionTypeStr::moveFile},
    {QMEventActionType::network, QMEventActionTypeStr::network},
    {QMEventActionType::newProcess, QMEventActionTypeStr::newProcess},
    {QMEventActionType::read, QMEventActionTypeStr::readFile},
    {QMEventActionType::uninstall, QMEventActionTypeStr::uninstall},
    {QMEventActionType::write, QMEventActionTypeStr::writeFile},
    {QMEventActionType::osEventLog, QMEventActionTypeStr::osEventLog},
}};

constexpr std::array<std::pair<QMPolicyActionId, QMPolicyActionIdStr>, 7> policyActions{{
    {QMPolicyActionId::none, QMPolicyActionIdStr::none},
    {QMPolicyActionId::permit, QMPolicyActionIdStr::permit},
    {QMPolicyActionId::deny, QMPolicyActionIdStr::deny},
    {QMPolicyActionId::denyWithRequest, QMPolicyActionIdStr::denyWithRequest},
    {QMPolicyActionId::installMode, QMPolicyActionIdStr::installMode},
    {QMPolicyActionId::missingCoreFiles, QMPolicyActionIdStr::missingCoreFiles},
    {QMPolicyActionId::pinFolded, QMPolicyActionIdStr::pinFolded},
}};

template <class Table, class From>
auto forward(const Table& table, From from) {
    for (const auto& [left, right] : table)
        if (left == from) return right;
    return table.front().second;  // every case is in the table
}

template <class Table, class From>
auto backward(const Table& table, From from) {
    for (const auto& [left, right] : table)
        if (right == from) return left;
    return table.front().first;
}

}  // namespace

QMEventActionTypeStr QMNetworkUtils::actionTypeToEventActionTypeStr(QMEventActionType eventActionType) {
    return forward(actionTypes, eventActionType);
}

QMEventActionType QMNetworkUtils::actionTypeStrToEventActionType(QMEventActionTypeStr eventActionType) {
    return backward(actionTypes, eventActionType);
}

QMPolicyActionIdStr QMNetworkUtils::actionIdToStr(QMPolicyActionId qmPolicyActionId) {
    return forward(policyActions, qmPolicyActionId);
}

QMPolicyActionId QMNetworkUtils::strToActionId(QMPolicyActionIdStr qmPolicyActionIdStr) {
    return backward(policyActions, qmPolicyActionIdStr);
}

}  // namespace qm
