#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

// The value conversions that moving a store to a newer schema applies to
// single attributes. None of them fails: bad input gives 0 or the converted
// text.
class MigrationCommon {
  public:
    MigrationCommon() = delete;

    // The decimal form, with "-" when negative.
    static std::string intToStrFromValue(std::int64_t value);
    // An optional "+" or "-" and one or more digits, and nothing else, that
    // fit in 64 bits; anything else is 0.
    static std::int64_t strToIntFromValue(std::string_view text);
    // The text's digits alone, in order, read as above ("1.2.3b" is 123).
    static std::int64_t intFromFileVersionFromValue(std::string_view text);
    // The text without its digits ("macapps123" is "macapps").
    static std::string sourceFromFileVersionFromValue(std::string_view text);
    // The text followed directly by the number's decimal form or the other text.
    static std::string sourceAndVersionFromValue(std::string_view text, std::int64_t version);
    static std::string sourceAndVersionFromValue(std::string_view text, std::string_view version);
};

}  // namespace qm
