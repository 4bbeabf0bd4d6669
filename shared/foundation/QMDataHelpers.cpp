#include "shared/foundation/QMDataHelpers.h"

#include <algorithm>
#include <array>

#include "shared/foundation/QMUTF8.h"

namespace qm {

namespace {

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> base64Values() {
    std::array<int8_t, 256> values{};
    values.fill(-1);
    for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) {
        values[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
    }
    return values;
}

constexpr std::array<int8_t, 256> kBase64Values = base64Values();

}  // namespace

std::string hexStr(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return text;
}

std::string hexStr(int64_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // The magnitude in unsigned arithmetic, so that the smallest value works.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    std::string digits;
    do {
        digits += kDigits[magnitude & 0x0F];
        magnitude >>= 4;
    } while (magnitude != 0);
    std::reverse(digits.begin(), digits.end());
    return (value < 0 ? "0x-" : "0x") + digits;
}

std::string toBase64(std::string_view text) {
    std::string encoded;
    encoded.reserve((text.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= text.size(); i += 3) {
        const uint32_t chunk = (static_cast<uint8_t>(text[i]) << 16) | (static_cast<uint8_t>(text[i + 1]) << 8) |
                               static_cast<uint8_t>(text[i + 2]);
        encoded += kBase64Alphabet[(chunk >> 18) & 0x3F];
        encoded += kBase64Alphabet[(chunk >> 12) & 0x3F];
        encoded += kBase64Alphabet[(chunk >> 6) & 0x3F];
        encoded += kBase64Alphabet[chunk & 0x3F];
    }
    const std::size_t rest = text.size() - i;
    if (rest > 0) {
        uint32_t chunk = static_cast<uint32_t>(static_cast<uint8_t>(text[i])) << 16;
        if (rest == 2) chunk |= static_cast<uint32_t>(static_cast<uint8_t>(text[i + 1])) << 8;
        encoded += kBase64Alphabet[(chunk >> 18) & 0x3F];
        encoded += kBase64Alphabet[(chunk >> 12) & 0x3F];
        encoded += rest == 2 ? kBase64Alphabet[(chunk >> 6) & 0x3F] : '=';
        encoded += '=';
    }
    return encoded;
}

std::optional<std::string> fromBase64(std::string_view base64) {
    if (base64.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (base64.ends_with("==")) padding = 2;
    else if (base64.ends_with('=')) padding = 1;
    std::string bytes;
    bytes.reserve(base64.size() / 4 * 3);
    uint32_t chunk = 0;
    int bits = 0;
    for (std::size_t i = 0; i < base64.size() - padding; ++i) {
        const int8_t value = kBase64Values[static_cast<uint8_t>(base64[i])];
        if (value < 0) return std::nullopt;
        chunk = (chunk << 6) | static_cast<uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((chunk >> bits) & 0xFF);
        }
    }
    if (!isValidUTF8(bytes)) return std::nullopt;
    return bytes;
}

// The shifts that move no bits across bytes: by nothing, of nothing, or by the
// whole width and more (which clears every byte). True when it handled them.
static bool shiftNeedsNoBitMoves(std::vector<uint8_t>& bytes, std::size_t n) {
    if (n == 0 || bytes.empty()) return true;
    if (n >= bytes.size() * 8) {
        std::fill(bytes.begin(), bytes.end(), 0);
        return true;
    }
    return false;
}

std::vector<uint8_t>& operator<<=(std::vector<uint8_t>& bytes, std::size_t n) {
    const std::size_t size = bytes.size();
    if (shiftNeedsNoBitMoves(bytes, n)) return bytes;
    const std::size_t byteShift = n / 8;
    const unsigned bitShift = n % 8;
    for (std::size_t i = 0; i < size; ++i) {
        const std::size_t source = i + byteShift;
        const unsigned high = source < size ? bytes[source] : 0;
        const unsigned low = source + 1 < size ? bytes[source + 1] : 0;
        bytes[i] = static_cast<uint8_t>(bitShift == 0 ? high : (high << bitShift) | (low >> (8 - bitShift)));
    }
    return bytes;
}

std::vector<uint8_t>& operator>>=(std::vector<uint8_t>& bytes, std::size_t n) {
    const std::size_t size = bytes.size();
    if (shiftNeedsNoBitMoves(bytes, n)) return bytes;
    const std::size_t byteShift = n / 8;
    const unsigned bitShift = n % 8;
    for (std::size_t i = size; i-- > 0;) {
        const unsigned low = i >= byteShift ? bytes[i - byteShift] : 0;
        const unsigned high = i >= byteShift + 1 ? bytes[i - byteShift - 1] : 0;
        bytes[i] = static_cast<uint8_t>(bitShift == 0 ? low : (low >> bitShift) | (high << (8 - bitShift)));
    }
    return bytes;
}

std::vector<uint8_t> operator<<(std::vector<uint8_t> bytes, std::size_t n) {
    bytes <<= n;
    return bytes;
}

std::vector<uint8_t> operator>>(std::vector<uint8_t> bytes, std::size_t n) {
    bytes >>= n;
    return bytes;
}

}  // namespace qm
