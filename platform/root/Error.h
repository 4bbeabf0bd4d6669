#pragma once

#include <stdexcept>
#include <string>

namespace qm {

// The base of every component's error. Each component has one error class
// deriving from it that carries its case; what() is the case's exact text.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace qm
