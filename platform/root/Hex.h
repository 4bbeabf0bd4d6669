#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace qm {

enum class HexCase { upper, lower };

// The hexadecimal digit of a value from 0 to 15.
constexpr char hexDigit(unsigned value, HexCase letters) noexcept {
    constexpr char upper[] = "0123456789ABCDEF";
    constexpr char lower[] = "0123456789abcdef";
    return (letters == HexCase::upper ? upper : lower)[value & 0x0F];
}

// Appends the byte's two digits, the high one first.
inline void appendHex(std::string& text, uint8_t byte, HexCase letters) {
    text += hexDigit(byte >> 4, letters);
    text += hexDigit(byte, letters);
}

// Two digits per byte, nothing between.
inline std::string hexText(std::span<const uint8_t> bytes, HexCase letters) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const uint8_t byte : bytes) appendHex(text, byte, letters);
    return text;
}

}  // namespace qm
