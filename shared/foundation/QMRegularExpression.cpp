#include "shared/foundation/QMRegularExpression.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <atomic>
#include <mutex>

#include "shared/foundation/QMSystemLog.h"

namespace qm {

struct QMRegularExpression::Compiled {
    std::string pattern;
    uint32_t flags = 0;
    std::unique_ptr<icu::RegexPattern> regex;

    // Matchers are not thread-safe; idle ones wait here for the next search.
    mutable std::mutex poolMutex;
    mutable std::vector<std::unique_ptr<icu::RegexMatcher>> pool;

    // Set by the first search that runs out of time, so that an expression
    // which keeps doing so is logged once and not on every path it meets.
    mutable std::atomic<bool> timeOutLogged{false};
};

namespace {

// Expressions come from the server, and a search holds an authorization that
// has a deadline; a backtracking expression can take minutes on a short path.
// The library counts its work in steps of 10,000 backtracking states, about
// 0.1 to 0.2 ms each here, so 50 steps stop a search after roughly 10 ms. The
// count starts again with every text a matcher is given.
constexpr int32_t kTimeLimitSteps = 50;

void noteTimeOut(const QMRegularExpression::Compiled& compiled) {
    if (compiled.timeOutLogged.load(std::memory_order_relaxed)) return;
    if (compiled.timeOutLogged.exchange(true, std::memory_order_relaxed)) return;
    systemLogError("Regular expression \"" + compiled.pattern + "\" ran out of time and counts as no match");
}

// Whether a search that ended with this status found what it reports; a
// search that ran out of time finds nothing, as the deadline it protects would
// answer anyway.
bool completed(const QMRegularExpression::Compiled& compiled, UErrorCode status) {
    if (status == U_REGEX_TIME_OUT) noteTimeOut(compiled);
    return U_SUCCESS(status);
}

// A matcher borrowed from the pool for one search, returned when done.
class MatcherLease {
  public:
    explicit MatcherLease(const QMRegularExpression::Compiled& compiled) : compiled_(compiled) {
        {
            const std::lock_guard lock(compiled_.poolMutex);
            if (!compiled_.pool.empty()) {
                matcher_ = std::move(compiled_.pool.back());
                compiled_.pool.pop_back();
            }
        }
        if (!matcher_) {
            UErrorCode status = U_ZERO_ERROR;
            matcher_.reset(compiled_.regex->matcher(status));
            // The limit stays with the matcher through every later reset.
            if (matcher_) matcher_->setTimeLimit(kTimeLimitSteps, status);
            if (U_FAILURE(status)) matcher_.reset();
        }
    }
    ~MatcherLease() {
        if (!matcher_) return;
        const std::lock_guard lock(compiled_.poolMutex);
        compiled_.pool.push_back(std::move(matcher_));
    }
    MatcherLease(const MatcherLease&) = delete;
    MatcherLease& operator=(const MatcherLease&) = delete;

    icu::RegexMatcher* get() const { return matcher_.get(); }

  private:
    const QMRegularExpression::Compiled& compiled_;
    std::unique_ptr<icu::RegexMatcher> matcher_;
};

// UTF-8 to UTF-16 into a buffer reused by the calling thread; ill-formed bytes
// become U+FFFD.
const icu::UnicodeString& utf16Scratch(std::string_view text) {
    thread_local icu::UnicodeString buffer;
    const auto capacity = static_cast<int32_t>(text.size()) + 1;
    char16_t* units = buffer.getBuffer(capacity);
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    if (units != nullptr) {
        u_strFromUTF8WithSub(units, buffer.getCapacity(), &length, text.data(),
                             static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    }
    buffer.releaseBuffer(U_SUCCESS(status) ? length : 0);
    return buffer;
}

std::string utf8(const icu::UnicodeString& text, int32_t start, int32_t end) {
    std::string result;
    icu::UnicodeString(text, start, end - start).toUTF8String(result);
    return result;
}

// What an idle matcher points at, so that it never keeps a caller's text.
const icu::UnicodeString& emptyText() {
    static const icu::UnicodeString empty;
    return empty;
}

bool find(const QMRegularExpression::Compiled& compiled, const icu::UnicodeString& text) {
    const MatcherLease lease(compiled);
    icu::RegexMatcher* matcher = lease.get();
    if (matcher == nullptr) return false;
    matcher->reset(text);
    UErrorCode status = U_ZERO_ERROR;
    const bool found = matcher->find(status);
    matcher->reset(emptyText());
    return completed(compiled, status) && found;
}

}  // namespace

std::optional<QMRegularExpression> QMRegularExpression::compile(std::string_view pattern, uint32_t flags) {
    auto compiled = std::make_shared<Compiled>();
    compiled->pattern = std::string(pattern);
    compiled->flags = flags;
    UParseError parseError{};
    UErrorCode status = U_ZERO_ERROR;
    compiled->regex.reset(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size()))),
        flags, parseError, status));
    if (U_FAILURE(status) || !compiled->regex) return std::nullopt;
    return QMRegularExpression(std::move(compiled));
}

const std::string& QMRegularExpression::pattern() const {
    return compiled_->pattern;
}

uint32_t QMRegularExpression::flags() const {
    return compiled_->flags;
}

bool QMRegularExpression::matches(std::string_view text) const {
    return find(*compiled_, utf16Scratch(text));
}

bool QMRegularExpression::matches(std::u16string_view text) const {
    // A read-only alias: the text is not copied.
    const icu::UnicodeString alias(false, text.data(), static_cast<int32_t>(text.size()));
    return find(*compiled_, alias);
}

std::vector<std::string> QMRegularExpression::matchTexts(std::string_view text) const {
    std::vector<std::string> result;
    for (const auto& groups : matchGroups(text)) result.push_back(groups.front());
    return result;
}

std::vector<std::vector<std::string>> QMRegularExpression::matchGroups(std::string_view text) const {
    std::vector<std::vector<std::string>> result;
    const icu::UnicodeString input =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    const MatcherLease lease(*compiled_);
    icu::RegexMatcher* matcher = lease.get();
    if (matcher == nullptr) return result;
    matcher->reset(input);
    UErrorCode status = U_ZERO_ERROR;
    // The time limit covers the whole series of searches over one text.
    while (matcher->find(status) && U_SUCCESS(status)) {
        std::vector<std::string> groups;
        for (int32_t group = 0; group <= matcher->groupCount(); ++group) {
            const int32_t start = matcher->start(group, status);
            const int32_t end = matcher->end(group, status);
            if (U_FAILURE(status)) break;
            if (start < 0) continue;  // the group took no part in this match
            groups.push_back(utf8(input, start, end));
        }
        result.push_back(std::move(groups));
    }
    matcher->reset(emptyText());
    if (!completed(*compiled_, status)) result.clear();
    return result;
}

bool QMRegularExpression::operator==(const QMRegularExpression& other) const {
    return compiled_ == other.compiled_ ||
           (compiled_->pattern == other.compiled_->pattern && compiled_->flags == other.compiled_->flags);
}

}  // namespace qm
