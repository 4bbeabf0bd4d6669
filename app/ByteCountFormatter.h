#pragma once

#include <cstdint>
#include <string>

namespace qm::app {

// Byte counts as the windows show them, in decimal file units (1 KB is 1,000
// bytes). The texts:
//
//   0             "0 bytes"
//   1             "1 byte"
//   999           "999 bytes"
//   1000          "1 KB"
//   1500          "1.5 KB"
//   1049          "1 KB"          one decimal at most, a trailing ".0" dropped
//   999950        "1 MB"          rounding up to 1,000 of a unit moves to the next
//   2500000       "2.5 MB"        then GB, TB, PB, EB
//   -1500         "-1.5 KB"       a negative count keeps its sign
//
// With the actual count included, a count of 1,000 bytes or more is followed
// by the exact count with thousands separated by commas:
//
//   1500          "1.5 KB (1,500 bytes)"
//   999           "999 bytes"     (already exact)
class ByteCountFormatter {
  public:
    bool includesActualByteCount = false;

    std::string string(int64_t byteCount) const;
};

}  // namespace qm::app
