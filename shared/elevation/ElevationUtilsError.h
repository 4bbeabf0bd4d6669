#pragma once

#include <string>

#include "platform/root/Error.h"

namespace qm {

// Why the built-in elevation configuration could not be made; what() is the
// message the case carries.
class ElevationUtilsError : public Error {
  public:
    enum class Case { generationError };

    static ElevationUtilsError generationError(std::string message) {
        return ElevationUtilsError(std::move(message));
    }

    Case errorCase() const { return Case::generationError; }
    std::string errorDescription() const { return what(); }

  private:
    explicit ElevationUtilsError(std::string message) : Error(std::move(message)) {}
};

}  // namespace qm
