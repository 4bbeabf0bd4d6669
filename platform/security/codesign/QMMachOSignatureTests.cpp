#include "platform/security/codesign/QMMachOSignature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/security/codesign/QMByteSource.h"
#include "platform/security/codesign/testing/QMTestSigning.h"

namespace qm {
namespace {

using test::SignatureIndexEntry;

// A buffer that counts the bytes the reader takes from it.
class CountingByteSource final : public QMByteSource {
  public:
    explicit CountingByteSource(const std::vector<uint8_t>& data) : data_(data) {}
    uint64_t size() const override { return data_.size(); }
    uint64_t bytesRead() const { return bytesRead_; }

  private:
    bool readInside(uint64_t offset, std::span<uint8_t> destination) const override {
        bytesRead_ += destination.size();
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(offset), destination.size(),
                    destination.begin());
        return true;
    }
    const std::vector<uint8_t>& data_;
    mutable uint64_t bytesRead_ = 0;
};

QMSignatureReadStatus statusOf(const std::vector<uint8_t>& signature) {
    const auto file = test::makeMachOAroundSignature(signature);
    return readEmbeddedSignature(QMMemoryByteSource(file)).status;
}

// The bytes of the signature the result holds copies of.
uint64_t bytesHeld(const QMEmbeddedSignature& signature) {
    uint64_t held = signature.cms.size();
    for (const auto& directory : signature.codeDirectories) held += directory.blob.size();
    for (const auto& [type, blob] : signature.slotBlobs) held += blob.size();
    return held;
}

TEST(QMMachOSignature, HandMadeSignatureOfOneCodeDirectoryIsRead) {
    const auto directory = test::makeCodeDirectoryBlob("com.example.hand", macho::kHashTypeSHA256, 200);
    const auto file =
        test::makeMachOAroundSignature(test::makeSuperBlob({directory}, {{macho::kSlotCodeDirectory, 0}}));
    const auto read = readEmbeddedSignature(QMMemoryByteSource(file));
    ASSERT_EQ(read.status, QMSignatureReadStatus::isSigned);
    ASSERT_EQ(read.signature.codeDirectories.size(), 1u);
    EXPECT_EQ(read.signature.codeDirectories[0].identifier, "com.example.hand");
    EXPECT_EQ(read.signature.codeDirectories[0].blob, directory);
}

// What signers write stays readable under the rule of one blob a kind, each
// blob on bytes of its own: bytes no entry names between blobs, blobs in
// another order than their entries, every alternate code directory, and the
// empty signature wrapper of ad-hoc signing.
TEST(QMMachOSignature, LayoutsSignersWriteAreRead) {
    const auto directory = [](uint8_t hashType) {
        return test::makeCodeDirectoryBlob("com.example.layout", hashType, 300);
    };
    const auto requirements = test::makeBlob(0xFADE0C01, 12);
    const auto emptyWrapper = test::makeBlob(macho::kBlobWrapperMagic, 8);
    const std::vector<uint8_t> padding(16, 0);
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> blobs;
        std::vector<SignatureIndexEntry> index;
        std::size_t codeDirectories;
    };
    std::vector<Case> cases = {
        {"padding between blobs",
         {directory(macho::kHashTypeSHA256), padding, requirements, padding, emptyWrapper},
         {{macho::kSlotCodeDirectory, 0}, {macho::kSlotRequirements, 2}, {macho::kSlotSignature, 4}},
         1},
        {"blobs in another order than their entries",
         {emptyWrapper, requirements, directory(macho::kHashTypeSHA1), directory(macho::kHashTypeSHA256)},
         {{macho::kSlotCodeDirectory, 2},
          {macho::kSlotRequirements, 1},
          {macho::kSlotAlternateCodeDirectories, 3},
          {macho::kSlotSignature, 0}},
         2},
        {"every alternate code directory",
         {directory(macho::kHashTypeSHA1)},
         {{macho::kSlotCodeDirectory, 0}},
         1},
    };
    for (uint32_t i = 0; i < macho::kAlternateCodeDirectoryLimit; ++i) {
        cases.back().blobs.push_back(directory(macho::kHashTypeSHA256));
        cases.back().index.push_back({macho::kSlotAlternateCodeDirectories + i, i + 1});
        ++cases.back().codeDirectories;
    }
    for (const auto& [name, blobs, index, codeDirectories] : cases) {
        const auto file = test::makeMachOAroundSignature(test::makeSuperBlob(blobs, index));
        const auto read = readEmbeddedSignature(QMMemoryByteSource(file));
        ASSERT_EQ(read.status, QMSignatureReadStatus::isSigned) << name;
        EXPECT_EQ(read.signature.codeDirectories.size(), codeDirectories) << name;
    }
}

// Each index entry used to copy (and a code directory's to hash) the blob it
// names, however many others named it too: a signature of a few hundred
// kilobytes made the reader hold gigabytes.
TEST(QMMachOSignature, IndexEntriesThatShareABlobAreRefusedInsteadOfCopyingItOncePerEntry) {
    const auto directory = test::makeCodeDirectoryBlob("com.example.shared", macho::kHashTypeSHA256, 4096);
    const auto requirements = test::makeBlob(0xFADE0C01, 4096);
    const auto entitlements = test::makeBlob(0xFADE7171, 4096);

    std::vector<SignatureIndexEntry> everyEntryOnOneBlob{{macho::kSlotCodeDirectory, 0}};
    for (uint32_t type = 2; everyEntryOnOneBlob.size() < macho::kMaximumSignatureBlobs; ++type)
        everyEntryOnOneBlob.push_back({type, 1});

    struct Case {
        const char* name;
        std::vector<uint8_t> signature;
    };
    // Requirements whose second half reads as a blob of its own, which the
    // entitlements entry names.
    auto nesting = requirements;
    const auto bigEndian = [](std::vector<uint8_t>& bytes, std::size_t at, uint32_t value) {
        for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    };
    bigEndian(nesting, 2048, 0xFADE7171);
    bigEndian(nesting, 2052, 2048);
    auto overlapping = test::makeSuperBlob(
        {directory, nesting},
        {{macho::kSlotCodeDirectory, 0}, {macho::kSlotRequirements, 1}, {macho::kSlotEntitlements, 1}});
    bigEndian(overlapping, 12 + 2 * 8 + 4, 12 + 3 * 8 + 4096 + 2048);
    const std::vector<Case> cases = {
        {"every entry naming one blob", test::makeSuperBlob({directory, requirements}, everyEntryOnOneBlob)},
        {"two kinds naming one blob",
         test::makeSuperBlob(
             {directory, requirements},
             {{macho::kSlotCodeDirectory, 0}, {macho::kSlotRequirements, 1}, {macho::kSlotEntitlements, 1}})},
        {"code directory and alternate on one blob",
         test::makeSuperBlob({directory},
                             {{macho::kSlotCodeDirectory, 0}, {macho::kSlotAlternateCodeDirectories, 0}})},
        {"one kind twice, on blobs of their own",
         test::makeSuperBlob(
             {directory, requirements, entitlements},
             {{macho::kSlotCodeDirectory, 0}, {macho::kSlotRequirements, 1}, {macho::kSlotRequirements, 2}})},
        {"a blob starting inside another", overlapping},
    };
    for (const auto& [name, signature] : cases) {
        EXPECT_EQ(statusOf(signature), QMSignatureReadStatus::malformed) << name;
    }
}

// The largest signature the reader takes, with as many blobs as it takes,
// each a code directory to hash or a blob to keep: the file is read once and
// every byte of the signature is copied at most once.
TEST(QMMachOSignature, LargestSignatureIsReadOnceAndEachOfItsBlobsCopiedOnce) {
    const std::size_t blobSize = (macho::kMaximumSignatureSize - 12 - 8 * macho::kMaximumSignatureBlobs) /
                                 macho::kMaximumSignatureBlobs;
    std::vector<std::vector<uint8_t>> blobs;
    std::vector<SignatureIndexEntry> index;
    for (uint32_t i = 0; i < macho::kAlternateCodeDirectoryLimit + 1; ++i) {
        blobs.push_back(test::makeCodeDirectoryBlob("com.example.largest", macho::kHashTypeSHA384, blobSize));
        index.push_back({i == 0 ? macho::kSlotCodeDirectory : macho::kSlotAlternateCodeDirectories + i - 1,
                         blobs.size() - 1});
    }
    blobs.push_back(test::makeBlob(macho::kBlobWrapperMagic, blobSize));
    index.push_back({macho::kSlotSignature, blobs.size() - 1});
    for (uint32_t type = 2; index.size() < macho::kMaximumSignatureBlobs; ++type) {
        blobs.push_back(test::makeBlob(0xFADE0C01, blobSize));
        index.push_back({type, blobs.size() - 1});
    }
    auto signature = test::makeSuperBlob(blobs, index);
    blobs.clear();
    // Fill to the cap with bytes no blob covers.
    ASSERT_LE(signature.size(), macho::kMaximumSignatureSize);
    signature.resize(macho::kMaximumSignatureSize, 0);
    auto file = test::makeMachOAroundSignature(signature);

    const CountingByteSource source(file);
    const auto read = readEmbeddedSignature(source);
    ASSERT_EQ(read.status, QMSignatureReadStatus::isSigned);
    EXPECT_EQ(read.signature.codeDirectories.size(), macho::kAlternateCodeDirectoryLimit + 1);
    EXPECT_EQ(read.signature.slotBlobs.size(), macho::kMaximumSignatureBlobs - 7);
    EXPECT_LE(source.bytesRead(), file.size());
    EXPECT_LE(bytesHeld(read.signature), signature.size());

    // One byte more is refused before anything of it is read.
    signature.push_back(0);
    file = test::makeMachOAroundSignature(signature);
    const CountingByteSource tooLarge(file);
    EXPECT_EQ(readEmbeddedSignature(tooLarge).status, QMSignatureReadStatus::malformed);
    EXPECT_LT(tooLarge.bytesRead(), 4096u);

    // So is one more index entry.
    auto crowded =
        test::makeSuperBlob({test::makeCodeDirectoryBlob("com.example.crowded", macho::kHashTypeSHA256, 100)},
                            {{macho::kSlotCodeDirectory, 0}});
    std::vector<SignatureIndexEntry> many{{macho::kSlotCodeDirectory, 0}};
    std::vector<std::vector<uint8_t>> small{
        test::makeCodeDirectoryBlob("com.example.crowded", macho::kHashTypeSHA256, 100)};
    for (uint32_t type = 2; many.size() <= macho::kMaximumSignatureBlobs; ++type) {
        small.push_back(test::makeBlob(0xFADE0C01, 16));
        many.push_back({type, small.size() - 1});
    }
    EXPECT_EQ(statusOf(crowded), QMSignatureReadStatus::isSigned);
    EXPECT_EQ(statusOf(test::makeSuperBlob(small, many)), QMSignatureReadStatus::malformed);
}

}  // namespace
}  // namespace qm
