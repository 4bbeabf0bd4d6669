/*
 * Gives each start-up failure case its fixed text; message is static, so the constructor can call
 * it before kind_ is set.
 */
#include "baseline-scanner/ApplicationError.h"

namespace qm::scanner {

ApplicationError::ApplicationError(Case kind) : Error(message(kind)), kind_(kind) {}

std::string ApplicationError::message(Case kind) {
    switch (kind) {
        case Case::initializationError:
            return "Internal error. Unable to initialize Baseline Scan.";
        case Case::apiJsonMalformed:
            return "API Servers Json is malformed";
    }
    return {};
}

}  // namespace qm::scanner
