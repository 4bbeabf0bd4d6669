#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/root/UniqueFd.h"

namespace qm {

// Reads fixed-size values from the start of a file. The read handle stays open
// for the reader's life.
class QMBinaryReader {
  public:
    // None when the file cannot be opened for reading.
    static std::optional<QMBinaryReader> make(const std::string& url);

    // Moves the read position to byte 0. Throws QMFileError when the seek fails.
    void resetOffset();

    // The next sizeof(T) bytes as one value in the machine's byte order, or
    // none when fewer remain. Throws QMFileError when the read fails.
    template <typename T>
    requires std::is_trivially_copyable_v<T> std::optional<T> read() {
        T value;
        if (!readBytes(&value, sizeof(T))) return std::nullopt;
        return value;
    }

  private:
    explicit QMBinaryReader(UniqueFd handle) : handle_(std::move(handle)) {}
    bool readBytes(void* destination, size_t count);

    UniqueFd handle_;
};

}  // namespace qm
