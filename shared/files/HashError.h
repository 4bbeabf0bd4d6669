#pragma once

#include <cstdint>
#include <string>

#include "platform/root/Error.h"

namespace qm {

// Why a SHA-256 of a file could not be taken.
class HashError : public Error {
  public:
    enum class Case { openFileFailed, fileTooLarge };

    // The file could not be opened; code is the C error number of the open.
    static HashError openFileFailed(int32_t code, std::string path);
    // The opened file holds more bytes than the caller would hash (code is
    // EFBIG): its digest would cost more time than the caller has.
    static HashError fileTooLarge(uint64_t size, uint64_t limit, std::string path);

    Case errorCase() const noexcept { return case_; }
    int32_t code() const noexcept { return code_; }
    const std::string& path() const noexcept { return path_; }
    // The same text as what().
    std::string description() const { return what(); }

  private:
    HashError(Case errorCase, int32_t code, std::string path, const std::string& text);

    Case case_;
    int32_t code_;
    std::string path_;
};

}  // namespace qm
