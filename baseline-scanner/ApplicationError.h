#pragma once

#include <string>

#include "platform/root/Error.h"

namespace qm::scanner {

// Why the scanner could not start; what() is the message the start's error
// line carries.
class ApplicationError : public Error {
  public:
    enum class Case { initializationError, apiJsonMalformed };
    explicit ApplicationError(Case kind);
    Case kind() const { return kind_; }

    static std::string message(Case kind);

  private:
    Case kind_;
};

}  // namespace qm::scanner
