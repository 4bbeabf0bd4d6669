/*
 * Gives each error case a fixed text that the constructor passes to the base class, and keeps the
 * case itself for comparison.
 */
#include "agent/wiring/ApplicationError.h"

namespace qm {

ApplicationError::ApplicationError(Case kind) : Error(text(kind)), kind_(kind) {}

const char* ApplicationError::text(Case kind) {
    switch (kind) {
        case Case::installKeyError:
            return "Install key is invalid";
        case Case::baselineFetchError:
            return "Baseline Storage internal error";
    }
    return "";
}

}  // namespace qm
