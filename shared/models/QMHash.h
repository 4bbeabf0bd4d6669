#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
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

// The stored text of a hash. A hash is nothing but text: kinds differ only in
// how many characters a well-formed text has. A kind with a size keeps a text
// of up to that size inside the value, so copying an identity allocates
// nothing; a longer text (the unchecked constructor takes any) is kept on the
// heap exactly as given. Bytes past an inline text are always zero, so two
// inline texts compare as fixed-size memory.
template <std::size_t Capacity>
class QMHashStoredText {
  public:
    QMHashStoredText() noexcept = default;
    explicit QMHashStoredText(std::string text) {
        if (text.size() <= Capacity) {
            std::memcpy(chars_, text.data(), text.size());
            length_ = static_cast<std::uint8_t>(text.size());
        } else {
            longText_ = std::make_unique<std::string>(std::move(text));
        }
    }
    explicit QMHashStoredText(std::string_view text) {
        if (text.size() <= Capacity) {
            std::memcpy(chars_, text.data(), text.size());
            length_ = static_cast<std::uint8_t>(text.size());
        } else {
            longText_ = std::make_unique<std::string>(text);
        }
    }
    QMHashStoredText(const QMHashStoredText& other)
        : longText_(other.longText_ ? std::make_unique<std::string>(*other.longText_) : nullptr),
          length_(other.length_) {
        std::memcpy(chars_, other.chars_, Capacity);
    }
    QMHashStoredText(QMHashStoredText&& other) noexcept
        : longText_(std::move(other.longText_)), length_(other.length_) {
        std::memcpy(chars_, other.chars_, Capacity);
    }
    QMHashStoredText& operator=(const QMHashStoredText& other) {
        if (this != &other) *this = QMHashStoredText(other);
        return *this;
    }
    QMHashStoredText& operator=(QMHashStoredText&& other) noexcept {
        longText_ = std::move(other.longText_);
        length_ = other.length_;
        std::memcpy(chars_, other.chars_, Capacity);
        return *this;
    }
    ~QMHashStoredText() = default;

    std::string_view view() const noexcept {
        if (longText_) [[unlikely]]
            return *longText_;
        return {chars_, length_};
    }
    bool isEmpty() const noexcept { return !longText_ && length_ == 0; }

    bool operator==(const QMHashStoredText& other) const noexcept {
        if (longText_ || other.longText_) [[unlikely]]
            return view() == other.view();
        return length_ == other.length_ && std::memcmp(chars_, other.chars_, Capacity) == 0;
    }

  private:
    std::unique_ptr<std::string> longText_;
    std::uint8_t length_ = 0;
    char chars_[Capacity] = {};
};

// A kind without a size keeps its text as a string.
template <>
class QMHashStoredText<0> {
  public:
    QMHashStoredText() noexcept = default;
    explicit QMHashStoredText(std::string text) noexcept : text_(std::move(text)) {}
    explicit QMHashStoredText(std::string_view text) : text_(text) {}

    std::string_view view() const noexcept { return text_; }
    bool isEmpty() const noexcept { return text_.empty(); }
    bool operator==(const QMHashStoredText& other) const noexcept { return text_ == other.text_; }

  private:
    std::string text_;
};

// The construction rules shared by every kind. `Size` is the character count of
// a well-formed text; -1 means no fixed size and matches no text, so the
// size-checked constructors never succeed for such a kind.
template <class Kind, int Size>
class QMHash {
  public:
    static constexpr int hashSize = Size;
    using StoredText = QMHashStoredText<(Size > 0 ? static_cast<std::size_t>(Size) : 0)>;

    // The empty hash.
    QMHash() = default;

    // The text; it lives as long as the hash and is not changed under it.
    std::string_view container() const noexcept { return text_.view(); }
    std::string_view hexStr() const noexcept { return text_.view(); }
    bool isEmpty() const noexcept { return text_.isEmpty(); }
    const StoredText& storedText() const noexcept { return text_; }

    static std::optional<Kind> fromByteArray(std::span<const std::uint8_t> bytes) {
        // Two digits per byte, so the length test can come before formatting,
        // and a sized kind's digits are written where its value keeps them.
        if constexpr (Size > 0) {
            if (bytes.size() * 2 != static_cast<std::size_t>(Size)) return std::nullopt;
            char digits[Size];
            hexDigitsInto(digits, bytes);
            return fromHexStrWithoutSizeCheck(std::string_view(digits, Size));
        } else {
            return std::nullopt;
        }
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
        kind.text_ = StoredText(std::move(text));
        return kind;
    }
    // The same from text the caller keeps: a sized kind then copies it into
    // the value without making a string of it first.
    static Kind fromHexStrWithoutSizeCheck(std::string_view text) {
        Kind kind;
        kind.text_ = StoredText(text);
        return kind;
    }
    static Kind fromHexStrWithoutSizeCheck(const char* text) {
        return fromHexStrWithoutSizeCheck(std::string_view(text));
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

  private:
    StoredText text_;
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
// The same for one kind, its stored texts compared as they lie.
template <QMHashKind K>
bool operator==(const K& a, const K& b) noexcept {
    return a.storedText() == b.storedText();
}

namespace hashtext {
void assignJSON(nlohmann::json& json, std::string_view text);
void assignJSON(nlohmann::ordered_json& json, std::string_view text);
}  // namespace hashtext

// JSON: a hash travels as the string of its text.
template <QMHashKind K>
void to_json(nlohmann::json& json, const K& hash) {
    hashtext::assignJSON(json, hash.container());
}
template <QMHashKind K>
void to_json(nlohmann::ordered_json& json, const K& hash) {
    hashtext::assignJSON(json, hash.container());
}

}  // namespace qm

template <qm::QMHashKind K>
struct std::hash<K> {
    std::size_t operator()(const K& value) const noexcept {
        // The hash of the text, as a std::string of it hashes.
        return std::hash<std::string_view>{}(value.container());
    }
};
