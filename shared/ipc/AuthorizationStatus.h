#pragma once

#include <cstdint>

#include "shared/models/QMCodeTraits.h"

namespace qm {

// An elevation answer; it crosses the message layer as its 64-bit code, and
// only the three listed codes make a status (fromRawValue).
enum class AuthorizationStatus : std::int64_t { allowed = 0, denied = 1, ignored = 2 };

template <>
struct QMCodeTraits<AuthorizationStatus> {
    using E = AuthorizationStatus;
    static constexpr std::string_view typeName = "AuthorizationStatus";
    static constexpr QMCodeEntry<E, std::int64_t> entries[] = {
        {E::allowed, 0, "allowed"},
        {E::denied, 1, "denied"},
        {E::ignored, 2, "ignored"},
    };
    static constexpr std::optional<E> fallback = std::nullopt;
    static constexpr bool encodes = false;
};

}  // namespace qm
