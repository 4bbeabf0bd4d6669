#pragma once

#include "platform/root/Error.h"

namespace qm {

// The errors of the agent's central object; what() is the case's text.
class ApplicationError : public Error {
  public:
    enum class Case { installKeyError, baselineFetchError };

    explicit ApplicationError(Case kind);

    Case kind() const { return kind_; }
    static const char* text(Case kind);

    friend bool operator==(const ApplicationError& a, const ApplicationError& b) {
        return a.kind_ == b.kind_;
    }

  private:
    Case kind_;
};

}  // namespace qm
