#include "shared/files/HashError.h"

namespace qm {

HashError::HashError(Case errorCase, int32_t code, std::string path, const std::string& text)
    : Error(text), case_(errorCase), code_(code), path_(std::move(path)) {}

HashError HashError::openFileFailed(int32_t code, std::string path) {
    std::string text = "Cannot open file '" + path + "' to read hash with code " + std::to_string(code);
    return HashError(Case::openFileFailed, code, std::move(path), text);
}

}  // namespace qm
