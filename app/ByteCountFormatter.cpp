/*
 * Formats a byte count as short text in decimal units, with at most one decimal place. Counts
 * under 1,000 are written out in bytes; larger ones are scaled by thousands, and the exact count
 * can follow in brackets.
 */
#include "app/ByteCountFormatter.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace qm::app {

namespace {

std::string groupedDigits(uint64_t value) {
    std::string digits = std::to_string(value);
    std::string grouped;
    grouped.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the digits left are a multiple of three: 1234567 gets them
        // before the 2 and the 5.
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
        grouped += digits[i];
    }
    return grouped;
}

}  // namespace

std::string ByteCountFormatter::string(int64_t byteCount) const {
    static constexpr std::array<std::string_view, 6> units = {"KB", "MB", "GB", "TB", "PB", "EB"};
    const bool negative = byteCount < 0;
    // The magnitude of the most negative count still fits unsigned.
    const uint64_t magnitude =
        negative ? uint64_t{0} - static_cast<uint64_t>(byteCount) : static_cast<uint64_t>(byteCount);
    const std::string sign = negative ? "-" : "";
    if (magnitude < 1000) {
        return sign + std::to_string(magnitude) + (magnitude == 1 ? " byte" : " bytes");
    }
    std::size_t unit = 0;
    double value = static_cast<double>(magnitude) / 1000.0;
    // Tenths, rounded half away from zero; 1,000 of a unit is one of the next.
    double tenths = std::round(value * 10.0);
    // The test uses the rounded tenths, so 999,999 bytes, which round to 1,000 KB, move up and
    // read "1 MB".
    while (tenths >= 10000.0 && unit + 1 < units.size()) {
        value /= 1000.0;
        ++unit;
        tenths = std::round(value * 10.0);
    }
    char number[32];
    const auto whole = static_cast<unsigned long long>(tenths) / 10;
    const auto fraction = static_cast<unsigned long long>(tenths) % 10;
    // A zero tenth is left out: 2,000 gives "2 KB", while 1,234 gives "1.2 KB".
    if (fraction == 0) {
        std::snprintf(number, sizeof number, "%llu", whole);
    } else {
        std::snprintf(number, sizeof number, "%llu.%llu", whole, fraction);
    }
    std::string text = sign + number + " " + std::string(units[unit]);
    if (includesActualByteCount) text += " (" + sign + groupedDigits(magnitude) + " bytes)";
    return text;
}

}  // namespace qm::app
