#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qm {

// Bytes (a digest or any data) as upper-case hexadecimal, two digits per byte,
// nothing between: 10 and 255 give "0AFF".
std::string hexStr(std::span<const uint8_t> bytes);
// The same written over `text`: a caller that reuses its buffer allocates
// nothing once the buffer has grown.
void hexStrInto(std::string& text, std::span<const uint8_t> bytes);
// The same into `digits`, which has room for two per byte.
void hexDigitsInto(char* digits, std::span<const uint8_t> bytes);

// An integer as "0x" and lower-case digits without leading zeros: "0xff",
// "0x0"; a negative value as "0x-" and the digits of its magnitude.
std::string hexStr(int64_t value);

// Standard Base64 of the text's bytes, without line breaks.
std::string toBase64(std::string_view text);
// The text encoded in standard Base64; none when anything but the alphabet and
// its padding occurs, or when the bytes are not UTF-8.
std::optional<std::string> fromBase64(std::string_view base64);

// The elements in order, each repeat of an earlier element dropped.
template <class T, class Hash = std::hash<T>>
std::vector<T> uniqued(const std::vector<T>& elements) {
    std::unordered_set<T, Hash> seen;
    std::vector<T> result;
    for (const auto& element : elements) {
        if (seen.insert(element).second) result.push_back(element);
    }
    return result;
}

template <class T>
void appendIfNotNil(std::vector<T>& list, std::optional<T> element) {
    if (element) list.push_back(std::move(*element));
}

// A byte array read as one unsigned big-endian number, shifted by n bits and
// keeping its length: << moves bits towards the first byte, >> towards the
// last; bits shifted out are lost and zeros come in.
std::vector<uint8_t> operator<<(std::vector<uint8_t> bytes, std::size_t n);
std::vector<uint8_t> operator>>(std::vector<uint8_t> bytes, std::size_t n);
std::vector<uint8_t>& operator<<=(std::vector<uint8_t>& bytes, std::size_t n);
std::vector<uint8_t>& operator>>=(std::vector<uint8_t>& bytes, std::size_t n);

}  // namespace qm
