#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct evp_md_st;

namespace qm {

class QMByteSource;

// Mach-O and code-signature constants that the reader and the tests share.
namespace macho {
constexpr uint32_t kMagic32 = 0xFEEDFACE;
constexpr uint32_t kMagic64 = 0xFEEDFACF;
constexpr uint32_t kFatMagic = 0xCAFEBABE;
constexpr uint32_t kFatMagic64 = 0xCAFEBABF;
constexpr uint32_t kLoadCommandCodeSignature = 0x1D;
constexpr uint32_t kLoadCommandSegment = 0x1;
constexpr uint32_t kLoadCommandSegment64 = 0x19;
constexpr uint32_t kCPUTypeX86_64 = 0x01000007;
constexpr uint32_t kCPUTypeARM64 = 0x0100000C;

constexpr uint32_t kEmbeddedSignatureMagic = 0xFADE0CC0;
constexpr uint32_t kCodeDirectoryMagic = 0xFADE0C02;
constexpr uint32_t kBlobWrapperMagic = 0xFADE0B01;
constexpr uint32_t kSlotCodeDirectory = 0;
// Special slots: a code directory's hashes of what is bound to it besides the
// pages, stored just before its page hashes (slot n at -n).
constexpr uint32_t kSlotInfoPlist = 1;
constexpr uint32_t kSlotRequirements = 2;
constexpr uint32_t kSlotResourceDirectory = 3;
constexpr uint32_t kSlotEntitlements = 5;
constexpr uint32_t kSlotDEREntitlements = 7;
constexpr uint32_t kSlotAlternateCodeDirectories = 0x1000;
constexpr uint32_t kAlternateCodeDirectoryLimit = 5;
constexpr uint32_t kSlotSignature = 0x10000;

// Code directory hash types.
constexpr uint8_t kHashTypeSHA1 = 1;
constexpr uint8_t kHashTypeSHA256 = 2;
constexpr uint8_t kHashTypeSHA256Truncated = 3;
constexpr uint8_t kHashTypeSHA384 = 4;

constexpr uint32_t kCodeDirectoryFlagAdhoc = 0x2;

// What an embedded signature may hold. Its code directories carry a hash of
// every page of the slice (4 KiB pages, a slice under 4 GiB): a SHA-1 and a
// SHA-256 directory, the pair signers write, need 52 MiB for the largest
// slice, and the certificates, requirements and entitlements add little.
// A signer writes each blob once, one after another, under an index of one
// entry per kind: the code directory and its four alternates, the CMS
// signature, and a few special slots (requirements, entitlements, launch
// constraints).
constexpr uint64_t kMaximumSignatureSize = 64ull << 20;
constexpr uint32_t kMaximumSignatureBlobs = 32;
constexpr std::size_t kCDHashLength = 20;

// The CPU type of the machine this runs on; a universal file is read in
// this slice when it has one.
uint32_t hostCPUType();

// The digest a code directory hash type names and the length of its hashes
// (the truncated SHA-256 keeps 20 bytes); none for a type not known.
struct HashAlgorithm {
    const evp_md_st* digest;
    std::size_t length;
};
std::optional<HashAlgorithm> hashAlgorithm(uint8_t hashType);
}  // namespace macho

// One code directory of an embedded signature.
struct QMCodeDirectory {
    uint32_t version = 0;
    uint32_t flags = 0;
    uint8_t hashType = 0;
    std::string identifier;
    std::optional<std::string> teamIdentifier;
    // The digest of the whole code directory blob under its own hash type,
    // truncated to 20 bytes.
    std::vector<uint8_t> cdHash;

    // What verification needs: the blob as signed and where its hashes lie.
    std::vector<uint8_t> blob;
    uint32_t hashOffset = 0;
    uint32_t specialSlotCount = 0;
    uint32_t codeSlotCount = 0;
    // The signed length of the slice; the 64-bit field when it is set.
    uint64_t codeLimit = 0;
    uint8_t hashSize = 0;
    // Zero: the code is one page.
    uint8_t pageSizeLog2 = 0;
    uint32_t scatterOffset = 0;
};

// What the embedded signature of one Mach-O image holds.
struct QMEmbeddedSignature {
    // The primary code directory first, then the alternates in slot order.
    std::vector<QMCodeDirectory> codeDirectories;
    // The DER bytes of the CMS signature; empty for an ad-hoc signature.
    std::vector<uint8_t> cms;
    // The other blobs whose types are special slots (requirements,
    // entitlements, …), as written, in the order of the index.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> slotBlobs;
    // Where a program outside a bundle carries its Info.plist: the offset in
    // the slice and the size of its __TEXT,__info_plist section.
    std::optional<std::pair<uint64_t, uint64_t>> embeddedInfoPlist;
    // The slice read, in the file, and the signature's offset inside it.
    uint64_t sliceOffset = 0;
    uint64_t sliceSize = 0;
    uint64_t signatureOffset = 0;
};

enum class QMSignatureReadStatus { isSigned, isUnsigned, notMachO, malformed };

struct QMSignatureReadResult {
    QMSignatureReadStatus status = QMSignatureReadStatus::malformed;
    QMEmbeddedSignature signature;  // filled only when isSigned
};

// Reads the embedded code signature of a thin Mach-O file, or of one slice of
// a universal file (`preferredCPUType`, else the first). Every offset and size
// taken from the file is checked against the file and the enclosing structure
// before use, so any input ends in one of the four statuses.
QMSignatureReadResult readEmbeddedSignature(const QMByteSource& file,
                                            uint32_t preferredCPUType = macho::hostCPUType());

}  // namespace qm
