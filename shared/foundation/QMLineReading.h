#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Line decoding shared by readLines and the script test; not part of any
// public type.
namespace qm::linereading {

// One raw line as read (up to and including its line feed) turned into text:
// cut at the first NUL byte, invalid UTF-8 replaced by U+FFFD, and a final
// line break (LF, VT, FF, CR, CR LF, NEL, LS or PS) removed.
std::string finishLine(std::string_view raw);

// The first line of a file as finishLine gives it, reading at most maxBytes;
// none when the file cannot be opened, is empty, or its first line does not
// end (line feed, NUL byte or end of file) within maxBytes.
std::optional<std::string> readFirstLine(const std::string& path, size_t maxBytes);

}  // namespace qm::linereading
