/*
 * Turns raw bytes into one line of text, either from a caller's buffer or from the head of a file.
 * readFirstLine gathers chunks until one holds a line feed or NUL, then passes the bytes up to and
 * including it to finishLine, which cuts, repairs and strips them. No state is kept between calls.
 */
#include "shared/foundation/QMLineReading.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/root/UniqueFd.h"
#include "shared/foundation/QMUTF8.h"

namespace qm::linereading {
namespace {

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string finishLine(std::string_view raw) {
    if (const size_t nul = raw.find('\0'); nul != std::string_view::npos) raw = raw.substr(0, nul);
    std::string text = utf8Repaired(raw);

    // CR LF is one character, so it goes as a whole.
    for (const std::string_view lineBreak :
         {"\r\n", "\n", "\v", "\f", "\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
        // Only one break is removed: "a\n\n" becomes "a\n".
        if (endsWith(text, lineBreak)) {
            text.resize(text.size() - lineBreak.size());
            break;
        }
    }
    return text;
}

std::optional<std::string> readFirstLine(const std::string& path, size_t maxBytes) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) return std::nullopt;

    // Most first lines are short: a small read settles them, a longer one is
    // read on up to the bound.
    std::string buffer;
    size_t lineEnd = std::string::npos;
    bool atEnd = false;
    while (buffer.size() < maxBytes) {
        // With maxBytes 300 the first read asks for 256 bytes and the next for at most 44.
        const size_t chunk = std::min<size_t>(buffer.empty() ? 256 : 4096, maxBytes - buffer.size());
        const size_t old = buffer.size();
        buffer.resize(old + chunk);
        ssize_t got;
        do {
            got = ::read(file.get(), buffer.data() + old, chunk);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return std::nullopt;
        if (got == 0) {
            buffer.resize(old);
            atEnd = true;
            break;
        }
        buffer.resize(old + static_cast<size_t>(got));
        // Earlier chunks held no terminator, so the search starts at the new bytes; the explicit
        // length 2 keeps the NUL in the searched set.
        lineEnd = buffer.find_first_of(std::string_view("\n\0", 2), old);
        if (lineEnd != std::string::npos) break;
    }

    if (buffer.empty()) return std::nullopt;
    if (lineEnd == std::string::npos && !atEnd) return std::nullopt;
    const size_t length = lineEnd == std::string::npos ? buffer.size() : lineEnd + 1;
    return finishLine(std::string_view(buffer).substr(0, length));
}

}  // namespace qm::linereading
