#pragma once

#include <string>

#include "platform/root/Error.h"

namespace qm {

// The request layer's own failures. Transport failures and JSON decoding
// failures are not among them: they reach callers as their own errors.
class QMRequestError : public Error {
  public:
    enum class Case {
        customError,
        badUrl,
        badRequestResponse,
        badResponseData,
        badSerialization,
        requestCanceled
    };

    // A case with its fixed text (customError takes its text from the other constructor).
    explicit QMRequestError(Case errorCase);
    // customError with the given text.
    static QMRequestError custom(std::string text);

    Case errorCase() const { return case_; }

    // The fixed description of a case; customError has none of its own and gives "".
    static const char* fixedText(Case errorCase);

  private:
    QMRequestError(Case errorCase, std::string text);
    Case case_;
};

}  // namespace qm
