/*
 * Builds the request layer's errors, each with a case, a full description and a text to show. The
 * constructors keep the last two equal; badStatus alone lets them differ, when the quoted answer
 * is blank.
 */
#include "shared/server/QMRequestError.h"

#include <string>
#include <utility>

namespace qm {

const char* QMRequestError::fixedText(Case errorCase) {
    switch (errorCase) {
        case Case::customError:
            return "";
        case Case::badUrl:
            return "Bad URL provided";
        case Case::badRequestResponse:
            return "Server is unreachable";
        case Case::badResponseData:
            return "Server returned unknown reponse";
        case Case::badSerialization:
            return "Could not deserialize response";
        case Case::requestCanceled:
            return "Request canceled";
    }
    return "";
}

QMRequestError::QMRequestError(Case errorCase) : QMRequestError(errorCase, fixedText(errorCase)) {}

// Error takes a copy because bases are initialised before members: text must still be whole then,
// and only shown_ may move it away.
QMRequestError::QMRequestError(Case errorCase, std::string text)
    : Error(text), case_(errorCase), shown_(std::move(text)) {}

QMRequestError QMRequestError::custom(std::string text) {
    return QMRequestError(Case::customError, std::move(text));
}

QMRequestError QMRequestError::badStatus(const std::string& host, int status,
                                         const std::string& quotedAnswer) {
    const std::string said =
        "'" + host + "' Bad status code received from server " + std::to_string(status) + ".";
    // The quote goes in as given, so shortening and UTF-8 repair must be done by the caller.
    QMRequestError error(Case::customError, said + " With data: " + quotedAnswer);
    // An answer of blanks reads as none.
    if (quotedAnswer.find_first_not_of(" \t\r\n") == std::string::npos) error.shown_ = said;
    return error;
}

}  // namespace qm
