#include "shared/foundation/QMFileTypeUtils.h"

#include <bit>
#include <climits>
#include <cstring>

#include "shared/foundation/QMAliasFile.h"
#include "shared/foundation/QMBinaryReader.h"
#include "shared/foundation/QMBrowserUtils.h"
#include "shared/foundation/QMChromiumExtensionUtils.h"
#include "shared/foundation/QMFileError.h"
#include "shared/foundation/QMFileSystemHelpers.h"
#include "shared/foundation/QMLineReading.h"
#include "shared/foundation/QMPathComponents.h"
#include "shared/foundation/QMStat.h"

namespace qm {
namespace {

// The header of a 64-bit Mach-O file and of a universal binary; only their
// first word, the magic number, is examined.
struct MachHeader64 {
    uint32_t magic;
    uint32_t rest[7];
};
static_assert(sizeof(MachHeader64) == 32);

struct FatHeader {
    uint32_t magic;
    uint32_t architectureCount;
};
static_assert(sizeof(FatHeader) == 8);

bool isThinMagic(uint32_t magic) {
    return magic == 0xFEEDFACE || magic == 0xFEEDFACF || magic == 0xCEFAEDFE || magic == 0xCFFAEDFE;
}

bool isUniversalMagic(uint32_t magic) {
    return magic == 0xCAFEBABE || magic == 0xCAFEBABF || magic == 0xBEBAFECA || magic == 0xBFBAFECA;
}

// Magic numbers are read as little-endian words whatever the machine.
uint32_t littleEndian(uint32_t stored) {
    if constexpr (std::endian::native == std::endian::little) {
        return stored;
    } else {
        return __builtin_bswap32(stored);
    }
}

bool isShellScriptExtension(std::string_view extension) {
    for (const std::string_view shell : {"sh", "bash", "ksh", "csh", "zsh", "fish", "ash", "dash"}) {
        if (extension == shell) return true;
    }
    return false;
}

bool isOtherScriptExtension(std::string_view extension) {
    return extension == "py" || extension == "scpt" || extension == "applescript";
}

// An interpreter line names a path, and no path longer than PATH_MAX can
// exist, so reading further than this could never turn the answer to yes.
// (A line's text is never shorter than its bytes, less its "#!" and at most a
// three-byte line break.)
constexpr size_t shebangReadLimit = PATH_MAX + 2 + 3;

}  // namespace

QMExecutableFileType QMFileTypeUtils::isExecutableFile(const std::string& fileURL, const QMStat& fileStat) {
    const uint16_t mode = fileStat.mode();
    if (!isFile(mode)) return QMExecutableFileType::none;
    const int64_t size = fileStat.size();
    if (size == 0) return QMExecutableFileType::none;

    const std::string_view extension = pathcomponents::pathExtension(fileURL);
    const bool executable = isExecutable(mode);
    if (!executable && !isSharedLibraryExtension(extension) &&
        !QMBrowserUtils::isBrowserExtensionFile(extension)) {
        return QMExecutableFileType::none;
    }

    try {
        if (aliasResolver()->isAliasFile(fileURL)) return QMExecutableFileType::none;
    } catch (const std::exception&) {
        // A question that cannot be answered counts as "not an alias".
    }

    if (isBinaryFile(fileURL, size, executable)) return QMExecutableFileType::binary;
    if (isScriptFile(fileURL, size)) return QMExecutableFileType::script;
    if (QMBrowserUtils::isFirefoxExtensionFile(extension)) return QMExecutableFileType::firefoxExtension;
    if (QMBrowserUtils::isChromiumExtensionFile(extension) &&
        QMChromiumExtensionUtils::isFileInChromiumExtension(fileURL)) {
        return QMExecutableFileType::chromiumExtension;
    }
    return QMExecutableFileType::none;
}

bool QMFileTypeUtils::isBinaryFile(const std::string& url, int64_t fileSize, bool isExecutable) {
    if (isExecutable) return isMachoBinary(url, fileSize);
    const std::string_view extension = pathcomponents::pathExtension(url);
    if (extension.empty() || isSharedLibraryExtension(extension)) return isMachoBinary(url, fileSize);
    return false;
}

bool QMFileTypeUtils::isMachoBinary(const std::string& url, int64_t fileSize) {
    if (fileSize < 9) return false;
    try {
        auto reader = QMBinaryReader::make(url);
        if (!reader) return false;
        if (fileSize > 32) {
            try {
                reader->resetOffset();
                if (const auto header = reader->read<MachHeader64>()) {
                    const uint32_t magic = littleEndian(header->magic);
                    if (isThinMagic(magic)) return true;
                    // The universal header is the first eight of the bytes
                    // already read; no second read is needed.
                    return isUniversalMagic(magic);
                }
            } catch (const QMFileError&) {
                // A failed seek or read of the thin header leaves the
                // decision to the universal header's own read below.
            }
        }
        reader->resetOffset();
        const auto header = reader->read<FatHeader>();
        return header && isUniversalMagic(littleEndian(header->magic));
    } catch (const QMFileError&) {
        return false;
    }
}

bool QMFileTypeUtils::isScriptFile(const std::string& url, int64_t fileSize) {
    const std::string_view extension = pathcomponents::pathExtension(url);
    if (isShellScriptExtension(extension)) return isContentsOfShellScriptFile(url, fileSize);
    return isOtherScriptExtension(extension);
}

bool QMFileTypeUtils::isContentsOfShellScriptFile(const std::string& url, int64_t fileSize) {
    if (fileSize <= 2) return false;
    const auto line = linereading::readFirstLine(url, shebangReadLimit);
    if (!line || !line->starts_with("#!")) return false;
    return pathcomponents::itemExists(line->substr(2));
}

bool QMFileTypeUtils::isSharedLibraryExtension(std::string_view extension) {
    return extension == "dylib" || extension == "so";
}

}  // namespace qm
