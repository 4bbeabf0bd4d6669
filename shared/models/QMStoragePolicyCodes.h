#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "shared/models/QMCodeTraits.h"

namespace qm {

// The access a storage policy governs.
enum class QMStoragePolicyType { unknown, read, write };

// Whether a storage device is encrypted: what storage policies select on and file events report.
enum class QMEncryptionStatus { notEncrypted, encrypted, unknown, all };

template <>
struct QMCodeTraits<QMStoragePolicyType> {
    using E = QMStoragePolicyType;
    static constexpr std::string_view typeName = "QMStoragePolicyType";
    static constexpr QMCodeEntry<E, std::string_view> entries[] = {
        {E::unknown, "unknown", "unknown"}, {E::read, "read", "read"}, {E::write, "write", "write"}};
    static constexpr std::optional<E> fallback = E::unknown;
    static constexpr bool encodes = false;
};

// Here `unknown` is code 2, not -1.
template <>
struct QMCodeTraits<QMEncryptionStatus> {
    using E = QMEncryptionStatus;
    static constexpr std::string_view typeName = "QMEncryptionStatus";
    static constexpr QMCodeEntry<E, std::int64_t> entries[] = {{E::notEncrypted, 0, "notEncrypted"},
                                                               {E::encrypted, 1, "encrypted"},
                                                               {E::unknown, 2, "unknown"},
                                                               {E::all, 3, "all"}};
    static constexpr std::optional<E> fallback = E::unknown;
    static constexpr bool encodes = true;
};

}  // namespace qm
