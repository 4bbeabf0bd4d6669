/*
 * Builds the keychain errors through named factories, each pairing a case with a fixed description
 * and a status of 0, except unhandledError, which carries the caller's status.
 */
#include "shared/elevation/KeychainError.h"

#include <string>

namespace qm {

KeychainError::KeychainError(Case errorCase, int32_t status, const char* description)
    : Error(description), case_(errorCase), status_(status) {}

KeychainError::KeychainError(Case errorCase, int32_t status, const std::string& description)
    : Error(description), case_(errorCase), status_(status) {}

// The status is kept as a number for callers and also written into the message, which is why this
// factory needs the std::string constructor.
KeychainError KeychainError::unhandledError(int32_t status) {
    return KeychainError(Case::unhandledError, status,
                         "Unhandeled error with status " + std::to_string(status));
}

KeychainError KeychainError::noPassword() {
    return KeychainError(Case::noPassword, 0, "No data found in password field");
}

KeychainError KeychainError::unexpectedPasswordData() {
    return KeychainError(Case::unexpectedPasswordData, 0, "Unexpected data from password field");
}

KeychainError KeychainError::unexpectedItemData() {
    return KeychainError(Case::unexpectedItemData, 0, "Unexpected item data retrieved from Keychain");
}

}  // namespace qm
