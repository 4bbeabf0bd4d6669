#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// SHA-256 of the bytes as 64 upper-case hexadecimal digits.
std::string sha256HexStr(std::string_view bytes);

// SHA-256 of the whole file at the path, the same way; none when it cannot be
// opened or read to its end.
std::optional<std::string> fileSha256HexStr(const std::string& path);

// Whether the text is a SHA-256 as servers write one: 64 hexadecimal digits
// of either case, nothing else.
bool isSha256Hex(std::string_view text);

// Whether two SHA-256 texts in hexadecimal are the same digest, whatever
// case each is written in; false when either is no such text.
bool sameSha256Hex(std::string_view a, std::string_view b);

}  // namespace qm
