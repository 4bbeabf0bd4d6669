/*
 * Converts between bytes and padded Base64 text. The public functions are thin wrappers: encoding
 * sizes the string first and fills it in place, while one decoding template serves both byte
 * vectors and strings. Both directions derive from one alphabet constant, whose inverse table is
 * built at compile time.
 */
#include "platform/root/Base64.h"

#include <array>
#include <cstddef>

namespace qm {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each character to its six-bit value and everything else to -1, "=" included, which is how
// the decoder refuses padding in the wrong place.
constexpr std::array<int8_t, 256> alphabetValues() {
    std::array<int8_t, 256> values{};
    values.fill(-1);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
        values[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return values;
}

constexpr std::array<int8_t, 256> kValues = alphabetValues();

// Writes the encoding of `size` bytes at `out`, which has room for
// encodedSize(size) characters.
void encodeInto(char* out, const uint8_t* bytes, std::size_t size) {
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const uint32_t chunk = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        *out++ = kAlphabet[(chunk >> 18) & 0x3F];
        *out++ = kAlphabet[(chunk >> 12) & 0x3F];
        *out++ = kAlphabet[(chunk >> 6) & 0x3F];
        *out++ = kAlphabet[chunk & 0x3F];
    }
    // One byte left gives two characters and "==", two give three and "=". The missing low bits
    // are zero: "f" (0x66) splits into 25 and 32, "Zg==".
    const std::size_t rest = size - i;
    if (rest > 0) {
        uint32_t chunk = uint32_t{bytes[i]} << 16;
        if (rest == 2) chunk |= uint32_t{bytes[i + 1]} << 8;
        *out++ = kAlphabet[(chunk >> 18) & 0x3F];
        *out++ = kAlphabet[(chunk >> 12) & 0x3F];
        *out++ = rest == 2 ? kAlphabet[(chunk >> 6) & 0x3F] : '=';
        *out++ = '=';
    }
}

// Rounds up to whole groups of three: 4 bytes give 6 / 3 * 4 = 8 characters.
constexpr std::size_t encodedSize(std::size_t size) {
    return (size + 2) / 3 * 4;
}

std::string encode(const uint8_t* bytes, std::size_t size) {
    std::string encoded(encodedSize(size), '\0');
    encodeInto(encoded.data(), bytes, size);
    return encoded;
}

template <class Bytes>
std::optional<Bytes> decode(std::string_view text) {
    // Empty text passes and decodes to empty bytes, not to a failure.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (text.ends_with("=="))
        padding = 2;
    else if (text.ends_with('='))
        padding = 1;
    const std::size_t characters = text.size() - padding;
    // Every six bits of a character, whole bytes only: what padding leaves
    // over is dropped.
    Bytes bytes(characters * 6 / 8, 0);
    auto* out = bytes.data();
    uint32_t chunk = 0;
    int bits = 0;
    for (std::size_t i = 0; i < characters; ++i) {
        const int8_t value = kValues[static_cast<uint8_t>(text[i])];
        if (value < 0) return std::nullopt;
        chunk = (chunk << 6) | static_cast<uint32_t>(value);
        bits += 6;
        // For "Zg==", 25 and 32 make 1632 in 12 bits; shifted right by 4 that is 102, "f". Older
        // bits running off the top of the chunk do no harm, as only the newest are used.
        if (bits >= 8) {
            bits -= 8;
            *out++ = static_cast<typename Bytes::value_type>((chunk >> bits) & 0xFF);
        }
    }
    return bytes;
}

}  // namespace

std::string base64Encode(std::span<const uint8_t> bytes) {
    return encode(bytes.data(), bytes.size());
}

std::string base64Encode(std::string_view bytes) {
    return encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void base64Append(std::string& text, std::span<const uint8_t> bytes) {
    // An offset, not a pointer, since the resize may move the buffer; for the same reason the
    // bytes must not lie inside the text itself.
    const std::size_t start = text.size();
    text.resize(start + encodedSize(bytes.size()));
    encodeInto(text.data() + start, bytes.data(), bytes.size());
}

std::optional<std::vector<uint8_t>> base64Decode(std::string_view text) {
    return decode<std::vector<uint8_t>>(text);
}

std::optional<std::string> base64DecodeText(std::string_view text) {
    return decode<std::string>(text);
}

}  // namespace qm
