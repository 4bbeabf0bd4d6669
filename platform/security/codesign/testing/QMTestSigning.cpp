/*
 * Builds certificates, signed Mach-O files and xar archives in memory, so tests and fuzz seeds
 * need no fixtures from outside. Identities come first, each signed by its issuer's key; a Mach-O
 * image is then laid out front to back, its load commands and code completed before the code
 * directories hash them, and the CMS signature made over those directories last. The offsets where
 * the parts landed are recorded in the image so that callers can find them again. A step checked
 * by require throws when it fails, which stops a half-built file from being used.
 */
#include "platform/security/codesign/testing/QMTestSigning.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include "platform/root/Base64.h"
#include "platform/root/UniqueHandle.h"
#include "platform/security/codesign/QMMachOSignature.h"

namespace qm::test {

namespace {

// OPENSSL_free and sk_X509_free are macros, which a holder cannot name.
void freeOpenSSLMemory(void* memory) {
    OPENSSL_free(memory);
}
using OpenSSLBytes = UniqueHandle<unsigned char, freeOpenSSLMemory>;
// Elements pushed here belong to the test identities; freeing them along with the stack would
// release them twice.
void freeStackOnly(STACK_OF(X509) * stack) {
    sk_X509_free(stack);
}

void require(bool condition, const char* what) {
    if (!condition) throw std::runtime_error(std::string("test signing: ") + what);
}

// Overwrites four bytes that must already exist; it does not grow the vector. 0xFADE7171 becomes
// FA DE 71 71. Signature blobs use this order, while the Mach-O header and load commands use the
// little-endian one below.
void putBE32(std::vector<uint8_t>& out, uint64_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}
void putLE32(std::vector<uint8_t>& out, uint64_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
// The vector grows by four zero bytes first, because putBE32 writes in place.
void appendBE32(std::vector<uint8_t>& out, uint32_t value) {
    out.resize(out.size() + 4);
    putBE32(out, out.size() - 4, value);
}
// The high half goes first, which makes the two big-endian words one big-endian 64-bit value.
void appendBE64(std::vector<uint8_t>& out, uint64_t value) {
    appendBE32(out, static_cast<uint32_t>(value >> 32));
    appendBE32(out, static_cast<uint32_t>(value));
}

std::vector<uint8_t> digest(const EVP_MD* algorithm, const uint8_t* data, std::size_t size) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data, size, value, &length, algorithm, nullptr);
    return {value, value + length};
}

// A type not named here falls back to SHA-256, so the directory still gets hashes of a known size
// while its type byte keeps the value asked for.
const EVP_MD* algorithmFor(uint8_t hashType) {
    switch (hashType) {
        case macho::kHashTypeSHA1:
            return EVP_sha1();
        case macho::kHashTypeSHA384:
            return EVP_sha384();
        default:
            return EVP_sha256();
    }
}

// Serves as the hashing unit of the code directories, the start of the code and the alignment of
// universal slices. The 12 written in those headers is its power of two and must change with it.
constexpr uint32_t kPageSize = 4096;
// Room for everything in the signature except the page hashes, which makeMachO adds on top.
constexpr uint32_t kSignatureReserve = 65536;

constexpr uint32_t kEntitlementsMagic = 0xFADE7171;

// Special slot number → the bytes its hash covers.
using SpecialSlots = std::map<uint32_t, std::vector<uint8_t>>;

// Lays out one code directory: header, identifier, optional team identifier, special slot hashes,
// then page hashes. Sizes and offsets are worked out first because the header states them, and the
// two require calls check that the bytes written agree. The file must already hold its final bytes
// up to codeLimit.
std::vector<uint8_t> codeDirectory(const std::vector<uint8_t>& file, uint32_t codeLimit, uint8_t hashType,
                                   const MachOOptions& options, const SpecialSlots& specialSlots) {
    const EVP_MD* algorithm = algorithmFor(hashType);
    const auto hashSize = static_cast<uint32_t>(EVP_MD_get_size(algorithm));
    // Rounds up so that a partial last page gets a slot: a limit of 4208 gives 8303 / 4096 = 2.
    const uint32_t slots = (codeLimit + kPageSize - 1) / kPageSize;
    constexpr uint32_t headerSize = 88;
    const uint32_t identOffset = headerSize;
    // The 1 counts the identifier's terminating zero. An offset of 0 says that there is no team
    // identifier.
    const uint32_t teamOffset =
        options.teamIdentifier ? identOffset + static_cast<uint32_t>(options.identifier.size()) + 1 : 0;
    const uint32_t stringsEnd = options.teamIdentifier
                                    ? teamOffset + static_cast<uint32_t>(options.teamIdentifier->size()) + 1
                                    : identOffset + static_cast<uint32_t>(options.identifier.size()) + 1;
    // The map is ordered, so its last key is the highest slot. Lower slots without content still
    // take up room: a map holding just slot 3 gives a count of 3.
    const uint32_t specialCount = specialSlots.empty() ? 0 : specialSlots.rbegin()->first;
    // Points at the first page hash, past the special ones. A 3-letter identifier without a team
    // ends at 92; with two special slots of 32 bytes this becomes 156, slot 1 lies at 124 and slot
    // 2 at 92.
    const uint32_t hashOffset = stringsEnd + specialCount * hashSize;
    const uint32_t length = hashOffset + slots * hashSize;

    std::vector<uint8_t> blob;
    appendBE32(blob, macho::kCodeDirectoryMagic);
    appendBE32(blob, length);
    appendBE32(blob, 0x20400);
    // The ad hoc flag is set just for ad hoc signatures; a directory covered by a CMS signature
    // carries no flags.
    appendBE32(blob,
               options.signature == MachOOptions::Signature::adHoc ? macho::kCodeDirectoryFlagAdhoc : 0);
    appendBE32(blob, hashOffset);
    appendBE32(blob, identOffset);
    appendBE32(blob, specialCount);
    appendBE32(blob, slots);
    appendBE32(blob, codeLimit);
    blob.push_back(static_cast<uint8_t>(hashSize));
    blob.push_back(hashType);
    blob.push_back(0);    // platform
    blob.push_back(12);   // page size as a power of two
    appendBE32(blob, 0);  // spare
    appendBE32(blob, 0);  // scatter
    appendBE32(blob, teamOffset);
    appendBE32(blob, 0);  // spare
    appendBE64(blob, 0);  // 64-bit code limit
    appendBE64(blob, 0);  // executable segment base, limit, flags
    appendBE64(blob, 0);
    appendBE64(blob, 0);
    // Nine 4-byte fields, four single bytes, four more 4-byte fields and four 8-byte ones: 36 + 4
    // + 16 + 32 = 88. The identifier offset relies on this sum.
    require(blob.size() == headerSize, "code directory header");
    blob.insert(blob.end(), options.identifier.begin(), options.identifier.end());
    blob.push_back(0);
    if (options.teamIdentifier) {
        blob.insert(blob.end(), options.teamIdentifier->begin(), options.teamIdentifier->end());
        blob.push_back(0);
    }
    // Slot n lies n hashes before the page hashes; a slot binding nothing is zero.
    for (uint32_t slot = specialCount; slot >= 1; --slot) {
        const auto found = specialSlots.find(slot);
        std::vector<uint8_t> hash(hashSize, 0);
        if (found != specialSlots.end()) hash = digest(algorithm, found->second.data(), found->second.size());
        blob.insert(blob.end(), hash.begin(), hash.begin() + hashSize);
    }
    for (uint32_t page = 0; page < slots; ++page) {
        const uint32_t begin = page * kPageSize;
        // The last page ends at the limit, not at a page boundary: with a limit of 4208 the second
        // page covers 4096 to 4208, 112 bytes.
        const uint32_t end = std::min(codeLimit, begin + kPageSize);
        const auto hash = digest(algorithm, file.data() + begin, end - begin);
        blob.insert(blob.end(), hash.begin(), hash.begin() + hashSize);
    }
    require(blob.size() == length, "code directory length");
    return blob;
}

// The signer's certificate with another key in it, signed by that key: the
// same issuer and serial number, so a signature made with it names the
// signer's certificate.
std::shared_ptr<X509> withKeyOf(const TestIdentity& signer, const TestIdentity& keyHolder) {
    // Works on a duplicate, so the signer's own certificate keeps its key and signature.
    std::shared_ptr<X509> forged(X509_dup(signer.certificate.get()), X509_free);
    require(forged && X509_set_pubkey(forged.get(), keyHolder.key.get()) == 1, "forged certificate");
    // Replacing the public key invalidates the copied signature, so the certificate is signed
    // again with the key it now holds.
    require(X509_sign(forged.get(), keyHolder.key.get(), EVP_sha256()) > 0, "forged certificate");
    return forged;
}

// An XML property list listing the CDHash of every code directory.
std::string cdHashList(const std::vector<std::vector<uint8_t>>& codeDirectories) {
    std::string list =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>cdhashes</key><array>";
    for (const auto& directory : codeDirectories) {
        const std::vector<uint8_t> cdHash = [&] {
            auto full = digest(EVP_sha256(), directory.data(), directory.size());
            // Byte 37 is the directory's hash type: nine 4-byte fields take bytes 0 to 35 and the
            // hash size is byte 36. The directory is hashed with the algorithm it declares,
            // SHA-256 being the default.
            if (directory[37] == macho::kHashTypeSHA1)
                full = digest(EVP_sha1(), directory.data(), directory.size());
            if (directory[37] == macho::kHashTypeSHA384)
                full = digest(EVP_sha384(), directory.data(), directory.size());
            // Digests of different algorithms are brought to one length, as a CDHash is a
            // truncated digest.
            full.resize(macho::kCDHashLength);
            return full;
        }();
        list += "<data>" + base64Encode(cdHash) + "</data>";
    }
    return list + "</array></dict></plist>\n";
}

// Signs the first code directory as detached content and returns the DER encoding. Further
// directories are bound through a signed attribute that lists the hashes of them all. With a
// forging key, the signature is made by that key while the genuine certificate is the one carried.
std::vector<uint8_t> cmsSignature(const std::vector<std::vector<uint8_t>>& codeDirectories,
                                  const MachOOptions& options) {
    require(options.signer, "a CMS signature needs a signer");
    // At least one directory must exist; front() on an empty list is undefined.
    const std::vector<uint8_t>& content = codeDirectories.front();
    // The stack borrows the identities' certificates.
    const UniqueHandle<STACK_OF(X509), freeStackOnly> extra(sk_X509_new_null());
    for (const TestIdentity* identity : options.certificates)
        sk_X509_push(extra.get(), identity->certificate.get());
    // The BIO reads straight from the directory's bytes without copying them, so the content must
    // stay alive and unchanged until CMS_final has run.
    const UniqueHandle<BIO, BIO_free> data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    // Shared ownership covers both cases: the signer's own certificate, or a forged one that
    // nothing else holds.
    std::shared_ptr<X509> signingCertificate = options.signer->certificate;
    EVP_PKEY* signingKey = options.signer->key.get();
    // Detached leaves the directory out of the message, and binary stops line endings from being
    // translated, which would change the digest. Partial postpones the signing itself, so that an
    // attribute can still be added.
    unsigned int flags = CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP | CMS_PARTIAL;
    if (options.forgingKey) {
        signingCertificate = withKeyOf(*options.signer, *options.forgingKey);
        signingKey = options.forgingKey->key.get();
        // The genuine certificate is carried instead of the one that signed.
        flags |= CMS_NOCERTS;
    }
    // No content is passed here because the message is still partial; CMS_final takes it from the
    // BIO.
    const UniqueHandle<CMS_ContentInfo, CMS_ContentInfo_free> cms(
        CMS_sign(signingCertificate.get(), signingKey, extra.get(), nullptr, flags));
    require(cms != nullptr, "CMS_sign");
    if (options.forgingKey)
        require(CMS_add1_cert(cms.get(), options.signer->certificate.get()) == 1, "CMS cert");
    // A single directory is already covered as the content, so the list is needed just for
    // alternates.
    if (codeDirectories.size() > 1) {
        const std::string list = cdHashList(codeDirectories);
        // The entry belongs to the message and must not be freed; index 0 is the one signer that
        // CMS_sign added.
        CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
        require(CMS_signed_add1_attr_by_txt(signer, "1.2.840.113635.100.9.1", V_ASN1_OCTET_STRING,
                                            list.data(), static_cast<int>(list.size())) == 1,
                "CDHash list attribute");
    }
    // Digests the content and signs the attributes, so it has to come after the hash list is
    // added; an attribute added later would not be covered.
    require(CMS_final(cms.get(), data.get(), nullptr, flags) == 1, "CMS_final");
    unsigned char* raw = nullptr;
    // Given a null pointer, OpenSSL allocates the output buffer itself.
    const int length = i2d_CMS_ContentInfo(cms.get(), &raw);
    // Takes ownership before the length is checked, so the buffer is released even when require
    // throws.
    const OpenSSLBytes der(raw);
    require(length > 0, "CMS encoding");
    return std::vector<uint8_t>(der.get(), der.get() + length);
}

}  // namespace

// Skips the wrapper's 8-byte magic and length. Offset 0 marks an image without a signature, since
// the file's own header lies there; an ad hoc image has a wrapper with nothing in it and also
// gives an empty result.
std::vector<uint8_t> MachOImage::cms() const {
    if (cmsBlobOffset == 0) return {};
    const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(cmsBlobOffset + 8);
    return std::vector<uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(cmsSize));
}

std::vector<uint8_t> TestIdentity::der() const {
    unsigned char* raw = nullptr;
    const int length = i2d_X509(certificate.get(), &raw);
    const OpenSSLBytes bytes(raw);
    require(length > 0, "certificate encoding");
    return std::vector<uint8_t>(bytes.get(), bytes.get() + length);
}

std::string TestIdentity::pem() const {
    const UniqueHandle<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), certificate.get());
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied into the string before
    // the BIO is freed.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// Creates an extension from OpenSSL's configuration syntax. The context names issuer and subject
// because values such as "hash" and "keyid:always" are computed from those certificates, which
// must already hold the parts they refer to.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    const UniqueHandle<X509_EXTENSION, X509_EXTENSION_free> extension(
        X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    require(extension != nullptr, "extension");
    // The certificate stores a copy, so the handle still frees the original; -1 appends it at the
    // end.
    require(X509_add_ext(certificate, extension.get(), -1) == 1, "adding an extension");
}

// Makes a certificate with its key, signed by the issuer or, when that is null, by itself. The
// order matters: names and public key before the extensions that read them, and the signature
// last. Passing a key lets several certificates share it.
TestIdentity makeIdentity(const std::string& commonName, const TestIdentity* issuer, bool isAuthority,
                          std::shared_ptr<EVP_PKEY> key) {
    TestIdentity identity;
    identity.commonName = commonName;
    if (key)
        identity.key = std::move(key);
    else
        identity.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
    require(identity.key != nullptr, "key");
    identity.certificate.reset(X509_new(), X509_free);
    X509* certificate = identity.certificate.get();
    // Versions count from zero, so 2 means X.509 v3, the one that allows extensions.
    X509_set_version(certificate, 2);
    // Distinct serial numbers within the process matter because CMS can name a signer by issuer
    // and serial number; atomic, so that parallel callers get different ones.
    static std::atomic<long> serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
    // Starts a day in the past and ends 3650 days ahead, so the certificate is valid now even if
    // clocks differ a little.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -86400);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400L * 3650);
    X509_set_pubkey(certificate, identity.key.get());
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Test"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    // Without an issuer the certificate is its own, which is why the subject name is filled in
    // above before it is copied as the issuer name.
    X509* issuerCertificate = issuer ? issuer->certificate.get() : certificate;
    X509_set_issuer_name(certificate, X509_get_subject_name(issuerCertificate));
    // Has to precede the authority identifier: that one is taken from the issuer's subject key
    // identifier, and a self-signed certificate is its own issuer.
    addExtension(certificate, issuerCertificate, NID_subject_key_identifier, "hash");
    addExtension(certificate, issuerCertificate, NID_authority_key_identifier, "keyid:always");
    // Chain verification accepts an issuer just when it is marked as an authority and may sign
    // certificates; the other branch makes an end certificate for code signing.
    if (isAuthority) {
        addExtension(certificate, issuerCertificate, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(certificate, issuerCertificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(certificate, issuerCertificate, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(certificate, issuerCertificate, NID_key_usage, "critical,digitalSignature");
        addExtension(certificate, issuerCertificate, NID_ext_key_usage, "codeSigning");
    }
    EVP_PKEY* signingKey = issuer ? issuer->key.get() : identity.key.get();
    // The signature covers the fields and extensions set above, so a later change needs another
    // signing.
    require(X509_sign(certificate, signingKey, EVP_sha256()) > 0, "X509_sign");
    return identity;
}

// Goes from the top down because each certificate needs its issuer's key and name. makeIdentity
// reads the issuer during the call and keeps no pointer to it, so the chain can be returned by
// value.
TestCertificateChain TestCertificateChain::make(const std::string& prefix) {
    TestCertificateChain chain;
    chain.root = makeIdentity(prefix + " Root CA", nullptr, true);
    chain.intermediate = makeIdentity(prefix + " Developer ID Certification Authority", &chain.root, true);
    chain.leaf =
        makeIdentity("Developer ID Application: " + prefix + " (TEAM123456)", &chain.intermediate, false);
    return chain;
}

// Builds a 64-bit Mach-O file: commands in the first page, code from 4096 on, then the signature.
// Load commands and code are completed first, next the directories hash them, then the CMS signs
// the directories, and the super blob goes on the end. Reversing any of these steps would leave a
// hash that does not match its bytes.
MachOImage makeMachO(const MachOOptions& options) {
    MachOImage image;
    const uint32_t cpuType = options.cpuType ? options.cpuType : macho::hostCPUType();
    const bool signedFile = options.signature != MachOOptions::Signature::none;
    constexpr uint32_t headerSize = 32;
    constexpr uint32_t uuidCommandSize = 24;
    // A __TEXT segment with one __info_plist section, when the program carries its Info.plist.
    constexpr uint32_t segmentCommandSize = 72 + 80;
    const uint32_t segmentSize = options.embeddedInfoPlist ? segmentCommandSize : 0;
    // A signed file without an Info.plist has 24 + 0 + 16 = 40 bytes of commands, and one with it
    // 24 + 152 + 16 = 192, which fits well before the code at 4096.
    const uint32_t commandsSize = uuidCommandSize + segmentSize + (signedFile ? 16 : 0);
    const uint64_t codeStart = kPageSize;
    const uint64_t codeEnd = codeStart + options.codeSize;
    // Rounds up to a multiple of 16: 100 bytes of code end at 4196, and 4211 / 16 * 16 gives 4208.
    const uint64_t signatureOffset = (codeEnd + 15) / 16 * 16;
    // Room for the page hashes of every code directory besides the rest; the
    // size is in the load command, which the pages cover, so it is fixed first.
    const uint64_t pageCount = (signatureOffset + kPageSize - 1) / kPageSize;
    // Counts the largest digest, 64 bytes, for each page and hash type: two pages and one type
    // give 65536 + 128 = 65664.
    const auto signatureReserve =
        static_cast<uint32_t>(kSignatureReserve + pageCount * EVP_MAX_MD_SIZE * options.hashTypes.size());

    auto& file = image.bytes;
    // Zero-filled up to the signature, so the fields, name padding and gaps not written below are
    // zero, and the bytes stay the same from run to run.
    file.assign(signatureOffset, 0);
    putLE32(file, 0, macho::kMagic64);
    putLE32(file, 4, cpuType);
    putLE32(file, 8, cpuType == macho::kCPUTypeX86_64 ? 3 : 0);
    putLE32(file, 12, 2);  // executable
    // Counts the UUID command plus the optional segment and signature commands; it must agree with
    // commandsSize.
    putLE32(file, 16, (signedFile ? 2 : 1) + (options.embeddedInfoPlist ? 1 : 0));
    putLE32(file, 20, commandsSize);
    putLE32(file, 24, 0);
    putLE32(file, headerSize, 0x1B);  // UUID
    putLE32(file, headerSize + 4, uuidCommandSize);
    // Depends on the position and the CPU type alone, which keeps the UUID reproducible.
    for (uint32_t i = 0; i < 16; ++i) file[headerSize + 8 + i] = static_cast<uint8_t>(i * 7 + cpuType);
    // The product alone repeats every 256 bytes, which would make full pages identical. The
    // shifted term tells them apart: byte 4096 becomes 16 and byte 8192 becomes 32.
    for (uint64_t i = codeStart; i < codeEnd; ++i) file[i] = static_cast<uint8_t>((i * 31) ^ (i >> 8));
    if (options.embeddedInfoPlist) {
        const auto& plist = *options.embeddedInfoPlist;
        // The property list is laid over the start of the code, so a longer one would run past the
        // code's end.
        require(plist.size() <= options.codeSize, "embedded Info.plist larger than the code");
        const uint64_t segment = headerSize + uuidCommandSize;
        putLE32(file, segment, macho::kLoadCommandSegment64);
        putLE32(file, segment + 4, segmentCommandSize);
        // Names are fixed 16-byte fields; the bytes after the 6 copied here are already zero.
        std::memcpy(file.data() + segment + 8, "__TEXT", 6);
        putLE32(file, segment + 64, 1);  // sections
        // The section header follows directly after the 72-byte segment header and takes the
        // remaining 80 bytes of the command.
        const uint64_t section = segment + 72;
        std::memcpy(file.data() + section, "__info_plist", 12);
        std::memcpy(file.data() + section + 16, "__TEXT", 6);
        // The size field has 64 bits; the low half is written and the high half stays zero.
        putLE32(file, section + 40, static_cast<uint32_t>(plist.size()));
        putLE32(file, section + 48, static_cast<uint32_t>(codeStart));
        // Replaces the generated code bytes, so it must be done before the pages are hashed.
        std::copy(plist.begin(), plist.end(), file.begin() + static_cast<std::ptrdiff_t>(codeStart));
    }
    if (!signedFile) return image;

    image.codeSignatureCommandOffset = headerSize + uuidCommandSize + segmentSize;
    putLE32(file, image.codeSignatureCommandOffset, macho::kLoadCommandCodeSignature);
    putLE32(file, image.codeSignatureCommandOffset + 4, 16);
    putLE32(file, image.codeSignatureCommandOffset + 8, static_cast<uint32_t>(signatureOffset));
    // States the reserved size, not the used one. The command lies in the first hashed page, so it
    // cannot be corrected once the real size is known.
    putLE32(file, image.codeSignatureCommandOffset + 12, signatureReserve);

    SpecialSlots specialSlots;
    if (options.embeddedInfoPlist) specialSlots[macho::kSlotInfoPlist] = *options.embeddedInfoPlist;
    // Takes the slot over when both are given, so a file can embed one property list and have its
    // signature bind another.
    if (options.infoPlist) specialSlots[macho::kSlotInfoPlist] = *options.infoPlist;
    if (options.codeResources) specialSlots[macho::kSlotResourceDirectory] = *options.codeResources;
    std::vector<uint8_t> entitlementsBlob;
    if (options.entitlements) {
        appendBE32(entitlementsBlob, kEntitlementsMagic);
        // The length counts the 8-byte header as well as the text. The special slot hashes this
        // whole blob, header included.
        appendBE32(entitlementsBlob, static_cast<uint32_t>(8 + options.entitlements->size()));
        entitlementsBlob.insert(entitlementsBlob.end(), options.entitlements->begin(),
                                options.entitlements->end());
        specialSlots[macho::kSlotEntitlements] = entitlementsBlob;
    }

    // Blobs: code directories, the entitlements, then the signature wrapper.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> blobs;
    for (std::size_t i = 0; i < options.hashTypes.size(); ++i) {
        // The code limit is the start of the signature, so the hashes cover the header, commands
        // and code but not the signature that holds them.
        auto directory = codeDirectory(file, static_cast<uint32_t>(signatureOffset), options.hashTypes[i],
                                       options, specialSlots);
        // Kept as a copy before the move below, because the CMS signature is later made from this
        // list.
        image.codeDirectories.push_back(directory);
        // The first hash type fills the main slot and the others take consecutive alternate slots,
        // the second type getting the first of them.
        blobs.emplace_back(i == 0 ? macho::kSlotCodeDirectory
                                  : macho::kSlotAlternateCodeDirectories + static_cast<uint32_t>(i - 1),
                           std::move(directory));
    }
    if (options.entitlements) blobs.emplace_back(macho::kSlotEntitlements, entitlementsBlob);
    std::vector<uint8_t> cms;
    // Ready-made bytes given in cmsInstead are used as they are, and then no signer is needed.
    if (options.signature == MachOOptions::Signature::cms)
        cms = options.cmsInstead ? *options.cmsInstead : cmsSignature(image.codeDirectories, options);
    // Added for ad hoc signatures too, where it is an empty blob of 8 bytes.
    std::vector<uint8_t> wrapper;
    appendBE32(wrapper, macho::kBlobWrapperMagic);
    appendBE32(wrapper, static_cast<uint32_t>(8 + cms.size()));
    wrapper.insert(wrapper.end(), cms.begin(), cms.end());
    blobs.emplace_back(macho::kSlotSignature, std::move(wrapper));

    std::vector<uint8_t> superBlob;
    appendBE32(superBlob, macho::kEmbeddedSignatureMagic);
    // Placeholder for the total length, filled in once the blobs are appended.
    appendBE32(superBlob, 0);
    appendBE32(superBlob, static_cast<uint32_t>(blobs.size()));
    // Offsets count from the start of the super blob: 12 bytes of header and 8 for each index
    // entry, so with two blobs the first begins at 28.
    uint32_t offset = 12 + 8 * static_cast<uint32_t>(blobs.size());
    for (const auto& [type, blob] : blobs) {
        appendBE32(superBlob, type);
        appendBE32(superBlob, offset);
        offset += static_cast<uint32_t>(blob.size());
    }
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        // The recorded positions are file offsets: where the signature starts plus what has been
        // appended so far. Blob 0 is the main code directory as long as hashTypes is not empty.
        if (i == 0) image.codeDirectoryOffset = signatureOffset + superBlob.size();
        if (blobs[i].first == macho::kSlotEntitlements)
            image.entitlementsOffset = signatureOffset + superBlob.size();
        if (blobs[i].first == macho::kSlotSignature) {
            image.cmsBlobOffset = signatureOffset + superBlob.size();
            image.cmsSize = cms.size();
        }
        superBlob.insert(superBlob.end(), blobs[i].second.begin(), blobs[i].second.end());
    }
    // Written before the padding, so the length counts the blobs and not the zeros after them.
    putBE32(superBlob, 4, static_cast<uint32_t>(superBlob.size()));
    require(superBlob.size() <= signatureReserve, "signature too large");
    // Fills up to the size promised in the load command, so the file ends exactly where the
    // command says.
    superBlob.resize(signatureReserve, 0);

    image.codeOffset = codeStart;
    image.signatureOffset = signatureOffset;
    image.signatureSize = signatureReserve;
    file.insert(file.end(), superBlob.begin(), superBlob.end());
    return image;
}

// The size includes the 8-byte header; the rest is zero. Smaller sizes are refused because the
// header would not fit.
std::vector<uint8_t> makeBlob(uint32_t magic, std::size_t size) {
    require(size >= 8, "blob shorter than its header");
    std::vector<uint8_t> blob(size, 0);
    putBE32(blob, 0, magic);
    putBE32(blob, 4, static_cast<uint32_t>(size));
    return blob;
}

// Makes a code directory that has an identifier but no hashes, padded with zeros to the requested
// size, for tests of blob handling that need no real code.
std::vector<uint8_t> makeCodeDirectoryBlob(const std::string& identifier, uint8_t hashType,
                                           std::size_t size) {
    constexpr uint32_t kHeaderSize = 44;
    // The 1 is for the terminating zero: "abc" gives 44 + 3 + 1 = 48. No slots are declared, so
    // the offset merely marks the end of the identifier.
    const uint32_t hashOffset = kHeaderSize + static_cast<uint32_t>(identifier.size()) + 1;
    require(size >= hashOffset, "code directory shorter than its header and identifier");
    std::vector<uint8_t> blob;
    appendBE32(blob, macho::kCodeDirectoryMagic);
    appendBE32(blob, static_cast<uint32_t>(size));
    appendBE32(blob, 0x20001);  // version
    appendBE32(blob, macho::kCodeDirectoryFlagAdhoc);
    appendBE32(blob, hashOffset);
    appendBE32(blob, kHeaderSize);  // identifier offset
    appendBE32(blob, 0);            // special slots
    appendBE32(blob, 0);            // code slots
    appendBE32(blob, 0);            // code limit
    const auto algorithm = macho::hashAlgorithm(hashType);
    // A hash type without a known algorithm gets size 0, so a directory of an unsupported type can
    // still be built.
    blob.push_back(static_cast<uint8_t>(algorithm ? algorithm->length : 0));
    blob.push_back(hashType);
    blob.push_back(0);   // platform
    blob.push_back(12);  // page size
    appendBE32(blob, 0);
    blob.insert(blob.end(), identifier.begin(), identifier.end());
    // Supplies the identifier's terminating zero along with the padding; the check above ensures
    // that there is room for it.
    blob.resize(size, 0);
    return blob;
}

// Keeps index and blobs apart, so two entries can name the same blob, entries can come in any
// order, and a blob can be left unnamed.
std::vector<uint8_t> makeSuperBlob(const std::vector<std::vector<uint8_t>>& blobs,
                                   const std::vector<SignatureIndexEntry>& index) {
    std::vector<uint8_t> superBlob;
    appendBE32(superBlob, macho::kEmbeddedSignatureMagic);
    appendBE32(superBlob, 0);
    appendBE32(superBlob, static_cast<uint32_t>(index.size()));
    std::vector<uint32_t> offsets;
    // The blobs start after the index, so its length counts here and not the number of blobs:
    // three entries give 36. The sum has 64 bits so that it cannot wrap before the check below.
    uint64_t offset = 12 + 8 * uint64_t{index.size()};
    for (const auto& blob : blobs) {
        offsets.push_back(static_cast<uint32_t>(offset));
        offset += blob.size();
    }
    // Runs before any offset is written, so a value cut to 32 bits above never reaches the index.
    require(offset <= UINT32_MAX, "signature too large");
    for (const auto& entry : index) {
        require(entry.blob < blobs.size(), "index entry naming no blob");
        appendBE32(superBlob, entry.type);
        appendBE32(superBlob, offsets[entry.blob]);
    }
    superBlob.reserve(offset);
    for (const auto& blob : blobs) superBlob.insert(superBlob.end(), blob.begin(), blob.end());
    putBE32(superBlob, 4, static_cast<uint32_t>(superBlob.size()));
    return superBlob;
}

// Wraps given signature bytes, well formed or not, in the smallest file that points to them: a
// 32-byte header and one 16-byte command, hence the offset 48.
std::vector<uint8_t> makeMachOAroundSignature(const std::vector<uint8_t>& signature) {
    constexpr uint32_t kSignatureOffset = 48;
    std::vector<uint8_t> file(kSignatureOffset, 0);
    putLE32(file, 0, macho::kMagic64);
    putLE32(file, 4, macho::hostCPUType());
    putLE32(file, 12, 2);   // an executable
    putLE32(file, 16, 1);   // one load command
    putLE32(file, 20, 16);  // of 16 bytes
    putLE32(file, 32, macho::kLoadCommandCodeSignature);
    putLE32(file, 36, 16);
    putLE32(file, 40, kSignatureOffset);
    putLE32(file, 44, static_cast<uint32_t>(signature.size()));
    file.insert(file.end(), signature.begin(), signature.end());
    return file;
}

// Writes the big-endian index of slices, then each slice at a page boundary. The index takes 8
// bytes plus 20 for each slice and must stay below 4096, where the first slice begins, which
// leaves room for 204.
std::vector<uint8_t> makeUniversal(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& slices) {
    std::vector<uint8_t> file;
    appendBE32(file, macho::kFatMagic);
    appendBE32(file, static_cast<uint32_t>(slices.size()));
    uint64_t offset = kPageSize;
    std::vector<uint64_t> offsets;
    for (const auto& [cpuType, bytes] : slices) {
        appendBE32(file, cpuType);
        appendBE32(file, cpuType == macho::kCPUTypeX86_64 ? 3 : 0);
        appendBE32(file, static_cast<uint32_t>(offset));
        appendBE32(file, static_cast<uint32_t>(bytes.size()));
        appendBE32(file, 12);
        offsets.push_back(offset);
        // Rounds up to the next page, and leaves an exact multiple alone: a slice of 5000 bytes at
        // 4096 ends at 9096, so the next starts at 12288.
        offset = (offset + bytes.size() + kPageSize - 1) / kPageSize * kPageSize;
    }
    for (std::size_t i = 0; i < slices.size(); ++i) {
        // Pads with zeros from the end of the index or the previous slice up to this slice's
        // offset.
        file.resize(offsets[i], 0);
        file.insert(file.end(), slices[i].second.begin(), slices[i].second.end());
    }
    return file;
}

// Wraps any text as the compressed table of contents of a xar file, whether or not it is valid
// XML, so malformed tables can be tested too.
std::vector<uint8_t> makeXarWithTOC(const std::string& toc) {
    // The bound is the worst case; compress2 replaces it with the real size, to which the buffer
    // is then cut.
    uLongf compressedSize = compressBound(static_cast<uLong>(toc.size()));
    std::vector<uint8_t> compressed(compressedSize);
    require(compress2(compressed.data(), &compressedSize, reinterpret_cast<const Bytef*>(toc.data()),
                      static_cast<uLong>(toc.size()), Z_BEST_COMPRESSION) == Z_OK,
            "compress");
    compressed.resize(compressedSize);
    std::vector<uint8_t> file;
    appendBE32(file, 0x78617221);
    // These four bytes are two big-endian 16-bit fields. The first, 28, is the header's own size:
    // 4 + 2 + 2 + 8 + 8 + 4.
    file.push_back(0);
    file.push_back(28);
    file.push_back(0);
    file.push_back(1);
    appendBE64(file, compressed.size());
    appendBE64(file, toc.size());
    appendBE32(file, 1);
    file.insert(file.end(), compressed.begin(), compressed.end());
    // The zeros match the places that makeXar declares: a checksum at 0 of 20 bytes and a
    // signature at 20 of 256 bytes.
    file.resize(file.size() + 20 + 256, 0);  // heap: checksum and signature
    return file;
}

// Makes the parts of a table crowded with namespaces: 32 nested elements, each declaring a prefix,
// and a tag with 32 attributes. The tag uses the innermost prefix, n31, so it is well formed just
// between open and close.
CrowdedTOCPieces crowdedTOCPieces() {
    CrowdedTOCPieces pieces;
    for (int i = 0; i < 32; ++i) {
        pieces.open += "<n" + std::to_string(i) + ":w xmlns:n" + std::to_string(i) + "=\"urn:n\">";
        // Puts the new end tag in front, since the innermost element closes first: after two
        // rounds the text is "</n1:w></n0:w>".
        pieces.close = "</n" + std::to_string(i) + ":w>" + pieces.close;
    }
    pieces.tag = "<n31:f";
    for (int i = 0; i < 32; ++i) pieces.tag += " n31:a" + std::to_string(i) + "=\"v\"";
    pieces.tag += "/>";
    return pieces;
}

// Writes one signature element for each outer entry, holding that entry's certificates in order;
// an empty list gives an unsigned archive. The signature bytes in the heap are zeros, so the
// certificates can be read but no signature would verify.
std::vector<uint8_t> makeXar(const std::vector<std::vector<std::vector<uint8_t>>>& signatures) {
    std::string toc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xar>\n <toc>\n"
        "  <checksum style=\"sha1\"><offset>0</offset><size>20</size></checksum>\n"
        "  <creation-time>2024-01-01T00:00:00</creation-time>\n";
    for (const auto& certificates : signatures) {
        toc +=
            "  <signature style=\"RSA\"><offset>20</offset><size>256</size>\n"
            "   <KeyInfo xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><X509Data>\n";
        for (const auto& der : certificates) {
            const std::string encoded = base64Encode(der);
            // Wrapped the way XML writers wrap long base64 text.
            std::string wrapped;
            // Every piece ends with a line break, the shorter last one included, so a reader has
            // to skip white space inside the base64 text.
            for (std::size_t i = 0; i < encoded.size(); i += 64) wrapped += encoded.substr(i, 64) + "\n";
            toc += "    <X509Certificate>" + wrapped + "</X509Certificate>\n";
        }
        toc += "   </X509Data></KeyInfo>\n  </signature>\n";
    }
    toc += "  <file id=\"1\"><name>Distribution</name><type>file</type></file>\n </toc>\n</xar>\n";
    return makeXarWithTOC(toc);
}

// Replaces an existing file. The mode is changed after closing, once the bytes have been handed
// over; without the executable flag the file keeps the mode it has.
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes, bool executable) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    require(static_cast<bool>(stream), "open for writing");
    stream.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    stream.close();
    if (executable) ::chmod(path.c_str(), 0755);
}

}  // namespace qm::test
