#include "shared/foundation/QMLineReading.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace qm::linereading {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at the start of text, or 0 when it is
// not one; on 0, invalidLength is the maximal prefix to replace by one U+FFFD.
size_t validSequence(std::string_view text, size_t& invalidLength) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    invalidLength = 1;
    if (lead < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if (i >= text.size()) {
            invalidLength = i;
            return 0;
        }
        const unsigned char next = byte(i);
        const unsigned char min = i == 1 ? low : 0x80;
        const unsigned char max = i == 1 ? high : 0xBF;
        if (next < min || next > max) {
            invalidLength = i;
            return 0;
        }
    }
    return length;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string decodeUtf8Lossy(std::string_view raw) {
    std::string text;
    text.reserve(raw.size());
    while (!raw.empty()) {
        size_t invalidLength = 0;
        const size_t valid = validSequence(raw, invalidLength);
        if (valid > 0) {
            text.append(raw.substr(0, valid));
            raw.remove_prefix(valid);
        } else {
            text.append(replacement);
            raw.remove_prefix(invalidLength);
        }
    }
    return text;
}

std::string finishLine(std::string_view raw) {
    if (const size_t nul = raw.find('\0'); nul != std::string_view::npos) raw = raw.substr(0, nul);
    std::string text = decodeUtf8Lossy(raw);

    // CR LF is one character, so it goes as a whole.
    for (const std::string_view lineBreak :
         {"\r\n", "\n", "\v", "\f", "\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
        if (endsWith(text, lineBreak)) {
            text.resize(text.size() - lineBreak.size());
            break;
        }
    }
    return text;
}

std::optional<std::string> readFirstLine(const std::string& path, size_t maxBytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;

    // Most first lines are short: a small read settles them, a longer one is
    // read on up to the bound.
    std::string buffer;
    size_t lineEnd = std::string::npos;
    bool atEnd = false;
    while (buffer.size() < maxBytes) {
        const size_t chunk = std::min<size_t>(buffer.empty() ? 256 : 4096, maxBytes - buffer.size());
        const size_t old = buffer.size();
        buffer.resize(old + chunk);
        ssize_t got;
        do {
            got = ::read(fd, buffer.data() + old, chunk);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) {
            buffer.resize(old);
            atEnd = true;
            break;
        }
        buffer.resize(old + static_cast<size_t>(got));
        lineEnd = buffer.find_first_of(std::string_view("\n\0", 2), old);
        if (lineEnd != std::string::npos) break;
    }
    ::close(fd);

    if (buffer.empty()) return std::nullopt;
    if (lineEnd == std::string::npos && !atEnd) return std::nullopt;
    const size_t length = lineEnd == std::string::npos ? buffer.size() : lineEnd + 1;
    return finishLine(std::string_view(buffer).substr(0, length));
}

}  // namespace qm::linereading
