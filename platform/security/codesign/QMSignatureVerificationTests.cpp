#include "platform/security/codesign/QMSignatureVerification.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/security/codesign/QMByteSource.h"
#include "platform/security/codesign/QMMachOSignature.h"

namespace qm {
namespace {

// A file of any length that costs nothing to hold: zeros, and a count of
// every byte asked of it.
class CountingZeroSource final : public QMByteSource {
  public:
    explicit CountingZeroSource(uint64_t size) : size_(size) {}
    uint64_t size() const override { return size_; }
    uint64_t bytesRead() const { return read_; }

  private:
    bool readInside(uint64_t, std::span<uint8_t> destination) const override {
        std::memset(destination.data(), 0, destination.size());
        read_ += destination.size();
        return true;
    }
    uint64_t size_;
    mutable uint64_t read_ = 0;
};

// A SHA-256 code directory whose layout holds for `codeLimit` bytes in pages
// of 2^pageSizeLog2 bytes; its hashes are zeros, so no page matches.
QMCodeDirectory codeDirectoryOver(uint64_t codeLimit, uint8_t pageSizeLog2) {
    QMCodeDirectory directory;
    directory.version = 0x20400;
    directory.hashType = 2;
    directory.hashSize = 32;
    directory.pageSizeLog2 = pageSizeLog2;
    directory.codeLimit = codeLimit;
    const uint64_t pageSize = uint64_t{1} << pageSizeLog2;
    directory.codeSlotCount = static_cast<uint32_t>((codeLimit + pageSize - 1) / pageSize);
    directory.hashOffset = 88;
    directory.blob.assign(88 + std::size_t{directory.codeSlotCount} * 32, 0);
    return directory;
}

// The signer sets how many pages a check digests and how many bytes it
// reads: a sparse file costs him nothing, the check's time grew with both.
TEST(QMSignatureVerificationTest, SignedCodeBeyondTheBoundsIsNeitherReadNorMatched) {
    constexpr uint64_t kSparseFile = uint64_t{200} << 30;
    const struct {
        const char* name;
        std::vector<QMCodeDirectory> directories;
        uint64_t read;  // bytes of the file read by the check
    } cases[] = {
        {"a megabyte of code in a sparse file", {codeDirectoryOver(1 << 20, 12)}, 1 << 20},
        {"two directories over the code",
         {codeDirectoryOver(1 << 20, 12), codeDirectoryOver(1 << 20, 14)},
         1 << 20},
        {"code beyond the bound", {codeDirectoryOver(kMaximumSignedCodeBytes + 4096, 30)}, 0},
        {"two directories beyond the bound together",
         {codeDirectoryOver(kMaximumSignedCodeBytes / 2 + 4096, 30),
          codeDirectoryOver(kMaximumSignedCodeBytes / 2 + 4096, 30)},
         0},
        {"pages beyond the bound", {codeDirectoryOver((kMaximumSignedCodePages + 1) << 8, 8)}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QMEmbeddedSignature signature;
        signature.codeDirectories = c.directories;
        signature.signatureOffset = c.directories.front().codeLimit;
        signature.sliceSize = kSparseFile;
        const CountingZeroSource file(kSparseFile);
        const QMCodeHashCheck check = checkCodeDirectoryHashes(file, signature, {});
        EXPECT_FALSE(check.hashesMatch);
        EXPECT_EQ(file.bytesRead(), c.read);
    }
}

}  // namespace
}  // namespace qm
