#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace qm {

// A server time text ("yyyy-MM-dd'T'HH:mm:ss", UTC) as the policy conversions read it: none for no
// text, the empty text or a text that does not read. Building a date formatter costs far more than
// reading one date, and policy answers carry thousands of dates, so every conversion shares one.
std::optional<std::chrono::system_clock::time_point> serverDate(const std::optional<std::string>& text);

}  // namespace qm
