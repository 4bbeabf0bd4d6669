/*
 * Converts single values between numbers and texts without raising errors. Both number readers end
 * in strToIntFromValue, which gives 0 for whatever it cannot read whole; the file version reader
 * first strips everything but digits.
 */
#include "agent/stores/MigrationCommon.h"

#include <algorithm>
#include <charconv>

namespace qm {
namespace {

// Compares with ASCII directly, so the result depends neither on the locale nor on the sign of
// char.
bool isDigit(char character) {
    return character >= '0' && character <= '9';
}

}  // namespace

std::string MigrationCommon::intToStrFromValue(std::int64_t value) {
    return std::to_string(value);
}

std::int64_t MigrationCommon::strToIntFromValue(std::string_view text) {
    // from_chars takes a "-" but no "+"; the sign is checked here so that
    // "+-5" or a lone sign is no number.
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) return 0;
    // Drops only a "+": "+5" is read as "5", while "-7" keeps its sign for from_chars.
    const std::string_view number = text.front() == '+' ? digits : text;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Digits alone can still overflow: "9223372036854775808" is one above the largest value and
    // gives 0.
    if (error != std::errc() || end != number.data() + number.size()) return 0;
    return value;
}

std::int64_t MigrationCommon::intFromFileVersionFromValue(std::string_view text) {
    std::string digits;
    // A sign is dropped too, so "-5" becomes 5, and a text without digits becomes "" and then 0.
    std::copy_if(text.begin(), text.end(), std::back_inserter(digits), isDigit);
    return strToIntFromValue(digits);
}

std::string MigrationCommon::sourceFromFileVersionFromValue(std::string_view text) {
    std::string source;
    std::copy_if(text.begin(), text.end(), std::back_inserter(source), [](char c) { return !isDigit(c); });
    return source;
}

std::string MigrationCommon::sourceAndVersionFromValue(std::string_view text, std::int64_t version) {
    return std::string(text) + std::to_string(version);
}

std::string MigrationCommon::sourceAndVersionFromValue(std::string_view text, std::string_view version) {
    return std::string(text) + std::string(version);
}

}  // namespace qm
