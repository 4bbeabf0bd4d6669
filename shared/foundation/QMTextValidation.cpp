#include "shared/foundation/QMTextValidation.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>

namespace qm {
namespace {

const icu::RegexPattern* emailExpression() {
    static const std::unique_ptr<icu::RegexPattern> pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
            icu::UnicodeString::fromUTF8("[A-Z0-9a-z._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,64}"), 0, status));
        return U_SUCCESS(status) ? std::move(compiled) : nullptr;
    }();
    return pattern.get();
}

}  // namespace

bool QMTextValidation::validateEmail(std::string_view candidate) {
    const icu::RegexPattern* pattern = emailExpression();
    if (pattern == nullptr) return false;
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(
        icu::StringPiece(candidate.data(), static_cast<int32_t>(candidate.size())));
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
    if (U_FAILURE(status)) return false;
    const bool whole = matcher->matches(status);
    return U_SUCCESS(status) && whole;
}

}  // namespace qm
