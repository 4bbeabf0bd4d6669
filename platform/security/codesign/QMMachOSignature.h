#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {

class QMByteSource;

// Mach-O and code-signature constants that the reader and the tests share.
namespace macho {
constexpr uint32_t kMagic32 = 0xFEEDFACE;
constexpr uint32_t kMagic64 = 0xFEEDFACF;
constexpr uint32_t kFatMagic = 0xCAFEBABE;
constexpr uint32_t kFatMagic64 = 0xCAFEBABF;
constexpr uint32_t kLoadCommandCodeSignature = 0x1D;
constexpr uint32_t kCPUTypeX86_64 = 0x01000007;
constexpr uint32_t kCPUTypeARM64 = 0x0100000C;

constexpr uint32_t kEmbeddedSignatureMagic = 0xFADE0CC0;
constexpr uint32_t kCodeDirectoryMagic = 0xFADE0C02;
constexpr uint32_t kBlobWrapperMagic = 0xFADE0B01;
constexpr uint32_t kSlotCodeDirectory = 0;
constexpr uint32_t kSlotAlternateCodeDirectories = 0x1000;
constexpr uint32_t kAlternateCodeDirectoryLimit = 5;
constexpr uint32_t kSlotSignature = 0x10000;

// Code directory hash types.
constexpr uint8_t kHashTypeSHA1 = 1;
constexpr uint8_t kHashTypeSHA256 = 2;
constexpr uint8_t kHashTypeSHA256Truncated = 3;
constexpr uint8_t kHashTypeSHA384 = 4;

constexpr uint32_t kCodeDirectoryFlagAdhoc = 0x2;
constexpr std::size_t kCDHashLength = 20;

// The CPU type of the machine this runs on; a universal file is read in
// this slice when it has one.
uint32_t hostCPUType();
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
};

// What the embedded signature of one Mach-O image holds.
struct QMEmbeddedSignature {
    // The primary code directory first, then the alternates in slot order.
    std::vector<QMCodeDirectory> codeDirectories;
    // The DER bytes of the CMS signature; empty for an ad-hoc signature.
    std::vector<uint8_t> cms;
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
