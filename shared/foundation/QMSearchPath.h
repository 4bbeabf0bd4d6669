#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/foundation/QMRegularExpression.h"
#include "shared/foundation/QMWildcardPredicate.h"

namespace qm {

// A path pattern of a policy: either a path in which "*" stands for any run
// of characters, compared without regard to case, or, after the prefix
// "regex:", an ICU regular expression; any other text is a literal path,
// compared whole without regard to case. Immutable; copies share one compiled
// form, and patterns made from equal texts while one of them lives share it
// too. May be matched from any thread.
//
// A literal keeps its text and little else: its matcher parts (components,
// escaped text, wildcard test) are built only when asked for, as few callers
// need them and policies carry tens of thousands of literal paths.
class QMSearchPath {
  public:
    static constexpr std::string_view regexFilenamePattern = "regex:";

    explicit QMSearchPath(std::string_view path);
    // Copies only: a moved-from path keeps its text, so no path is ever without one.
    QMSearchPath(const QMSearchPath& other) noexcept;
    QMSearchPath& operator=(const QMSearchPath& other) noexcept;
    ~QMSearchPath();

    // Valid while this path, or any copy of it, lives.
    std::string_view path() const;
    const std::vector<std::string>& pathComponents() const;
    const std::string& pathWithEscapedBackslash() const;
    bool containsWildcard() const;
    bool containsAllMatchWildcard() const;
    const QMWildcardPredicate& predicate() const;
    bool isContainsRegex() const;
    const std::optional<QMRegularExpression>& regex() const;
    bool isEmpty() const { return path().empty(); }
    // Whether matching needs more than a comparison of the whole text: the
    // text has a "*" or is a regular expression.
    bool isPattern() const { return containsWildcard() || isContainsRegex(); }

    // Whether the path matches: a regular-expression pattern searches the path
    // (and one that does not compile matches nothing); a pattern with "*"
    // applies its wildcard test; failing those, the path must equal the
    // pattern text without regard to case. An empty path matches nothing.
    bool isMatching(std::string_view path) const;

    // Every field follows from the text, so equal texts make equal patterns.
    bool operator==(const QMSearchPath& other) const {
        return compiled_ == other.compiled_ || path() == other.path();
    }

    class Subject;
    struct Compiled;

  private:
    friend bool isMatching(std::span<const QMSearchPath> patterns, std::string_view path);
    bool isMatching(const Subject& subject) const;

    // Counted by the paths holding it: a pointer's size, as policies hold
    // tens of thousands of paths.
    const Compiled* compiled_;
};

// One path prepared once for matching against many patterns: its case folding
// and its UTF-16 form are computed on first need, into buffers of the calling
// thread, and reused. Only one exists per thread at a time, which is why only
// the matching functions make one.
class QMSearchPath::Subject {
    friend class QMSearchPath;
    friend bool isMatching(std::span<const QMSearchPath> patterns, std::string_view path);

    explicit Subject(std::string_view path) : path_(path) {}

  public:
    Subject(const Subject&) = delete;
    Subject& operator=(const Subject&) = delete;

    std::string_view path() const { return path_; }
    std::string_view folded() const;
    std::u16string_view utf16() const;
    // Whether the path's folding equals the given folded text. Stops at the
    // first differing ASCII character without folding the whole path.
    bool foldedEquals(std::string_view foldedText) const;
    // The same against an ASCII text, whose folding is its lower case.
    bool foldedEqualsAscii(std::string_view asciiText) const;

  private:
    std::string_view path_;
    mutable std::optional<std::string_view> folded_;    // in the thread's folding buffer
    mutable std::optional<std::u16string_view> utf16_;  // in the thread's conversion buffer
};

// Whether the path is not empty and at least one pattern matches it, trying
// the patterns in order.
bool isMatching(std::span<const QMSearchPath> patterns, std::string_view path);

// A value kept as a list of zero or one element, as models keep an optional
// pattern.
template <class T>
struct QMOptionalValue {
    std::vector<T> container;

    QMOptionalValue() = default;
    explicit QMOptionalValue(std::optional<T> wrappedValue) { setWrappedValue(std::move(wrappedValue)); }

    std::optional<T> wrappedValue() const {
        if (container.empty()) return std::nullopt;
        return container.front();
    }
    void setWrappedValue(std::optional<T> value) {
        container.clear();
        if (value) container.push_back(std::move(*value));
    }

    bool operator==(const QMOptionalValue&) const = default;
};

// The splitters of the server's multi-line policy texts.
class QMPolicyUtils {
  public:
    QMPolicyUtils() = delete;

    // The lines of a text whose lines end in CR LF, empty lines dropped;
    // nothing else is trimmed or removed.
    static std::vector<std::string> parseFilesystemPolicyStringArray(std::string_view text);

    // The same lines, each leading "~" replaced by "/Users/*".
    static std::vector<std::string> parseStoragePolicyPaths(std::string_view text);
};

}  // namespace qm
