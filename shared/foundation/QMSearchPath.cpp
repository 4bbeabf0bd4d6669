#include "shared/foundation/QMSearchPath.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

#include "shared/foundation/QMCaseFolding.h"
#include "shared/foundation/QMTextHelpers.h"

namespace qm {

namespace {

std::vector<std::string> componentsOf(std::string_view path) {
    std::vector<std::string> components;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start) components.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return components;
}

std::optional<QMRegularExpression> compileRegex(std::string_view path) {
    if (!path.starts_with(QMSearchPath::regexFilenamePattern)) return std::nullopt;
    return QMRegularExpression::compile(path.substr(QMSearchPath::regexFilenamePattern.size()));
}

bool isAsciiText(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char searchPathAsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Whether a folded text equals the folding of an ASCII text, that is its lower case.
bool equalsLowered(std::string_view folded, std::string_view asciiText) {
    if (folded.size() != asciiText.size()) return false;
    for (std::size_t i = 0; i < folded.size(); ++i) {
        if (folded[i] != searchPathAsciiLower(asciiText[i])) return false;
    }
    return true;
}

}  // namespace

// What matching needs beyond the text itself. A pattern builds it with the
// text; a literal ASCII path needs none of it to match, so it is built only
// when a caller asks for one of its fields.
//
// The text sits right after the header in the same allocation, so a literal
// path costs one heap block. The header is 16 bytes: the holder count, the
// text's length, and the parts' address with the three facts about the text
// in its low bits (parts are aligned to at least 8).
struct QMSearchPath::Compiled {
    struct Parts {
        explicit Parts(std::string_view path)
            : pathComponents(componentsOf(path)),
              pathWithEscapedBackslash(escapeBackslashString(path)),
              predicate(pathWithEscapedBackslash),
              regex(compileRegex(path)),
              foldedPath(caseFolded(path)) {}

        std::vector<std::string> pathComponents;
        std::string pathWithEscapedBackslash;
        QMWildcardPredicate predicate;
        std::optional<QMRegularExpression> regex;
        std::string foldedPath;  // for the exact comparison
    };

    static constexpr std::uintptr_t kContainsWildcard = 1;
    static constexpr std::uintptr_t kContainsRegex = 2;
    static constexpr std::uintptr_t kAscii = 4;
    static constexpr std::uintptr_t kFlags = kContainsWildcard | kContainsRegex | kAscii;
    static_assert(alignof(Parts) > kFlags);

    // One block holding the header and the text.
    static const Compiled* make(std::string_view text) {
        if (text.size() > std::numeric_limits<uint32_t>::max())
            throw std::length_error("QMSearchPath: path too long");
        void* block = ::operator new(sizeof(Compiled) + text.size());
        const auto* compiled = new (block) Compiled(text);
        if (compiled->isPattern() || !compiled->isAscii()) {
            try {
                compiled->parts();
            } catch (...) {
                destroy(compiled);
                throw;
            }
        }
        return compiled;
    }

    static void destroy(const Compiled* compiled) {
        compiled->~Compiled();
        ::operator delete(const_cast<Compiled*>(compiled));
    }

    Compiled(const Compiled&) = delete;
    Compiled& operator=(const Compiled&) = delete;

    std::string_view path() const { return {reinterpret_cast<const char*>(this + 1), size_}; }
    bool containsWildcard() const { return flags() & kContainsWildcard; }
    bool isContainsRegex() const { return flags() & kContainsRegex; }
    bool isAscii() const { return flags() & kAscii; }
    // Patterns, and only they, are in the table of shared patterns.
    bool isPattern() const { return flags() & (kContainsWildcard | kContainsRegex); }

    const Parts& parts() const {
        const std::uintptr_t current = partsAndFlags_.load(std::memory_order_acquire);
        if (current & ~kFlags) return *reinterpret_cast<const Parts*>(current & ~kFlags);
        auto fresh = std::make_unique<const Parts>(path());
        std::uintptr_t expected = current;
        if (partsAndFlags_.compare_exchange_strong(expected,
                                                   reinterpret_cast<std::uintptr_t>(fresh.get()) | current,
                                                   std::memory_order_acq_rel, std::memory_order_acquire))
            return *fresh.release();
        return *reinterpret_cast<const Parts*>(expected & ~kFlags);  // another thread built them first
    }

    // One per path holding it; the last one to go releases the form.
    mutable std::atomic<uint32_t> holders{1};

  private:
    explicit Compiled(std::string_view text)
        : size_(static_cast<uint32_t>(text.size())),
          partsAndFlags_((text.find('*') != std::string_view::npos ? kContainsWildcard : 0) |
                         (text.starts_with(regexFilenamePattern) ? kContainsRegex : 0) |
                         (isAsciiText(text) ? kAscii : 0)) {
        std::memcpy(reinterpret_cast<char*>(this + 1), text.data(), text.size());
    }
    ~Compiled() {
        delete reinterpret_cast<const Parts*>(partsAndFlags_.load(std::memory_order_relaxed) & ~kFlags);
    }

    std::uintptr_t flags() const { return partsAndFlags_.load(std::memory_order_relaxed) & kFlags; }

    const uint32_t size_;
    mutable std::atomic<std::uintptr_t> partsAndFlags_;
};
static_assert(sizeof(QMSearchPath::Compiled) == 16);

namespace {

// The live compiled patterns by text, so that the many files and rules naming
// one pattern share one matcher. The table only refers to its entries: an
// entry leaves it with the last path holding it, so patterns of past policies
// do not stay for the life of the process.
class PatternTable {
  public:
    using Compiled = QMSearchPath::Compiled;

    // The live form of the text, held once more for the caller.
    const Compiled* intern(std::string_view text) {
        {
            std::shared_lock lock(mutex_);
            if (auto found = entries_.find(text); found != entries_.end() && hold(found->second))
                return found->second;
        }
        std::unique_lock lock(mutex_);
        auto found = entries_.find(text);
        if (found != entries_.end() && hold(found->second)) return found->second;
        // New, or its entry is on its way out (its release sees that it no
        // longer owns the key).
        const Compiled* entry = Compiled::make(text);
        if (found != entries_.end()) {
            found->second = entry;
        } else {
            try {
                entries_.emplace(std::string(text), entry);
            } catch (...) {
                Compiled::destroy(entry);
                throw;
            }
        }
        return entry;
    }

    // Run by the last path holding the form.
    void release(const Compiled* dying) {
        {
            std::unique_lock lock(mutex_);
            if (auto found = entries_.find(dying->path()); found != entries_.end() && found->second == dying)
                entries_.erase(found);
        }
        Compiled::destroy(dying);
    }

  private:
    // One more hold on a live form; none on one whose last path has gone.
    static bool hold(const Compiled* entry) {
        uint32_t holders = entry->holders.load(std::memory_order_relaxed);
        while (holders != 0) {
            if (entry->holders.compare_exchange_weak(holders, holders + 1, std::memory_order_relaxed))
                return true;
        }
        return false;
    }

    std::shared_mutex mutex_;
    // The key is a copy of the text, so that a dying form's memory is never read.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, const Compiled*, TextHash, std::equal_to<>> entries_;
};

// Created at first use and deliberately never destroyed: patterns held by
// objects with static storage may still be released while the process exits.
PatternTable& patterns() {
    static PatternTable* const table = new PatternTable();
    return *table;
}

bool isPatternText(std::string_view text) {
    return text.find('*') != std::string_view::npos || text.starts_with(QMSearchPath::regexFilenamePattern);
}

}  // namespace

QMSearchPath::QMSearchPath(std::string_view path)
    : compiled_(isPatternText(path) ? patterns().intern(path) : Compiled::make(path)) {}

QMSearchPath::QMSearchPath(const QMSearchPath& other) noexcept : compiled_(other.compiled_) {
    compiled_->holders.fetch_add(1, std::memory_order_relaxed);
}

QMSearchPath& QMSearchPath::operator=(const QMSearchPath& other) noexcept {
    QMSearchPath copy(other);
    std::swap(compiled_, copy.compiled_);
    return *this;
}

QMSearchPath::~QMSearchPath() {
    if (compiled_->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (compiled_->isPattern()) {
        patterns().release(compiled_);
    } else {
        Compiled::destroy(compiled_);
    }
}

std::string_view QMSearchPath::path() const {
    return compiled_->path();
}

const std::vector<std::string>& QMSearchPath::pathComponents() const {
    return compiled_->parts().pathComponents;
}

const std::string& QMSearchPath::pathWithEscapedBackslash() const {
    return compiled_->parts().pathWithEscapedBackslash;
}

bool QMSearchPath::containsWildcard() const {
    return compiled_->containsWildcard();
}

bool QMSearchPath::containsAllMatchWildcard() const {
    return compiled_->containsWildcard() && compiled_->path() == "*";
}

const QMWildcardPredicate& QMSearchPath::predicate() const {
    return compiled_->parts().predicate;
}

bool QMSearchPath::isContainsRegex() const {
    return compiled_->isContainsRegex();
}

const std::optional<QMRegularExpression>& QMSearchPath::regex() const {
    return compiled_->parts().regex;
}

bool QMSearchPath::isMatching(std::string_view path) const {
    const Subject subject(path);
    return isMatching(subject);
}

bool QMSearchPath::isMatching(const Subject& subject) const {
    if (subject.path().empty()) return false;
    const Compiled& compiled = *compiled_;
    if (compiled.isContainsRegex()) {
        const auto& regex = compiled.parts().regex;
        if (!regex) return false;
        if (regex->matches(subject.utf16())) return true;
    } else if (compiled.containsWildcard()) {
        if (compiled.parts().predicate.evaluateFolded(subject.folded())) return true;
    }
    return compiled.isAscii() ? subject.foldedEqualsAscii(compiled.path())
                              : subject.foldedEquals(compiled.parts().foldedPath);
}

std::string_view QMSearchPath::Subject::folded() const {
    if (!folded_) folded_ = caseFoldedScratch(path_);
    return *folded_;
}

bool QMSearchPath::Subject::foldedEquals(std::string_view foldedText) const {
    if (folded_) return *folded_ == foldedText;
    // While the path is ASCII its folding is its lower case, byte for byte.
    for (std::size_t i = 0; i < path_.size(); ++i) {
        const char c = path_[i];
        if (static_cast<unsigned char>(c) >= 0x80) return folded() == foldedText;
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
        if (i >= foldedText.size() || lower != foldedText[i]) return false;
    }
    return path_.size() == foldedText.size();
}

bool QMSearchPath::Subject::foldedEqualsAscii(std::string_view asciiText) const {
    if (folded_) return equalsLowered(*folded_, asciiText);
    for (std::size_t i = 0; i < path_.size(); ++i) {
        const char c = path_[i];
        if (static_cast<unsigned char>(c) >= 0x80) return equalsLowered(folded(), asciiText);
        if (i >= asciiText.size() || searchPathAsciiLower(c) != searchPathAsciiLower(asciiText[i]))
            return false;
    }
    return path_.size() == asciiText.size();
}

std::u16string_view QMSearchPath::Subject::utf16() const {
    if (!utf16_) {
        thread_local std::u16string buffer;
        buffer.resize(path_.size());  // UTF-16 never needs more units than UTF-8 has bytes
        int32_t length = 0;
        UErrorCode status = U_ZERO_ERROR;
        u_strFromUTF8WithSub(buffer.data(), static_cast<int32_t>(buffer.size()), &length, path_.data(),
                             static_cast<int32_t>(path_.size()), 0xFFFD, nullptr, &status);
        utf16_ = std::u16string_view(buffer.data(), U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
    }
    return *utf16_;
}

bool isMatching(std::span<const QMSearchPath> patterns, std::string_view path) {
    if (path.empty()) return false;
    const QMSearchPath::Subject subject(path);
    for (const auto& pattern : patterns) {
        if (pattern.isMatching(subject)) return true;
    }
    return false;
}

std::vector<std::string> QMPolicyUtils::parseFilesystemPolicyStringArray(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find("\r\n", start);
        const std::string_view piece = text.substr(start, end == std::string_view::npos ? end : end - start);
        if (!piece.empty()) lines.emplace_back(piece);
        if (end == std::string_view::npos) break;
        start = end + 2;
    }
    return lines;
}

std::vector<std::string> QMPolicyUtils::parseStoragePolicyPaths(std::string_view text) {
    std::vector<std::string> lines = parseFilesystemPolicyStringArray(text);
    for (auto& line : lines) line = replacingFirstTildeWithUsersAsterisk(line);
    return lines;
}

}  // namespace qm
