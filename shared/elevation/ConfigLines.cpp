#include "shared/elevation/ConfigLines.h"

#include <algorithm>

namespace qm {

namespace {

// PAM reads a file through a buffer of 1024 bytes: a longer line comes in
// pieces, each read as a line of its own. A margin below that size keeps
// the judgement safe whatever the buffer already holds.
constexpr std::size_t kPamLineLimit = 1000;

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimmedEnd(std::string_view text) {
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

ConfigLines ConfigLines::split(std::string_view text) {
    ConfigLines result;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            result.lines.emplace_back(text.substr(start));
            return result;
        }
        result.lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    result.endsWithLineFeed = !text.empty();
    return result;
}

std::string ConfigLines::joined() const {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    if (endsWithLineFeed && !lines.empty()) text += '\n';
    return text;
}

void ConfigLines::insert(std::size_t at, const ConfigLines& inserted) {
    if (inserted.lines.empty()) return;
    at = std::min(at, lines.size());
    if (at == lines.size()) endsWithLineFeed = inserted.endsWithLineFeed;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), inserted.lines.begin(),
                 inserted.lines.end());
}

void ConfigLines::erase(const std::vector<bool>& taken) {
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (i >= taken.size() || !taken[i]) kept.push_back(std::move(lines[i]));
    // The last line kept had a line feed unless it was the last line.
    if (!lines.empty() && lines.size() - 1 < taken.size() && taken[lines.size() - 1]) endsWithLineFeed = true;
    lines = std::move(kept);
    if (lines.empty()) endsWithLineFeed = false;
}

std::vector<bool> ConfigLines::readAloneByPam() const {
    std::vector<bool> alone(lines.size());
    bool carriedOn = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        alone[i] = !carriedOn;
        // PAM sees a line up to its first NUL byte, skips leading blanks, and
        // passes over blank and comment lines even within a continuation.
        if (lines[i].size() + 1 > kPamLineLimit) {
            // Read in pieces, a comment's tail among them: any backslash may
            // end one of them.
            carriedOn = carriedOn || lines[i].find('\\') != std::string::npos;
            continue;
        }
        std::string_view line = lines[i];
        line = line.substr(0, line.find('\0'));
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos || line[first] == '#') continue;
        carriedOn = line.find('#') == std::string_view::npos && trimmedEnd(line).ends_with('\\');
    }
    return alone;
}

std::vector<bool> ConfigLines::readAloneBySudo() const {
    std::vector<bool> alone(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        alone[i] = i == 0 || !trimmedEnd(lines[i - 1]).ends_with('\\');
    return alone;
}

bool linesEqualIgnoringCase(std::string_view a, std::string_view b) {
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
               return lower(static_cast<unsigned char>(x)) == lower(static_cast<unsigned char>(y));
           });
}

}  // namespace qm
