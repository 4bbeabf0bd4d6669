/*
 * Hands the description to the Error base, which what() then returns.
 */
#include "shared/stores/QMStoreError.h"

namespace qm {

QMStoreError::QMStoreError(const std::string& description) : Error(description) {}

}  // namespace qm
