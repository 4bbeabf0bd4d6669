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

}  // namespace qm
