#pragma once

#include <cstdint>

#include "platform/root/Error.h"

namespace qm {

// Why a keychain item could not be read or written; what() is the case's description.
class KeychainError : public Error {
  public:
    enum class Case { unhandledError, noPassword, unexpectedPasswordData, unexpectedItemData };

    static KeychainError unhandledError(int32_t status);
    static KeychainError noPassword();
    static KeychainError unexpectedPasswordData();
    static KeychainError unexpectedItemData();

    Case errorCase() const { return case_; }
    // The status of an unhandledError, else 0.
    int32_t status() const { return status_; }

  private:
    KeychainError(Case errorCase, int32_t status, const char* description);
    KeychainError(Case errorCase, int32_t status, const std::string& description);

    Case case_;
    int32_t status_;
};

}  // namespace qm
