#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// A configuration file as PAM and sudo read it: a line ends at a line feed
// and nowhere else (a carriage return, a vertical tab or a Unicode line
// separator is a character of its line). Every line keeps its bytes as they
// are, valid UTF-8 or not, so that an edit changes only the lines it means
// to and the file joins back byte for byte.
struct ConfigLines {
    std::vector<std::string> lines;  // without their line feeds
    bool endsWithLineFeed = false;   // whether the last line has its own

    static ConfigLines split(std::string_view text);
    std::string joined() const;

    // Puts `inserted` before line `at` (at most the number of lines).
    void insert(std::size_t at, const ConfigLines& inserted);
    // Takes out the lines whose flags are set; a line that was followed by
    // one keeps its line feed.
    void erase(const std::vector<bool>& taken);

    // For each line, whether PAM reads it as a line of its own, beginning a
    // statement: no line before it carries on into it with a trailing
    // backslash (comment and blank lines in between do not stop that), and
    // no overlong line before it leaves PAM's reading in doubt.
    std::vector<bool> readAloneByPam() const;
    // The same for sudoers, where a line ending in a backslash carries on
    // into the next one.
    std::vector<bool> readAloneBySudo() const;
};

// Whether two lines are equal ignoring the case of ASCII letters.
bool linesEqualIgnoringCase(std::string_view a, std::string_view b);

}  // namespace qm
