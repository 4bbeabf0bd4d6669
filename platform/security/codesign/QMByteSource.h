#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/root/UniqueFd.h"

namespace qm {

// Random access to the bytes of a file or a buffer. Every read is checked
// against the size first, so a parser that trusts offsets from the data
// still never reads outside it.
class QMByteSource {
  public:
    virtual ~QMByteSource() = default;

    virtual uint64_t size() const = 0;

    // Fills `destination` from `offset`; false when any of it lies past the
    // end or the read fails.
    bool read(uint64_t offset, std::span<uint8_t> destination) const;

    // `length` bytes from `offset` as a new buffer, or none.
    std::optional<std::vector<uint8_t>> bytes(uint64_t offset, uint64_t length) const;

    // Whether the data still has the size it had when the source was made; a
    // file that grew or shrank meanwhile was not read as one whole.
    virtual bool keptItsSize() const { return true; }

    // Who owns the file read, who chose its bytes; none for a buffer.
    virtual std::optional<uid_t> owner() const { return std::nullopt; }

  protected:
    virtual bool readInside(uint64_t offset, std::span<uint8_t> destination) const = 0;
};

class QMMemoryByteSource final : public QMByteSource {
  public:
    explicit QMMemoryByteSource(std::span<const uint8_t> data) : data_(data) {}
    uint64_t size() const override { return data_.size(); }

  private:
    bool readInside(uint64_t offset, std::span<uint8_t> destination) const override;
    std::span<const uint8_t> data_;
};

class QMFileByteSource final : public QMByteSource {
  public:
    // None when the path cannot be opened for reading or is not a regular
    // file, or, without `followLinkAtName`, is a symbolic link itself.
    static std::unique_ptr<QMFileByteSource> open(const std::string& path, bool followLinkAtName = true);
    // The file a descriptor the caller opened and keeps names, whatever its
    // path names by now; none when it is not a regular file.
    static std::unique_ptr<QMFileByteSource> ofDescriptor(int descriptor);
    uint64_t size() const override { return size_; }
    bool keptItsSize() const override;
    std::optional<uid_t> owner() const override { return owner_; }

  private:
    static std::unique_ptr<QMFileByteSource> ofOwnDescriptor(UniqueFd descriptor);
    QMFileByteSource(UniqueFd descriptor, uint64_t size, uid_t owner)
        : descriptor_(std::move(descriptor)), size_(size), owner_(owner) {}
    bool readInside(uint64_t offset, std::span<uint8_t> destination) const override;
    UniqueFd descriptor_;
    uint64_t size_;
    uid_t owner_;
};

}  // namespace qm
