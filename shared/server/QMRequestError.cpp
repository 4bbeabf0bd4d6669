#include "shared/server/QMRequestError.h"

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

QMRequestError::QMRequestError(Case errorCase, std::string text) : Error(std::move(text)), case_(errorCase) {}

QMRequestError QMRequestError::custom(std::string text) {
    return QMRequestError(Case::customError, std::move(text));
}

}  // namespace qm
