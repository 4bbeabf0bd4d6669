#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "shared/models/QMCodeTraits.h"

namespace qm {

// Whether an entry of a list the server updates piecemeal (application files, tag entries) joins the
// list or leaves it.
enum class QMTransactionType { unknown, add, remove };

template <>
struct QMCodeTraits<QMTransactionType> {
    using E = QMTransactionType;
    static constexpr std::string_view typeName = "QMTransactionType";
    static constexpr QMCodeEntry<E, std::int64_t> entries[] = {
        {E::unknown, -1, "unknown"}, {E::add, 1, "add"}, {E::remove, 2, "remove"}};
    static constexpr std::optional<E> fallback = E::unknown;
    static constexpr bool encodes = false;
};

}  // namespace qm
