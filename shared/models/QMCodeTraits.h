#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "shared/foundation/QMJSONDecoding.h"

// The closed code sets shared with the management server. A value is held as
// its case; the code exists only at the boundaries (JSON, stores, messages).
//
// Each enumeration has a QMCodeTraits specialisation listing its cases in
// declaration order with their codes and names, and saying how JSON treats it:
// `fallback` is the case an unlisted code decodes to (none: the code is strict
// and an unlisted one fails the record, whose `typeName` the failure names);
// `encodes` says whether it is written. The specialisation sits beside the
// records that carry the codes:
//
//   enum class QMTransactionType { unknown, add, remove };
//
//   template <>
//   struct QMCodeTraits<QMTransactionType> {
//       using E = QMTransactionType;
//       static constexpr std::string_view typeName = "QMTransactionType";
//       static constexpr QMCodeEntry<E, std::int64_t> entries[] = {
//           {E::unknown, -1, "unknown"}, {E::add, 1, "add"}, {E::remove, 2, "remove"}};
//       static constexpr std::optional<E> fallback = E::unknown;
//       static constexpr bool encodes = false;
//   };

namespace qm {

template <class E>
struct QMCodeTraits;

template <class E, class Code>
struct QMCodeEntry {
    E value;
    Code code;
    std::string_view name;
};

template <class E>
concept QMCode = std::is_enum_v<E> && requires {
    QMCodeTraits<E>::entries;
    QMCodeTraits<E>::fallback;
    QMCodeTraits<E>::encodes;
};

template <QMCode E>
using QMCodeType = std::remove_cvref_t<decltype(QMCodeTraits<E>::entries[0].code)>;

template <class E>
concept QMIntegerCode = QMCode<E> && std::same_as<QMCodeType<E>, std::int64_t>;

namespace codes {
// Whether the cases are declared in table order, so that a case's underlying
// value is its row.
template <QMCode E>
constexpr bool declaredInTableOrder() {
    std::size_t row = 0;
    for (const auto& entry : QMCodeTraits<E>::entries) {
        if (static_cast<std::size_t>(entry.value) != row++) return false;
    }
    return true;
}

template <QMCode E>
constexpr const auto& entryOf(E value) noexcept {
    static_assert(declaredInTableOrder<E>(), "cases must be declared in the order of their table");
    return QMCodeTraits<E>::entries[static_cast<std::size_t>(value)];
}
}  // namespace codes

// The code of a case.
template <QMCode E>
constexpr QMCodeType<E> rawValue(E value) noexcept {
    return codes::entryOf(value).code;
}

// The case name exactly as declared (the text form used in logs).
template <QMCode E>
constexpr std::string_view caseName(E value) noexcept {
    return codes::entryOf(value).name;
}

// The case with exactly this code, or none; never a fallback case. Text codes
// match exactly, case included.
template <QMCode E>
constexpr std::optional<E> fromRawValue(QMCodeType<E> code) noexcept {
    for (const auto& entry : QMCodeTraits<E>::entries) {
        if (entry.code == code) return entry.value;
    }
    return std::nullopt;
}

// What a decoded code becomes: its case, else the fallback case; none only for
// a strict enumeration, where the caller fails the record.
template <QMCode E>
constexpr std::optional<E> decodedFromRawValue(QMCodeType<E> code) noexcept {
    if (auto value = fromRawValue<E>(code)) return value;
    return QMCodeTraits<E>::fallback;
}

template <class E>
concept QMEncodableCode = QMCode<E> && QMCodeTraits<E>::encodes;

namespace codes {
void write(nlohmann::ordered_json& json, std::int64_t code);
void write(nlohmann::ordered_json& json, std::string_view code);
void write(nlohmann::json& json, std::int64_t code);
void write(nlohmann::json& json, std::string_view code);
}  // namespace codes

// JSON: an encodable code is written as its code, a number or a string.
template <QMEncodableCode E>
void to_json(nlohmann::ordered_json& json, E value) {
    codes::write(json, rawValue(value));
}
template <QMEncodableCode E>
void to_json(nlohmann::json& json, E value) {
    codes::write(json, rawValue(value));
}

// The JSON library would otherwise write and read a case's position in the
// declaration, which is not its code: codes that are never sent stay unsendable,
// and reading goes through the strict decoder below.
template <QMCode E>
requires(!QMCodeTraits<E>::encodes) void to_json(nlohmann::ordered_json& json, E value) = delete;
template <QMCode E>
requires(!QMCodeTraits<E>::encodes) void to_json(nlohmann::json& json, E value) = delete;
template <QMCode E>
void from_json(const nlohmann::ordered_json& json, E& value) = delete;
template <QMCode E>
void from_json(const nlohmann::json& json, E& value) = delete;

namespace codes {
[[noreturn]] void failInvalidCode(const QMJSONValue& value, std::string_view typeName, std::int64_t code);
[[noreturn]] void failInvalidCode(const QMJSONValue& value, std::string_view typeName, std::string_view code);
}  // namespace codes

// JSON: an integer code from a JSON number with a whole value, a text code
// from a JSON string; anything else is a type mismatch. An unlisted code takes
// the fallback case, or fails the record for a strict enumeration.
template <class E>
struct JSONDecode<E, std::enable_if_t<QMCode<E>>> {
    static E decode(const QMJSONValue& value) {
        if constexpr (QMIntegerCode<E>) {
            return decoded(value, value.decode<std::int64_t>());
        } else {
            return decoded(value, value.string());
        }
    }

  private:
    template <class Code>
    static E decoded(const QMJSONValue& value, const Code& code) {
        if (const auto result = decodedFromRawValue<E>(code)) return *result;
        if constexpr (!QMCodeTraits<E>::fallback.has_value()) {
            codes::failInvalidCode(value, QMCodeTraits<E>::typeName, code);
        }
        // Unreachable: a fallback case always decodes.
        return *QMCodeTraits<E>::fallback;
    }
};

}  // namespace qm
