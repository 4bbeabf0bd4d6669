#pragma once

#include <string>

#include "platform/root/Error.h"

namespace qm {

// The platform's error for a file operation: the errno value with its system
// text, or a text of its own for failures that have no errno (a property list
// that does not parse). what() is the system text alone.
class QMFileError : public Error {
  public:
    explicit QMFileError(int code);
    QMFileError(int code, const std::string& message);

    // The errno value (0 when the failure has none).
    int code() const { return code_; }

  private:
    int code_;
};

}  // namespace qm
