#include "shared/foundation/QMSearchPath.h"

#include <unicode/ustring.h>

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

}  // namespace

QMSearchPath::QMSearchPath(std::string path)
    : path_(std::move(path)),
      pathComponents_(componentsOf(path_)),
      pathWithEscapedBackslash_(escapeBackslashString(path_)),
      containsWildcard_(path_.find('*') != std::string::npos),
      containsAllMatchWildcard_(containsWildcard_ && pathWithEscapedBackslash_ == "*"),
      predicate_(pathWithEscapedBackslash_),
      isContainsRegex_(path_.starts_with(regexFilenamePattern)),
      regex_(compileRegex(path_)),
      foldedPath_(caseFolded(path_)) {}

bool QMSearchPath::isMatching(std::string_view path) const {
    const Subject subject(path);
    return isMatching(subject);
}

bool QMSearchPath::isMatching(const Subject& subject) const {
    if (subject.path().empty()) return false;
    if (isContainsRegex_) {
        if (!regex_) return false;
        if (regex_->matches(subject.utf16())) return true;
    } else if (containsWildcard_) {
        if (predicate_.evaluateFolded(subject.folded())) return true;
    }
    return subject.foldedEquals(foldedPath_);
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
