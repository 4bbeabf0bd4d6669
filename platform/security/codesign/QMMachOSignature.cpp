/*
 * Finds the code signature embedded in a Mach-O file and decodes it into code directories, CMS
 * bytes and other blobs. readEmbeddedSignature picks a slice, walks its load commands for the
 * signature's range, and hands those bytes to parseSuperBlob, which checks the blobs' layout
 * before copying any. Bytes come from the file through QMByteSource and are then parsed through
 * View, whose results are dereferenced directly only where an earlier size check covers the field.
 * Page hashes and the CMS signature are not verified here, and no state is kept between calls.
 */
#include "platform/security/codesign/QMMachOSignature.h"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <utility>

#include <openssl/evp.h>

#include "platform/security/codesign/QMByteSource.h"

namespace qm {

namespace macho {
// Settled when the code is compiled: a build for any target other than arm64 asks for the x86_64
// slice.
uint32_t hostCPUType() {
#if defined(__aarch64__) || defined(__arm64__)
    return kCPUTypeARM64;
#else
    return kCPUTypeX86_64;
#endif
}

// The length is how many bytes of the digest are stored as a hash, which differs from the digest's
// own size for truncated SHA-256: 32 bytes computed, 20 kept.
std::optional<HashAlgorithm> hashAlgorithm(uint8_t hashType) {
    switch (hashType) {
        case kHashTypeSHA1:
            return HashAlgorithm{EVP_sha1(), 20};
        case kHashTypeSHA256:
            return HashAlgorithm{EVP_sha256(), 32};
        case kHashTypeSHA256Truncated:
            return HashAlgorithm{EVP_sha256(), 20};
        case kHashTypeSHA384:
            return HashAlgorithm{EVP_sha384(), 48};
        default:
            return std::nullopt;
    }
}
}  // namespace macho

namespace {

using namespace macho;

// Real load-command areas are tens of kilobytes; a declared size beyond this
// (or a signature beyond kMaximumSignatureSize) is a damaged or hostile file,
// and refusing it keeps memory bounded whatever the file says.
constexpr uint64_t kMaximumLoadCommandsSize = 16ull << 20;
// Bounds the table read in chooseSlice: 64 entries of at most 32 bytes are 2,048 bytes.
constexpr uint32_t kMaximumFatArchitectures = 64;

// Needs four readable bytes at p, at any alignment. Each byte is widened before its shift, because
// a byte of 0x80 or more shifted by 24 as a signed int would overflow.
uint32_t bigEndian32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint64_t bigEndian64(const uint8_t* p) {
    return (uint64_t{bigEndian32(p)} << 32) | bigEndian32(p + 4);
}

// A bounds-checked view of bytes already read into memory.
class View {
  public:
    // Keeps a span and not a copy, so the bytes must outlive the view. Signature blobs are
    // big-endian whatever the slice's byte order; the Mach-O header and load commands follow the
    // slice and pass their own.
    explicit View(std::span<const uint8_t> bytes, bool bigEndian = true)
        : bytes_(bytes), bigEndian_(bigEndian) {}

    std::size_t size() const { return bytes_.size(); }
    // Compares with the room left instead of adding, so huge values cannot wrap. In 100 bytes,
    // offset 96 has room for length 4 but not 5, and offset 101 fails before the subtraction.
    bool has(uint64_t offset, uint64_t length) const {
        return offset <= bytes_.size() && length <= bytes_.size() - offset;
    }
    std::optional<uint32_t> u32(uint64_t offset) const {
        if (!has(offset, 4)) return std::nullopt;
        const uint8_t* p = bytes_.data() + offset;
        if (bigEndian_) return bigEndian32(p);
        return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
    }
    // Reads two words in address order; the byte order decides which is the high half.
    // Little-endian 01 followed by seven zero bytes gives first 1, second 0 and the value 1.
    std::optional<uint64_t> u64(uint64_t offset) const {
        const auto first = u32(offset);
        const auto second = u32(offset + 4);
        if (!first || !second) return std::nullopt;
        return bigEndian_ ? (uint64_t{*first} << 32) | *second : (uint64_t{*second} << 32) | *first;
    }
    // Whether the 16-byte name field at offset holds `name`, padded with NULs.
    bool hasName(uint64_t offset, std::string_view name) const {
        // Checking the padding to the end keeps "__TEXT" from matching a field that holds
        // "__TEXT_EXEC". A name of all 16 bytes needs no NUL.
        if (!has(offset, 16) || name.size() > 16) return false;
        const auto field = bytes_.subspan(offset, 16);
        return std::equal(name.begin(), name.end(), field.begin()) &&
               std::all_of(field.begin() + static_cast<std::ptrdiff_t>(name.size()), field.end(),
                           [](uint8_t b) { return b == 0; });
    }
    std::optional<uint8_t> u8(uint64_t offset) const {
        if (!has(offset, 1)) return std::nullopt;
        return bytes_[offset];
    }
    // Does no check of its own: the range must already be known to fit, since subspan past the end
    // is undefined.
    std::span<const uint8_t> sub(uint64_t offset, uint64_t length) const {
        return bytes_.subspan(offset, length);
    }
    // A NUL-terminated text starting at offset and ending before `limit`.
    std::optional<std::string> cString(uint64_t offset) const {
        // A text with no NUL before the end of the view gives nothing, while a NUL right at offset
        // gives an empty string; parseCodeDirectory refuses both for the identifier.
        if (offset >= bytes_.size()) return std::nullopt;
        const auto begin = bytes_.begin() + static_cast<std::ptrdiff_t>(offset);
        const auto end = std::find(begin, bytes_.end(), uint8_t{0});
        if (end == bytes_.end()) return std::nullopt;
        return std::string(begin, end);
    }

  private:
    std::span<const uint8_t> bytes_;
    bool bigEndian_;
};

// The (offset, size) of the __TEXT,__info_plist section when the segment
// command at `position` holds it. A damaged segment holds none: the reader
// does not judge what it does not need.
std::optional<std::pair<uint64_t, uint64_t>> infoPlistSection(const View& commands, uint64_t position,
                                                              uint32_t commandSize, bool wide) {
    const uint64_t sectionsStart = wide ? 72 : 56;
    const uint64_t sectionSize = wide ? 80 : 68;
    // The size test guarantees that the section count read next lies inside the command, which the
    // caller has already bounded.
    if (commandSize < sectionsStart || !commands.hasName(position + 8, "__TEXT")) return std::nullopt;
    const uint32_t count = *commands.u32(position + (wide ? 64 : 48));
    // Dividing the room left bounds the section reads below. A 64-bit command of 232 bytes has
    // room for (232 - 72) / 80 = 2 sections, so a count of 3 yields none.
    if (count > (commandSize - sectionsStart) / sectionSize) return std::nullopt;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t section = position + sectionsStart + i * sectionSize;
        if (!commands.hasName(section, "__info_plist") || !commands.hasName(section + 16, "__TEXT")) continue;
        // The address at 32 takes eight bytes in the wide layout and four in the other, which puts
        // the size at 40 or 36 and the file offset at 48 or 40.
        const std::optional<uint64_t> size =
            wide ? commands.u64(section + 40) : std::optional<uint64_t>(commands.u32(section + 36));
        const auto offset = commands.u32(section + (wide ? 48 : 40));
        if (!size || !offset) return std::nullopt;
        // Passed on as stored: the range is not compared with the slice's size here, so whoever
        // reads the section has to bound it.
        return std::pair<uint64_t, uint64_t>{*offset, *size};
    }
    return std::nullopt;
}

struct Slice {
    uint64_t offset = 0;
    uint64_t size = 0;
};

// The universal header and its table are big-endian whatever the slices use, so no byte order is
// passed.
std::optional<uint32_t> readBigEndian32(const QMByteSource& file, uint64_t offset) {
    std::array<uint8_t, 4> bytes{};
    if (!file.read(offset, bytes)) return std::nullopt;
    return bigEndian32(bytes.data());
}

enum class SliceChoice { found, notMachO, malformed };

// The slice to read: the whole file when thin, else the preferred
// architecture's slice or the first.
SliceChoice chooseSlice(const QMByteSource& file, uint32_t preferredCPUType, Slice& slice) {
    const auto magic = readBigEndian32(file, 0);
    if (!magic) return SliceChoice::notMachO;
    // Any other magic counts as thin, so "found" does not yet promise a Mach-O image;
    // readEmbeddedSignature judges the magic itself.
    if (*magic != kFatMagic && *magic != kFatMagic64) {
        slice = {0, file.size()};
        return SliceChoice::found;
    }
    const bool wide = *magic == kFatMagic64;
    const auto count = readBigEndian32(file, 4);
    // Refusing a count of zero ensures that the loop sets first, which is dereferenced below even
    // when preferred is set.
    if (!count || *count == 0 || *count > kMaximumFatArchitectures) return SliceChoice::malformed;
    const uint64_t entrySize = wide ? 32 : 20;
    const auto table = file.bytes(8, entrySize * *count);
    if (!table) return SliceChoice::malformed;

    std::optional<Slice> first;
    std::optional<Slice> preferred;
    for (uint32_t i = 0; i < *count; ++i) {
        const uint8_t* entry = table->data() + i * entrySize;
        const uint32_t cpuType = bigEndian32(entry);
        const Slice candidate = wide ? Slice{bigEndian64(entry + 8), bigEndian64(entry + 16)}
                                     : Slice{bigEndian32(entry + 8), bigEndian32(entry + 12)};
        // Applies to each entry, chosen or not, so one slice outside the file makes the whole file
        // malformed. The subtraction avoids a wrap with 64-bit offsets and sizes.
        if (candidate.offset > file.size() || candidate.size > file.size() - candidate.offset) {
            return SliceChoice::malformed;
        }
        if (!first) first = candidate;
        // The first match wins if the table lists the CPU type twice; the subtype is not looked
        // at.
        if (!preferred && cpuType == preferredCPUType) preferred = candidate;
    }
    slice = preferred.value_or(*first);
    return SliceChoice::found;
}

std::optional<std::vector<uint8_t>> cdHashOf(std::span<const uint8_t> blob, uint8_t hashType) {
    const auto algorithm = hashAlgorithm(hashType);
    if (!algorithm) return std::nullopt;
    std::array<uint8_t, EVP_MAX_MD_SIZE> value{};
    unsigned int length = 0;
    // Covers the entire blob, header and stored hashes included, so changing any byte of the
    // directory changes its cdHash. A SHA-384 digest of 48 bytes is cut to its first 20 below.
    if (EVP_Digest(blob.data(), blob.size(), value.data(), &length, algorithm->digest, nullptr) != 1)
        return std::nullopt;
    if (length < kCDHashLength) return std::nullopt;
    return std::vector<uint8_t>(value.begin(), value.begin() + kCDHashLength);
}

// Code directory layout: magic, length, version, flags, hashOffset,
// identOffset, nSpecialSlots, nCodeSlots, codeLimit (9 words), then hashSize,
// hashType, platform, pageSize (bytes), spare2, and from version 0x20100 the
// scatter offset, from 0x20200 the team offset.
constexpr uint64_t kCodeDirectoryHeaderSize = 44;
constexpr uint32_t kVersionWithScatter = 0x20100;
constexpr uint32_t kVersionWithTeam = 0x20200;
// Versions are compared with >=, because later layouts keep the earlier fields in place: a 0x20400
// directory has the scatter, team and 64-bit limit fields too.
constexpr uint32_t kVersionWithCodeLimit64 = 0x20300;

std::optional<QMCodeDirectory> parseCodeDirectory(const View& blob) {
    // Makes the direct dereferences below valid, as they stay within the first 44 bytes. Later
    // fields are read as optionals or after a check. The hash offset and slot counts are stored as
    // written, so code that uses them must bound them against the blob.
    if (blob.size() < kCodeDirectoryHeaderSize) return std::nullopt;
    QMCodeDirectory directory;
    directory.version = *blob.u32(8);
    directory.flags = *blob.u32(12);
    directory.hashType = *blob.u8(37);
    const auto identifier = blob.cString(*blob.u32(20));
    if (!identifier || identifier->empty()) return std::nullopt;
    directory.identifier = *identifier;
    if (directory.version >= kVersionWithTeam) {
        const auto teamOffset = blob.u32(48);
        if (!teamOffset) return std::nullopt;
        // Zero means no team and leaves teamIdentifier unset; any other offset must lead to a
        // terminated text, or the directory is refused.
        if (*teamOffset != 0) {
            directory.teamIdentifier = blob.cString(*teamOffset);
            if (!directory.teamIdentifier) return std::nullopt;
        }
    }
    auto cdHash = cdHashOf(blob.sub(0, blob.size()), directory.hashType);
    if (!cdHash) return std::nullopt;
    directory.cdHash = std::move(*cdHash);

    const auto bytes = blob.sub(0, blob.size());
    directory.blob.assign(bytes.begin(), bytes.end());
    directory.hashOffset = *blob.u32(16);
    directory.specialSlotCount = *blob.u32(24);
    directory.codeSlotCount = *blob.u32(28);
    directory.codeLimit = *blob.u32(32);
    directory.hashSize = *blob.u8(36);
    directory.pageSizeLog2 = *blob.u8(39);
    if (directory.version >= kVersionWithScatter) directory.scatterOffset = blob.u32(44).value_or(0);
    // The 64-bit limit replaces the 32-bit one when present and not zero. Words 1 and 0x1000 give
    // 0x100001000, which 32 bits could not hold.
    if (directory.version >= kVersionWithCodeLimit64 && blob.has(56, 8)) {
        const uint64_t codeLimit64 = (uint64_t{*blob.u32(56)} << 32) | *blob.u32(60);
        if (codeLimit64 != 0) directory.codeLimit = codeLimit64;
    }
    return directory;
}

// The super-blob: magic, length, count, then `count` (type, offset) pairs,
// each offset pointing at a blob that starts with its magic and length.
bool parseSuperBlob(std::span<const uint8_t> data, QMEmbeddedSignature& signature) {
    const View all(data);
    // An empty optional compares unequal to the magic, so data shorter than four bytes is refused
    // here too.
    if (all.u32(0) != kEmbeddedSignatureMagic) return false;
    const auto length = all.u32(4);
    const auto count = all.u32(8);
    if (!length || !count || *length < 12 || *length > data.size()) return false;
    // The declared length may be less than the data the load command covers; bytes past it are
    // left out of all further reads.
    const View superBlob(data.first(*length));
    // Every index entry must fit inside the blob, so a huge count ends here.
    if (*count > (*length - 12) / 8 || *count > kMaximumSignatureBlobs) return false;

    struct Entry {
        uint32_t type;
        uint32_t offset;
        uint32_t length;
    };
    std::vector<Entry> entries;
    entries.reserve(*count);
    for (uint32_t i = 0; i < *count; ++i) {
        // The bound on count keeps both reads inside the blob: a length of 28 allows (28 - 12) / 8
        // = 2 entries, at 12 and 20.
        const uint32_t type = *superBlob.u32(12 + 8ull * i);
        const uint32_t offset = *superBlob.u32(16 + 8ull * i);
        const auto blobLength = superBlob.u32(uint64_t{offset} + 4);
        // The minimum of 8 covers a blob's own magic and length, which the reads of the magic and
        // the cut of the wrapper header below rely on.
        if (!blobLength || *blobLength < 8 || !superBlob.has(offset, *blobLength)) return false;
        entries.push_back({type, offset, *blobLength});
    }
    // Blobs that share bytes, or index entries that name one blob twice,
    // would have every entry copy and hash it again: a signature of a few
    // kilobytes could make the reader hold gigabytes. Signers lay the blobs
    // out one after another behind the index, one of each kind, so holding
    // them to that keeps what is copied within the signature's own size.
    std::vector<Entry> byPlace = entries;
    std::sort(byPlace.begin(), byPlace.end(),
              [](const Entry& a, const Entry& b) { return a.offset < b.offset; });
    // With two entries the first free byte is 28. A blob of 100 bytes there moves it to 128, so
    // the next may start at 128 or after a gap, but not at 120.
    uint64_t nextFree = 12 + 8ull * *count;
    for (const Entry& entry : byPlace) {
        if (entry.offset < nextFree) return false;
        nextFree = uint64_t{entry.offset} + entry.length;
    }
    // Brings equal types side by side for adjacent_find. Sorting the copy leaves entries in index
    // order, which slotBlobs keeps.
    std::sort(byPlace.begin(), byPlace.end(), [](const Entry& a, const Entry& b) { return a.type < b.type; });
    if (std::adjacent_find(byPlace.begin(), byPlace.end(), [](const Entry& a, const Entry& b) {
            return a.type == b.type;
        }) != byPlace.end()) {
        return false;
    }

    std::optional<QMCodeDirectory> primary;
    std::vector<std::pair<uint32_t, QMCodeDirectory>> alternates;
    for (const Entry& entry : entries) {
        // Alternates take types 0x1000 to 0x1004. A type that no branch below matches, such as
        // 0x1005, is skipped without an error, though its place and uniqueness were checked above.
        const uint32_t type = entry.type;
        const View blob(superBlob.sub(entry.offset, entry.length));
        const uint32_t magic = *blob.u32(0);

        if (type == kSlotCodeDirectory ||
            (type >= kSlotAlternateCodeDirectories &&
             type < kSlotAlternateCodeDirectories + kAlternateCodeDirectoryLimit)) {
            if (magic != kCodeDirectoryMagic) return false;
            auto directory = parseCodeDirectory(blob);
            if (!directory) return false;
            if (type == kSlotCodeDirectory) {
                primary = std::move(directory);
            } else {
                alternates.emplace_back(type, std::move(*directory));
            }
        } else if (type > kSlotCodeDirectory && type < kSlotAlternateCodeDirectories) {
            const auto bytes = blob.sub(0, blob.size());
            signature.slotBlobs.emplace_back(type, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        } else if (type == kSlotSignature) {
            if (magic != kBlobWrapperMagic) return false;
            // Drops the wrapper's magic and length. A wrapper of just 8 bytes leaves cms empty, as
            // does an index with no signature entry.
            const auto payload = blob.sub(8, blob.size() - 8);
            signature.cms.assign(payload.begin(), payload.end());
        }
    }
    // Alternates alone are not enough. On this and the other refusals signature may be partly
    // filled, and the caller discards it.
    if (!primary) return false;
    std::sort(alternates.begin(), alternates.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    signature.codeDirectories.push_back(std::move(*primary));
    for (auto& alternate : alternates) signature.codeDirectories.push_back(std::move(alternate.second));
    return true;
}

QMSignatureReadResult status(QMSignatureReadStatus value) {
    return {value, {}};
}

}  // namespace

QMSignatureReadResult readEmbeddedSignature(const QMByteSource& file, uint32_t preferredCPUType) {
    Slice slice;
    switch (chooseSlice(file, preferredCPUType, slice)) {
        case SliceChoice::notMachO:
            return status(QMSignatureReadStatus::notMachO);
        case SliceChoice::malformed:
            return status(QMSignatureReadStatus::malformed);
        case SliceChoice::found:
            break;
    }

    std::array<uint8_t, 32> header{};
    // 28 bytes are the whole 32-bit header and the part the 64-bit one shares with it; the
    // latter's last four bytes are reserved and not read. A slice too short for this is reported
    // as notMachO.
    if (slice.size < 28 || !file.read(slice.offset, std::span<uint8_t>(header.data(), 28))) {
        return status(QMSignatureReadStatus::notMachO);
    }
    const uint32_t rawMagic = bigEndian32(header.data());
    bool bigEndian;
    bool wide;
    if (rawMagic == kMagic32 || rawMagic == kMagic64) {
        bigEndian = true;
        wide = rawMagic == kMagic64;
    } else {
        // The same four bytes are tried in the other order: CF FA ED FE reads as 0xCFFAEDFE
        // big-endian but as 0xFEEDFACF here, a little-endian 64-bit image.
        const View littleEndian(header, false);
        const uint32_t magic = *littleEndian.u32(0);
        if (magic != kMagic32 && magic != kMagic64) return status(QMSignatureReadStatus::notMachO);
        bigEndian = false;
        wide = magic == kMagic64;
    }
    const uint64_t headerSize = wide ? 32 : 28;
    const View headerView(std::span<const uint8_t>(header.data(), 28), bigEndian);
    const uint32_t commandCount = *headerView.u32(16);
    const uint64_t commandsSize = *headerView.u32(20);
    if (commandsSize > kMaximumLoadCommandsSize || headerSize + commandsSize > slice.size) {
        return status(QMSignatureReadStatus::malformed);
    }
    const auto commands = file.bytes(slice.offset + headerSize, commandsSize);
    if (!commands) return status(QMSignatureReadStatus::malformed);
    const View commandView(*commands, bigEndian);

    std::optional<std::pair<uint64_t, uint64_t>> signatureRange;
    std::optional<std::pair<uint64_t, uint64_t>> infoPlist;
    uint64_t position = 0;
    for (uint32_t i = 0; i < commandCount; ++i) {
        const auto command = commandView.u32(position);
        const auto commandSize = commandView.u32(position + 4);
        // commandCount needs no limit of its own: each command takes at least 8 bytes of the area,
        // so 16 bytes hold two at most and a count of 3 fails on the third read. The minimum also
        // keeps position moving.
        if (!command || !commandSize || *commandSize < 8 || !commandView.has(position, *commandSize)) {
            return status(QMSignatureReadStatus::malformed);
        }
        if (*command == kLoadCommandCodeSignature) {
            // A second signature command would leave it open which one counts, so it makes the
            // file malformed.
            if (signatureRange || *commandSize < 16) return status(QMSignatureReadStatus::malformed);
            signatureRange = {*commandView.u32(position + 8), *commandView.u32(position + 12)};
        } else if ((*command == kLoadCommandSegment || *command == kLoadCommandSegment64) && !infoPlist) {
            // A segment without the section leaves infoPlist empty, so the search goes on in later
            // segments; the first one found is kept.
            infoPlist =
                infoPlistSection(commandView, position, *commandSize, *command == kLoadCommandSegment64);
        }
        position += *commandSize;
    }
    if (!signatureRange) return status(QMSignatureReadStatus::isUnsigned);

    // Both values are relative to the slice, so slice.offset is added for the read. The lower
    // limit of 12 is the size of the super-blob's own header.
    const auto [dataOffset, dataSize] = *signatureRange;
    // The signature lies after the header and load commands, inside the slice.
    if (dataOffset < headerSize + commandsSize || dataSize < 12 || dataSize > kMaximumSignatureSize ||
        dataOffset > slice.size || dataSize > slice.size - dataOffset) {
        return status(QMSignatureReadStatus::malformed);
    }
    const auto data = file.bytes(slice.offset + dataOffset, dataSize);
    if (!data) return status(QMSignatureReadStatus::malformed);

    QMSignatureReadResult result{QMSignatureReadStatus::isSigned, {}};
    if (!parseSuperBlob(*data, result.signature)) return status(QMSignatureReadStatus::malformed);
    // Like signatureOffset, this offset counts from the start of the slice; sliceOffset must be
    // added to reach either place in the file.
    result.signature.embeddedInfoPlist = infoPlist;
    result.signature.sliceOffset = slice.offset;
    result.signature.sliceSize = slice.size;
    result.signature.signatureOffset = dataOffset;
    return result;
}

}  // namespace qm
