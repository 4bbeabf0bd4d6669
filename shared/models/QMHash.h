#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "shared/foundation/QMDataHelpers.h"

namespace qm {

class QMJSONValue;

namespace hashtext {

// Number of user-perceived characters; for ASCII the byte count, a CR LF
// pair counting as one.
std::size_t characterCount(std::string_view text);

// Full Unicode upper-casing, independent of the machine's locale.
std::string upperCased(std::string_view text);

// The JSON string a hash is decoded from; anything else fails the decoding.
std::string decodedText(const QMJSONValue& value);

}  // namespace hashtext

// The stored text of a hash of any kind. A hash is nothing but text: kinds
// differ only in how many characters a well-formed text has.
class QMHashText {
  public:
    const std::string& container() const noexcept { return container_; }
    const std::string& hexStr() const noexcept { return container_; }
    bool isEmpty() const noexcept { return container_.empty(); }

  protected:
    QMHashText() = default;
    void setContainer(std::string text) noexcept { container_ = std::move(text); }

  private:
    std::string container_;
};

// The construction rules shared by every kind. `Size` is the character count of
// a well-formed text; -1 means no fixed size and matches no text, so the
// size-checked constructors never succeed for such a kind.
template <class Kind, int Size>
class QMHash : public QMHashText {
  public:
    static constexpr int hashSize = Size;

    // The empty hash.
    QMHash() = default;

    static std::optional<Kind> fromByteArray(std::span<const std::uint8_t> bytes) {
        // Two digits per byte, so the length test can come before formatting.
        if (Size < 0 || bytes.size() * 2 != static_cast<std::size_t>(Size)) return std::nullopt;
        return fromHexStrWithoutSizeCheck(qm::hexStr(bytes));
    }

    static std::optional<Kind> fromData(std::span<const std::byte> data) {
        return fromByteArray({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    }

    // The count is taken before upper-casing and no character is rejected.
    static std::optional<Kind> fromHexStr(std::string_view text) {
        if (Size < 0 || hashtext::characterCount(text) != static_cast<std::size_t>(Size)) return std::nullopt;
        return fromHexStrWithoutSizeCheck(hashtext::upperCased(text));
    }

    static Kind fromHexStrWithoutSizeCheck(std::string text) {
        Kind kind;
        kind.setContainer(std::move(text));
        return kind;
    }

    // How a JSON string becomes a value of this kind: a sized kind of the wrong
    // length becomes the empty hash (not an error); a kind without a size keeps
    // the text unchanged.
    static Kind fromDecodedText(std::string text) {
        if constexpr (Size < 0) {
            return fromHexStrWithoutSizeCheck(std::move(text));
        } else {
            return fromHexStr(text).value_or(Kind());
        }
    }

    static Kind fromJSONValue(const QMJSONValue& value) {
        return fromDecodedText(hashtext::decodedText(value));
    }
};

class MD5Hash final : public QMHash<MD5Hash, 32> {};
class CDHash final : public QMHash<CDHash, 40> {};
class SHA256Hash final : public QMHash<SHA256Hash, 64> {};
// A hash of any length, kept as the text it came as: the product's own file
// hash and server hashes that fit no other kind.
class QMStringHash final : public QMHash<QMStringHash, -1> {};

template <class T>
concept QMHashKind = std::derived_from<T, QMHash<T, T::hashSize>>;

// Hashes of any kinds are equal when their texts are; the kind is not compared.
template <QMHashKind A, QMHashKind B>
bool operator==(const A& a, const B& b) noexcept {
    return a.container() == b.container();
}

// JSON: a hash travels as the string of its text.
void to_json(nlohmann::json& json, const QMHashText& hash);
void to_json(nlohmann::ordered_json& json, const QMHashText& hash);

}  // namespace qm

template <qm::QMHashKind K>
struct std::hash<K> {
    std::size_t operator()(const K& value) const noexcept {
        return std::hash<std::string>{}(value.container());
    }
};
