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
    // customError for an answer whose status is not a success: "'" + host +
    // "' Bad status code received from server " + status + ". With data: " +
    // the answer as quoted.
    static QMRequestError badStatus(const std::string& host, int status, const std::string& quotedAnswer);

    Case errorCase() const { return case_; }

    // What an alert shows of the error: its description, less the "With
    // data: " of an empty answer, which would end the alert on a label with
    // nothing after it. The description itself (what(), the logs' text)
    // keeps it.
    const std::string& shownText() const { return shown_; }

    // The fixed description of a case; customError has none of its own and gives "".
    static const char* fixedText(Case errorCase);

  private:
    QMRequestError(Case errorCase, std::string text);
    Case case_;
    std::string shown_;
};

}  // namespace qm
