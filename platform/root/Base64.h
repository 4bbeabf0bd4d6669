#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Standard Base64 (the "+/" alphabet) with its "=" padding and no line breaks.
std::string base64Encode(std::span<const uint8_t> bytes);
std::string base64Encode(std::string_view bytes);
// The encoding appended to `text`, without a string of its own between.
void base64Append(std::string& text, std::span<const uint8_t> bytes);

// The bytes of standard Base64 text; none unless the text is whole groups of
// four characters of the alphabet, with at most two "=" ending the last group.
// White space is not skipped: a caller whose text is wrapped removes it first.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);
// The same, the bytes held as text.
std::optional<std::string> base64DecodeText(std::string_view text);

}  // namespace qm
