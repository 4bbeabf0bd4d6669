#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/defaults/QMPropertyListLimits.h"

// The layout every reader of a binary list takes from its trailer, checked
// once, so that the pre-scan before the library and the project's own reader
// turn the same lists away.
namespace qm::propertylist::binary {

inline constexpr std::string_view kMagic = "bplist00";
inline constexpr std::size_t kTrailerSize = 32;

inline uint64_t bigEndian(const unsigned char* bytes, std::size_t width) {
    uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = value << 8 | bytes[i];
    return value;
}

// An object whose marker holds a count of 15 has its length after the marker,
// as an integer object of 1, 2, 4 or 8 bytes at `start`: reads it into `count`
// and moves `start` past it. False when it is not such an integer or does not
// lie whole before `end`.
inline bool readExtendedCount(const unsigned char* data, std::size_t end, uint64_t& count, uint64_t& start) {
    if (end - start < 1 || (data[start] & 0xF0) != 0x10) return false;
    const std::size_t width = std::size_t{1} << (data[start] & 0x0F);
    if (width > 8 || end - start - 1 < width) return false;
    count = bigEndian(data + start + 1, width);
    start += 1 + width;
    return true;
}

struct Trailer {
    std::size_t offsetSize = 0;
    std::size_t referenceSize = 0;
    uint64_t count = 0;
    uint64_t top = 0;
    uint64_t tableOffset = 0;
    // Where the objects and the offset table end: the trailer's first byte.
    std::size_t end = 0;
};

// None when the widths are not 1 to 8 bytes, the count is 0 or above
// kMaximumObjects, the top object is not among them, or the offset table does
// not lie whole between the header and the trailer. The checks divide rather
// than add, so no field can overflow them.
inline std::optional<Trailer> trailerOf(const unsigned char* data, std::size_t size) {
    if (size < kMagic.size() + kTrailerSize) return std::nullopt;
    const unsigned char* trailer = data + size - kTrailerSize;
    Trailer read;
    read.offsetSize = trailer[6];
    read.referenceSize = trailer[7];
    read.count = bigEndian(trailer + 8, 8);
    read.top = bigEndian(trailer + 16, 8);
    read.tableOffset = bigEndian(trailer + 24, 8);
    read.end = size - kTrailerSize;
    if (read.offsetSize < 1 || read.offsetSize > 8 || read.referenceSize < 1 || read.referenceSize > 8)
        return std::nullopt;
    if (read.count < 1 || read.count > kMaximumObjects || read.top >= read.count) return std::nullopt;
    if (read.tableOffset < kMagic.size() || read.tableOffset > read.end ||
        read.count * read.offsetSize > read.end - read.tableOffset)
        return std::nullopt;
    return read;
}

}  // namespace qm::propertylist::binary
