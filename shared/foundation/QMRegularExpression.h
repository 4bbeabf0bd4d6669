#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// A regular expression in ICU syntax, compiled once and shared by its copies.
// Matching is safe from any thread; each search borrows a matcher from a small
// pool kept with the compiled expression, so repeated searches allocate
// nothing once the pool holds a matcher per concurrent caller.
//
// Every search over one text is limited to about 10 ms of the library's
// work. A search that runs out of time, or fails otherwise, finds nothing; the
// first time-out of an expression is written to the system log, naming it.
class QMRegularExpression {
  public:
    // Compiles the pattern with ICU's flags (0: case-sensitive, "." stops at
    // line ends, "^" and "$" anchor the whole text). None when it does not
    // compile.
    static std::optional<QMRegularExpression> compile(std::string_view pattern, uint32_t flags = 0);

    const std::string& pattern() const;
    uint32_t flags() const;

    // Whether the expression finds a match anywhere in the text.
    bool matches(std::string_view text) const;
    // The same over UTF-16 text.
    bool matches(std::u16string_view text) const;

    // The text of every match, in order.
    std::vector<std::string> matchTexts(std::string_view text) const;

    // For every match, in order: the whole match, then each capture group that
    // took part in the match (a group that did not is left out).
    std::vector<std::vector<std::string>> matchGroups(std::string_view text) const;

    // Expressions compiled from equal texts with equal flags are equal.
    bool operator==(const QMRegularExpression& other) const;

    struct Compiled;

  private:
    explicit QMRegularExpression(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}

    std::shared_ptr<const Compiled> compiled_;
};

}  // namespace qm
