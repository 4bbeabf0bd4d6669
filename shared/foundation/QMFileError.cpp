/*
 * Builds the error from an errno value, with strerror's text or the caller's message.
 */
#include "shared/foundation/QMFileError.h"

#include <cstring>

namespace qm {

QMFileError::QMFileError(int code) : Error(std::strerror(code)), code_(code) {}

QMFileError::QMFileError(int code, const std::string& message) : Error(message), code_(code) {}

}  // namespace qm
