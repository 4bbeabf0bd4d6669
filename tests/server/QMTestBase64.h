#pragma once

#include <string>
#include <string_view>

namespace qm::test {

std::string base64Encode(std::string_view bytes);
// Throws std::invalid_argument for text that is not base64.
std::string base64Decode(std::string_view text);

}  // namespace qm::test
