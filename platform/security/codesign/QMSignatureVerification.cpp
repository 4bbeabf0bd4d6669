/*
 * Recomputes the hashes that a Mach-O signature's code directories hold and checks that the
 * signature's CMS blob signs those directories. checkCodeDirectoryHashes judges each directory's
 * layout from its numbers alone, then streams the file once and hands each signed stretch to one
 * PageChecker per directory. Only when the pages match does SpecialSlotChecker compare the
 * signature's blobs and the bundle's files. That order is required: both checkers use the hash
 * type and the hash offsets unchecked and count on layoutHolds having passed. verifyCMSSignature
 * is a separate question: it ties the first directory to the signer's key directly, and the others
 * through a signed list of their CDHashes.
 */
#include "platform/security/codesign/QMSignatureVerification.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "platform/defaults/QMPropertyListReader.h"
#include "platform/root/UniqueHandle.h"
#include "platform/security/codesign/QMByteSource.h"
#include "platform/security/codesign/QMDetachedCMS.h"
#include "platform/security/codesign/QMMachOSignature.h"

namespace qm {

namespace {

using namespace macho;

// Large enough that a read costs little beside the hashing, small enough to
// stay in the cache while the page digests run over it.
constexpr std::size_t kReadPiece = 1u << 20;
// Pages of more than a gigabyte are no pages; refusing them keeps the shift
// below defined.
constexpr uint8_t kMaximumPageSizeLog2 = 30;
// Bounds the embedded list, which is loaded into memory in one go instead of being streamed in
// pieces.
constexpr uint64_t kMaximumInfoPlistSize = propertylist::kMaximumInfoPlistBytes;

// The signed attribute that lists the CDHashes of every code directory.
constexpr const char* kCDHashesAttribute = "1.2.840.113635.100.9.1";

// The fixed part of a code directory of each version; its hashes lie after it.
uint64_t headerSizeOfVersion(uint32_t version) {
    // Tested from the newest down, so a version between two steps gets the size of the lower step:
    // 0x20350 gives 64.
    if (version >= 0x20400) return 88;
    if (version >= 0x20300) return 64;
    if (version >= 0x20200) return 52;
    if (version >= 0x20100) return 48;
    return 44;
}

// The precondition of PageChecker and SpecialSlotChecker: once this is true, the hash type is
// known and each slot they address lies inside the blob, between its header and its end.
bool layoutHolds(const QMCodeDirectory& directory, const QMEmbeddedSignature& signature) {
    const auto algorithm = hashAlgorithm(directory.hashType);
    if (!algorithm || directory.hashSize != algorithm->length) return false;
    if (directory.scatterOffset != 0 || directory.pageSizeLog2 > kMaximumPageSizeLog2) return false;
    // Everything before the signature is signed, so nothing can be added to
    // the code after signing.
    if (directory.codeLimit != signature.signatureOffset) return false;
    // The page count is derived from the code limit and must equal the declared slot count
    // exactly. With a limit of 10000 and a page size log2 of 12, 10000 / 4096 is 2 with 1808 left
    // over, so 3 slots are needed. A log2 of 0 means one page spanning all the code, or no page
    // when there is no code.
    uint64_t pages = 0;
    if (directory.pageSizeLog2 == 0) {
        pages = directory.codeLimit > 0 ? 1 : 0;
    } else {
        const uint64_t pageSize = uint64_t{1} << directory.pageSizeLog2;
        pages = directory.codeLimit / pageSize + (directory.codeLimit % pageSize != 0 ? 1 : 0);
    }
    if (pages != directory.codeSlotCount) return false;
    // Widened to 64 bits before multiplying, so that a large slot count cannot wrap to a small
    // product and pass the bounds below.
    const uint64_t special = uint64_t{directory.specialSlotCount} * directory.hashSize;
    const uint64_t code = uint64_t{directory.codeSlotCount} * directory.hashSize;
    // Special slots lie below hashOffset and code slots from it upwards. For version 0x20400 with
    // 7 special and 3 code slots of 32 bytes, hashOffset must be at least 88 + 224 = 312, and with
    // that offset the blob at least 312 + 96 = 408 bytes long.
    return directory.hashOffset >= headerSizeOfVersion(directory.version) + special &&
           directory.hashOffset + code <= directory.blob.size();
}

void freeDigestContext(EVP_MD_CTX* context) {
    EVP_MD_CTX_free(context);
}

// The page digests of one code directory, fed the signed bytes in order.
class PageChecker {
  public:
    // Dereferences the result of hashAlgorithm, so the directory must have passed layoutHolds. If
    // no context could be allocated, matches_ starts false: add() then does nothing and finish()
    // reports a mismatch.
    explicit PageChecker(const QMCodeDirectory& directory)
        : directory_(directory),
          digest_(hashAlgorithm(directory.hashType)->digest),
          context_(EVP_MD_CTX_new()),
          pageSize_(directory.pageSizeLog2 == 0 ? 0 : uint64_t{1} << directory.pageSizeLog2),
          matches_(context_ != nullptr) {}

    // Pieces need not line up with pages, since filled_ carries an open page over to the next
    // call. With pages of 4096, a piece of 10000 bytes is taken as 4096, 4096 and 1808, and the
    // next call first takes 2288 to close the third page.
    void add(std::span<const uint8_t> bytes) {
        while (!bytes.empty() && matches_) {
            const std::size_t take =
                pageSize_ == 0
                    ? bytes.size()
                    : static_cast<std::size_t>(std::min<uint64_t>(bytes.size(), pageSize_ - filled_));
            // filled_ is 0 only at the start of a page, so the one context is reused for page
            // after page and is not reset in the middle of one.
            if (filled_ == 0 && EVP_DigestInit_ex(context_.get(), digest_, nullptr) != 1) {
                matches_ = false;
                return;
            }
            if (EVP_DigestUpdate(context_.get(), bytes.data(), take) != 1) {
                matches_ = false;
                return;
            }
            filled_ += take;
            bytes = bytes.subspan(take);
            // With a page size of 0 this never holds, because filled_ is above 0 by now; the
            // single page stays open until finish().
            if (filled_ == pageSize_) closePage();
        }
    }

    // Closes a short last page. When the code ended on a page boundary filled_ is 0, and closing
    // again would use up a slot for a page that does not exist. The slot count is compared too, so
    // code that ended early does not pass on the pages it had.
    bool finish() {
        if (matches_ && filled_ > 0) closePage();
        return matches_ && nextSlot_ == directory_.codeSlotCount;
    }

  private:
    void closePage() {
        std::array<unsigned char, EVP_MAX_MD_SIZE> value{};
        unsigned int length = 0;
        // The slot number is checked before the expected hash is addressed, which keeps the
        // comparison within the code slots.
        if (EVP_DigestFinal_ex(context_.get(), value.data(), &length) != 1 ||
            nextSlot_ >= directory_.codeSlotCount) {
            matches_ = false;
            return;
        }
        const uint8_t* expected =
            directory_.blob.data() + directory_.hashOffset + uint64_t{nextSlot_} * directory_.hashSize;
        // Compares hashSize bytes, the width of a slot, which is not taken from the digest's own
        // length. A mismatch is final: add() stops hashing once matches_ is false.
        if (std::memcmp(value.data(), expected, directory_.hashSize) != 0) matches_ = false;
        ++nextSlot_;
        filled_ = 0;
    }

    // Held by reference, so the signature that owns the directory has to outlive the checker.
    const QMCodeDirectory& directory_;
    const EVP_MD* digest_;
    UniqueHandle<EVP_MD_CTX, freeDigestContext> context_;
    uint64_t pageSize_;
    uint64_t filled_ = 0;
    uint32_t nextSlot_ = 0;
    // Initialized from context_, so it must stay declared after it. Once false it is never set
    // back.
    bool matches_;
};

// Returns the digest at its full length; the caller decides how many leading bytes a slot holds.
std::optional<std::vector<uint8_t>> digestOfBytes(std::span<const uint8_t> bytes, const EVP_MD* digest) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> value{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), value.data(), &length, digest, nullptr) != 1)
        return std::nullopt;
    return std::vector<uint8_t>(value.begin(), value.begin() + length);
}

// Streams the file, so a large seal is not held in memory. A file that could not be opened, failed
// to read or changed its size yields no digest, which matches() treats as a mismatch.
std::optional<std::vector<uint8_t>> digestOfFile(const QMBoundFile& file, const EVP_MD* digest) {
    if (!file.bytes) return std::nullopt;
    const UniqueHandle<EVP_MD_CTX, freeDigestContext> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), digest, nullptr) != 1) return std::nullopt;
    const bool whole = consumeWholeFile(*file.bytes, [&](std::span<const uint8_t> piece) {
        EVP_DigestUpdate(context.get(), piece.data(), piece.size());
    });
    if (!whole) return std::nullopt;
    std::array<unsigned char, EVP_MAX_MD_SIZE> value{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), value.data(), &length) != 1) return std::nullopt;
    return std::vector<uint8_t>(value.begin(), value.begin() + length);
}

// Special slots are checked once per code directory; the bundle's files are
// read once per digest however many code directories use it.
class SpecialSlotChecker {
  public:
    SpecialSlotChecker(const QMByteSource& file, const QMEmbeddedSignature& signature,
                       const QMBoundFiles& boundFiles)
        : file_(file), signature_(signature), boundFiles_(boundFiles) {}

    // Holds when each blob and file bound by this directory has the hash in its slot. The
    // directory must have passed layoutHolds, as the slot addresses below are not checked again.
    bool matches(const QMCodeDirectory& directory) {
        const EVP_MD* digest = hashAlgorithm(directory.hashType)->digest;
        // A blob of the signature that no slot of this code directory binds
        // is data the signer did not sign.
        for (const auto& [type, blob] : signature_.slotBlobs) {
            // A blob filed under a file slot's number is refused as well: those slots are compared
            // with the bundle's files, so the blob itself would go unchecked.
            if (type > directory.specialSlotCount || isFileSlot(type)) return false;
        }
        // Slots are counted backwards from hashOffset, starting at 1. With hashOffset 312 and
        // hashes of 32 bytes, slot 1 begins at 280 and slot 7 at 88.
        for (uint32_t slot = 1; slot <= directory.specialSlotCount; ++slot) {
            const std::span<const uint8_t> expected(
                directory.blob.data() + directory.hashOffset - uint64_t{slot} * directory.hashSize,
                directory.hashSize);
            // A slot of nothing but zeros stands for "no hash here".
            const bool hashed =
                std::any_of(expected.begin(), expected.end(), [](uint8_t b) { return b != 0; });
            std::optional<std::vector<uint8_t>> actual;
            bool present = false;
            if (isFileSlot(slot)) {
                const auto& file = slot == kSlotInfoPlist ? boundFiles_.infoPlist : boundFiles_.codeResources;
                // The embedded list stands in only when the caller names no Info.plist at all. A
                // named file that could not be opened still counts as the file and fails, with no
                // fallback to the embedded one.
                const bool embedded = slot == kSlotInfoPlist && !file && signature_.embeddedInfoPlist;
                // A file the signature does not hash is not bound by it.
                if ((!file && !embedded) || !hashed) {
                    // A hash whose file is absent fails, while a slot without a hash is passed
                    // over whether or not the file exists.
                    if (hashed) return false;
                    continue;
                }
                present = true;
                actual = file ? fileDigest(slot, *file, digest) : embeddedInfoPlistDigest(digest);
            } else {
                const std::vector<uint8_t>* blob = nullptr;
                for (const auto& [type, bytes] : signature_.slotBlobs) {
                    if (type != slot) continue;
                    // Two blobs for one slot are refused, since the single hash could vouch for
                    // only one of them.
                    if (blob) return false;
                    blob = &bytes;
                }
                if (blob) {
                    // Unlike a file, a blob is compared even when its slot is all zeros, so a blob
                    // that the directory leaves unhashed fails.
                    present = true;
                    actual = digestOfBytes(*blob, digest);
                }
            }
            if (!present) {
                // A hash of something that is gone: requirements or
                // entitlements taken out after signing. Slots whose content
                // lives elsewhere are not checked.
                if (hashed && isBlobSlot(slot)) return false;
                continue;
            }
            // The digest may be longer than the slot, in which case its leading bytes are
            // compared; a shorter one cannot match.
            if (!actual || actual->size() < expected.size() ||
                !std::equal(expected.begin(), expected.end(), actual->begin())) {
                return false;
            }
        }
        return true;
    }

  private:
    static bool isFileSlot(uint32_t slot) { return slot == kSlotInfoPlist || slot == kSlotResourceDirectory; }
    static bool isBlobSlot(uint32_t slot) {
        return slot == kSlotRequirements || slot == kSlotEntitlements || slot == kSlotDEREntitlements;
    }

    // Failures are cached along with digests, so an unreadable file is not tried again for the
    // next directory with the same hash.
    std::optional<std::vector<uint8_t>> fileDigest(uint32_t slot, const QMBoundFile& file,
                                                   const EVP_MD* digest) {
        const auto key = std::make_pair(slot, digest);
        const auto found = fileDigests_.find(key);
        if (found != fileDigests_.end()) return found->second;
        auto value = digestOfFile(file, digest);
        fileDigests_.emplace(key, value);
        return value;
    }

    // The section lies in the signed pages, which were read just before; a
    // list larger than any Info.plist is refused unread.
    std::optional<std::vector<uint8_t>> embeddedInfoPlistDigest(const EVP_MD* digest) const {
        // The offset is checked first so that the subtraction cannot wrap. In a slice of 1000
        // bytes, offset 900 leaves 100, and a size of 200 is refused.
        const auto [offset, size] = *signature_.embeddedInfoPlist;
        if (size > kMaximumInfoPlistSize || offset > signature_.sliceSize ||
            size > signature_.sliceSize - offset)
            return std::nullopt;
        const auto bytes = file_.bytes(signature_.sliceOffset + offset, size);
        if (!bytes) return std::nullopt;
        return digestOfBytes(*bytes, digest);
    }

    const QMByteSource& file_;
    const QMEmbeddedSignature& signature_;
    const QMBoundFiles& boundFiles_;
    // Keyed by slot and digest only, so a checker serves one set of bound files.
    std::map<std::pair<uint32_t, const EVP_MD*>, std::optional<std::vector<uint8_t>>> fileDigests_;
};

void freeOpenSSLObject(ASN1_OBJECT* object) {
    ASN1_OBJECT_free(object);
}

// Whether the signer's signed attributes list exactly the CDHashes of the
// code directories, in their order.
bool codeDirectoriesAreListed(CMS_SignerInfo* signer, const QMEmbeddedSignature& signature, uid_t owner) {
    // The final 1 makes OpenSSL accept only the dotted number, not an object name.
    const UniqueHandle<ASN1_OBJECT, freeOpenSSLObject> attributeType(OBJ_txt2obj(kCDHashesAttribute, 1));
    if (!attributeType) return false;
    const int index = CMS_signed_get_attr_by_OBJ(signer, attributeType.get(), -1);
    // The second search starts after the first hit: an attribute that occurs twice is refused, as
    // is one with several values below, so there is exactly one list to judge.
    if (index < 0 || CMS_signed_get_attr_by_OBJ(signer, attributeType.get(), index) >= 0) return false;
    X509_ATTRIBUTE* attribute = CMS_signed_get_attr(signer, index);
    if (!attribute || X509_ATTRIBUTE_count(attribute) != 1) return false;
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
    // The type must be known before the octet string member of the union is read.
    if (!value || value->type != V_ASN1_OCTET_STRING) return false;
    const ASN1_OCTET_STRING* text = value->value.octet_string;
    // The signature is its file owner's: the list's reading takes his share
    // of the budget of every user's list, and finding no room there fails
    // the check.
    propertylist::SharedReadHold hold(owner);
    const auto list =
        propertylist::read(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                                            static_cast<std::size_t>(ASN1_STRING_length(text))),
                           nullptr, &hold);
    if (!list || !list->isDictionary()) return false;
    const propertylist::Node* hashes = list->find("cdhashes");
    const auto& directories = signature.codeDirectories;
    // Equal counts keep the indexing below in range and leave no directory unlisted and no listed
    // hash without a directory.
    if (!hashes || !hashes->isArray() || hashes->items.size() != directories.size()) return false;
    for (std::size_t i = 0; i < directories.size(); ++i) {
        const propertylist::Node& item = hashes->items[i];
        if (item.kind != propertylist::Node::Kind::data) return false;
        const auto& expected = directories[i].cdHash;
        // Lengths are compared first, so a shortened hash in the list does not pass as a prefix.
        if (item.bytes.size() != expected.size() ||
            std::memcmp(item.bytes.data(), expected.data(), expected.size()) != 0)
            return false;
    }
    return true;
}

}  // namespace

bool consumeWholeFile(const QMByteSource& file, const QMFileBytesConsumer& consumer) {
    const uint64_t size = file.size();
    std::vector<uint8_t> buffer(static_cast<std::size_t>(std::min<uint64_t>(size, kReadPiece)));
    for (uint64_t position = 0; position < size;) {
        const auto length = static_cast<std::size_t>(std::min<uint64_t>(size - position, kReadPiece));
        const std::span<uint8_t> piece(buffer.data(), length);
        if (!file.read(position, piece)) return false;
        consumer(piece);
        position += length;
    }
    return file.keptItsSize();
}

QMCodeHashCheck checkCodeDirectoryHashes(const QMByteSource& file, const QMEmbeddedSignature& signature,
                                         const QMBoundFiles& boundFiles,
                                         const QMFileBytesConsumer& consumer) {
    // A signature without code directories would otherwise match with nothing checked.
    bool layoutsHold = !signature.codeDirectories.empty();
    uint64_t signedBytes = 0;
    uint64_t signedPages = 0;
    for (const auto& directory : signature.codeDirectories) {
        layoutsHold = layoutsHold && layoutHolds(directory, signature);
        // Each counted up to just past the bound, so the sum cannot wrap.
        signedBytes += std::min(directory.codeLimit, kMaximumSignedCodeBytes + 1);
        signedPages += directory.codeSlotCount;
    }
    // Code beyond the bounds is not read at all: its signature is judged as
    // one whose pages do not match.
    if (signedBytes > kMaximumSignedCodeBytes || signedPages > kMaximumSignedCodePages) layoutsHold = false;
    std::vector<PageChecker> checkers;
    // Built only when each layout holds, because the PageChecker constructor relies on it.
    if (layoutsHold) {
        checkers.reserve(signature.codeDirectories.size());
        for (const auto& directory : signature.codeDirectories) checkers.emplace_back(directory);
    }

    // Every code directory's limit is the signature's offset, so all cover
    // the same bytes.
    const uint64_t codeBegin = signature.sliceOffset;
    // When a layout fails, the signed range is empty. Without a consumer nothing is then read;
    // with one the file is still read through, so its digest does not depend on the signature
    // being good.
    const uint64_t codeEnd = signature.sliceOffset + (layoutsHold ? signature.signatureOffset : 0);
    const uint64_t readBegin = consumer ? 0 : codeBegin;
    const uint64_t readEnd = consumer ? file.size() : codeEnd;

    std::vector<uint8_t> buffer(
        static_cast<std::size_t>(std::min<uint64_t>(readEnd - readBegin, kReadPiece)));
    bool readAll = true;
    for (uint64_t position = readBegin; position < readEnd;) {
        const auto length = static_cast<std::size_t>(std::min<uint64_t>(readEnd - position, kReadPiece));
        const std::span<uint8_t> piece(buffer.data(), length);
        if (!file.read(position, piece)) {
            readAll = false;
            break;
        }
        if (consumer) consumer(piece);
        // Cuts the piece down to its signed part. For a slice at 16384 whose code runs past the
        // first MiB, the first piece read from 0 gives low 16384 and high 1048576, so the checkers
        // get 1032192 bytes starting at 16384 in the piece.
        const uint64_t low = std::max(position, codeBegin);
        const uint64_t high = std::min(position + length, codeEnd);
        if (low < high) {
            const auto signedPart = std::span<const uint8_t>(piece).subspan(
                static_cast<std::size_t>(low - position), static_cast<std::size_t>(high - low));
            for (auto& checker : checkers) checker.add(signedPart);
        }
        position += length;
    }
    // Asked after the last read, so that a change of size during the pass is noticed.
    const bool keptSize = readAll && file.keptItsSize();

    QMCodeHashCheck result;
    // Independent of the hashes: a file that matches nothing can still have been consumed whole.
    result.consumedWholeFile = consumer && keptSize;
    bool matches = layoutsHold && keptSize;
    for (auto& checker : checkers) matches = checker.finish() && matches;
    // Runs after the pages because the embedded Info.plist is taken from them, and a failed page
    // check spares reading the bundle's files. One checker serves all the directories, so they
    // share its cached file digests.
    if (matches) {
        SpecialSlotChecker specialSlots(file, signature, boundFiles);
        for (const auto& directory : signature.codeDirectories)
            matches = matches && specialSlots.matches(directory);
    }
    result.hashesMatch = matches;
    return result;
}

bool verifyCMSSignature(const QMEmbeddedSignature& signature, uid_t owner) {
    const auto& cms = signature.cms;
    // The size cap comes before decoding, whose cost grows with the input.
    if (cms.empty() || cms.size() > kMaximumCMSSize || signature.codeDirectories.empty()) return false;
    const unsigned char* cursor = cms.data();
    const UniqueHandle<CMS_ContentInfo, CMS_ContentInfo_free> content(
        d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(cms.size())));
    // The CMS must be signed data without content of its own, as the content it signs is the code
    // directory handed over below.
    if (!content || OBJ_obj2nid(CMS_get0_type(content.get())) != NID_pkcs7_signed ||
        CMS_is_detached(content.get()) != 1) {
        // OpenSSL keeps its errors in a queue per thread; entries left here could be taken by a
        // later caller for its own.
        ERR_clear_error();
        return false;
    }
    // The signer's chain is judged apart, against the anchors: here only
    // whether its key signed the primary code directory.
    if (!cmsSignersSignedContent(content.get(), signature.codeDirectories.front().blob)) return false;
    // The CMS signature covers the first directory alone. Further ones are bound only by the
    // signed list of CDHashes, so with a single directory no list is asked for.
    if (signature.codeDirectories.size() == 1) return true;
    // Borrowed from content, so the signers are not freed here and are valid only while it lives.
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(content.get());
    if (!signers || sk_CMS_SignerInfo_num(signers) < 1) return false;
    return codeDirectoriesAreListed(sk_CMS_SignerInfo_value(signers, 0), signature, owner);
}

}  // namespace qm
