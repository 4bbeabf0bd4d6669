#pragma once

#include <string_view>

namespace qm {

// Compares two texts the way version texts are compared: runs of decimal
// digits as the numbers they spell (so "3.10" comes after "3.9" and "007"
// equals "7"), every other byte by its value, without a locale. Negative,
// zero or positive as `a` comes before, with or after `b`.
int compareNumerically(std::string_view a, std::string_view b);

}  // namespace qm
