/*
 * Builds the errors thrown when a file cannot be hashed: each factory composes the message and
 * passes it to the base class, keeping case, code and path for callers.
 */
#include "shared/files/HashError.h"

#include <cerrno>

namespace qm {

HashError::HashError(Case errorCase, int32_t code, std::string path, const std::string& text)
    : Error(text), case_(errorCase), code_(code), path_(std::move(path)) {}

HashError HashError::openFileFailed(int32_t code, std::string path) {
    // Composed first, because the path is moved away in the return.
    std::string text = "Cannot open file '" + path + "' to read hash with code " + std::to_string(code);
    return HashError(Case::openFileFailed, code, std::move(path), text);
}

HashError HashError::fileTooLarge(uint64_t size, uint64_t limit, std::string path) {
    std::string text = "File '" + path + "' of " + std::to_string(size) + " bytes is beyond the " +
                       std::to_string(limit) + " bytes hashed for a decision";
    return HashError(Case::fileTooLarge, EFBIG, std::move(path), text);
}

}  // namespace qm
