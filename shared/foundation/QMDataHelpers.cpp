#include "shared/foundation/QMDataHelpers.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "platform/root/Base64.h"
#include "platform/root/Hex.h"
#include "shared/foundation/QMUTF8.h"

namespace qm {

namespace {

// The two upper-case digits of every byte, so that a byte costs one lookup
// and one two-byte copy: identities are turned into text on every launch.
constexpr auto upperHexPairs = [] {
    std::array<char, 512> pairs{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        pairs[byte * 2] = hexDigit(byte >> 4, HexCase::upper);
        pairs[byte * 2 + 1] = hexDigit(byte, HexCase::upper);
    }
    return pairs;
}();

}  // namespace

std::string hexStr(std::span<const uint8_t> bytes) {
    std::string text;
    hexStrInto(text, bytes);
    return text;
}

void hexStrInto(std::string& text, std::span<const uint8_t> bytes) {
    text.resize(bytes.size() * 2);
    hexDigitsInto(text.data(), bytes);
}

void hexDigitsInto(char* out, std::span<const uint8_t> bytes) {
    std::size_t at = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Four bytes' digits gathered in one word and stored at once.
        const auto pair = [&](std::size_t at) {
            uint16_t digits;
            std::memcpy(&digits, &upperHexPairs[bytes[at] * 2u], 2);
            return static_cast<uint64_t>(digits);
        };
        for (; at + 4 <= bytes.size(); at += 4, out += 8) {
            const uint64_t digits = pair(at) | pair(at + 1) << 16 | pair(at + 2) << 32 | pair(at + 3) << 48;
            std::memcpy(out, &digits, 8);
        }
    }
    for (; at < bytes.size(); ++at, out += 2) std::memcpy(out, &upperHexPairs[bytes[at] * 2u], 2);
}

std::string hexStr(int64_t value) {
    // The magnitude in unsigned arithmetic, so that the smallest value works.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    std::string digits;
    do {
        digits += hexDigit(static_cast<unsigned>(magnitude & 0x0F), HexCase::lower);
        magnitude >>= 4;
    } while (magnitude != 0);
    std::reverse(digits.begin(), digits.end());
    return (value < 0 ? "0x-" : "0x") + digits;
}

std::string toBase64(std::string_view text) {
    return base64Encode(text);
}

std::optional<std::string> fromBase64(std::string_view base64) {
    auto bytes = base64DecodeText(base64);
    if (!bytes || !isValidUTF8(*bytes)) return std::nullopt;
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
