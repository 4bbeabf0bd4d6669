#include "shared/foundation/QMTextValidation.h"

#include <optional>

#include "shared/foundation/QMRegularExpression.h"

namespace qm {
namespace {

// Anchored with \A and \z because "$" would also accept a final line break.
const std::optional<QMRegularExpression>& emailExpression() {
    static const std::optional<QMRegularExpression> expression =
        QMRegularExpression::compile("\\A(?:[A-Z0-9a-z._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,64})\\z");
    return expression;
}

}  // namespace

bool QMTextValidation::validateEmail(std::string_view candidate) {
    const auto& expression = emailExpression();
    return expression && expression->matches(candidate);
}

}  // namespace qm
