/*
 * Ties each policy decision to its code and name, once as a number and once as text, and answers
 * whether a decision refuses. The tables hang on QMCodeTraits specialisations, while the isDenied
 * functions look at the enum case alone. Both enums list their cases in the same order, so a case
 * can be carried from one to the other by position, as the tests do.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "shared/models/QMCodeTraits.h"

namespace qm {

// What a policy decided for an action. Events carry the numeric form; policies arrive with the
// text form, whose codes are the same numbers written as text.
enum class QMPolicyActionId { none, permit, deny, denyWithRequest, installMode, missingCoreFiles, pinFolded };
// A case added here or above needs the same place in both enums and an entry in both tables.
enum class QMPolicyActionIdStr {
    none,
    permit,
    deny,
    denyWithRequest,
    installMode,
    missingCoreFiles,
    pinFolded
};

template <>
struct QMCodeTraits<QMPolicyActionId> {
    using E = QMPolicyActionId;
    static constexpr std::string_view typeName = "QMPolicyActionId";
    static constexpr QMCodeEntry<E, std::int64_t> entries[] = {
        {E::none, 0, "none"},
        {E::permit, 1, "permit"},
        {E::deny, 2, "deny"},
        {E::denyWithRequest, 3, "denyWithRequest"},
        {E::installMode, 4, "installMode"},
        {E::missingCoreFiles, 5, "missingCoreFiles"},
        {E::pinFolded, 6, "pinFolded"},
    };
    static constexpr std::optional<E> fallback = E::none;
    static constexpr bool encodes = true;
};

template <>
struct QMCodeTraits<QMPolicyActionIdStr> {
    using E = QMPolicyActionIdStr;
    static constexpr std::string_view typeName = "QMPolicyActionIdStr";
    static constexpr QMCodeEntry<E, std::string_view> entries[] = {
        {E::none, "0", "none"},
        {E::permit, "1", "permit"},
        {E::deny, "2", "deny"},
        {E::denyWithRequest, "3", "denyWithRequest"},
        {E::installMode, "4", "installMode"},
        {E::missingCoreFiles, "5", "missingCoreFiles"},
        {E::pinFolded, "6", "pinFolded"},
    };
    static constexpr std::optional<E> fallback = E::none;
    static constexpr bool encodes = true;
};

// False does not mean permitted: none, installMode, missingCoreFiles and pinFolded answer false as
// well.
constexpr bool isDenied(QMPolicyActionId a) noexcept {
    return a == QMPolicyActionId::deny || a == QMPolicyActionId::denyWithRequest;
}
// The narrower test: whenever this is true, isDenied is true too.
constexpr bool isDeniedWithRequest(QMPolicyActionId a) noexcept {
    return a == QMPolicyActionId::denyWithRequest;
}
constexpr bool isDenied(QMPolicyActionIdStr a) noexcept {
    return a == QMPolicyActionIdStr::deny || a == QMPolicyActionIdStr::denyWithRequest;
}
constexpr bool isDeniedWithRequest(QMPolicyActionIdStr a) noexcept {
    return a == QMPolicyActionIdStr::denyWithRequest;
}

}  // namespace qm
