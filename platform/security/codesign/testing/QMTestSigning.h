#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace qm::test {

// A key pair with its certificate, made in the test.
struct TestIdentity {
    std::shared_ptr<EVP_PKEY> key;
    std::shared_ptr<X509> certificate;

    std::vector<uint8_t> der() const;
    std::string pem() const;
    std::string commonName;
};

// Adds the extension `nid`, written as OpenSSL's configuration text
// ("critical,CA:TRUE"), to a certificate that `issuer` signs (the certificate
// itself when self-signed). Throws when the text does not make an extension.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value);

// Issued by `issuer`, or self-signed without one. Authorities may sign
// certificates; a leaf is for code signing. The key is a new P-256 key
// unless one is given.
TestIdentity makeIdentity(const std::string& commonName, const TestIdentity* issuer, bool isAuthority,
                          std::shared_ptr<EVP_PKEY> key = nullptr);

// root → intermediate → "Developer ID Application: …" leaf.
struct TestCertificateChain {
    TestIdentity root;
    TestIdentity intermediate;
    TestIdentity leaf;
    static TestCertificateChain make(const std::string& prefix = "Quillmark Test");
};

struct MachOOptions {
    enum class Signature { none, adHoc, cms };
    Signature signature = Signature::adHoc;
    std::string identifier = "com.example.tool";
    std::optional<std::string> teamIdentifier;
    // One code directory per hash type, the first being the primary.
    std::vector<uint8_t> hashTypes{2};
    uint32_t cpuType = 0;  // the machine's when 0
    std::size_t codeSize = 6000;
    // For a CMS signature: the signer and the further certificates the
    // signature carries, in the order given.
    const TestIdentity* signer = nullptr;
    std::vector<const TestIdentity*> certificates;
    // Signs with this identity's key while the signature names the signer's
    // certificate and carries it: a chain copied from another program.
    const TestIdentity* forgingKey = nullptr;
    // Carried instead of a CMS signature over this file: another file's.
    std::optional<std::vector<uint8_t>> cmsInstead;

    // What the code directories bind besides the pages: the bytes of the
    // bundle's Info.plist (slot 1) and resource seal (slot 3), and an
    // entitlements text carried as a blob of the signature (slot 5).
    std::optional<std::vector<uint8_t>> infoPlist;
    // An Info.plist carried in the program's __TEXT,__info_plist section,
    // at the start of the code, and bound by slot 1 unless infoPlist is given.
    std::optional<std::vector<uint8_t>> embeddedInfoPlist;
    std::optional<std::vector<uint8_t>> codeResources;
    std::optional<std::string> entitlements;
};

// A generated thin 64-bit Mach-O file and where its parts lie, for tests
// that damage it.
struct MachOImage {
    std::vector<uint8_t> bytes;
    // Each code directory blob as written, primary first.
    std::vector<std::vector<uint8_t>> codeDirectories;
    uint64_t headerSizeOfCommandsOffset = 20;
    uint64_t codeSignatureCommandOffset = 0;
    uint64_t signatureOffset = 0;
    uint64_t signatureSize = 0;
    uint64_t cmsBlobOffset = 0;  // of the blob wrapper, 0 when none
    uint64_t cmsSize = 0;        // of its payload
    uint64_t codeDirectoryOffset = 0;
    uint64_t entitlementsOffset = 0;  // of the blob, 0 when none
    // Where the pages start; everything up to signatureOffset is signed.
    uint64_t codeOffset = 0;

    std::vector<uint8_t> cms() const;
};

MachOImage makeMachO(const MachOOptions& options);

// Signatures laid out by hand, for tests of what the reader accepts and what
// it costs. A blob of `size` bytes (at least 8): its magic and length, then
// zeros.
std::vector<uint8_t> makeBlob(uint32_t magic, std::size_t size);
// An ad-hoc code directory of no hashes naming `identifier`, padded with
// zeros to `size` bytes (at least its header and identifier).
std::vector<uint8_t> makeCodeDirectoryBlob(const std::string& identifier, uint8_t hashType, std::size_t size);
// An embedded signature whose blobs lie one after another behind its index,
// in the order given; each index entry names its type and the blob it points
// at by number, so that several entries may name one blob.
struct SignatureIndexEntry {
    uint32_t type;
    std::size_t blob;
};
std::vector<uint8_t> makeSuperBlob(const std::vector<std::vector<uint8_t>>& blobs,
                                   const std::vector<SignatureIndexEntry>& index);
// A thin 64-bit Mach-O file of the machine's CPU holding only its header, its
// code signature command and `signature`.
std::vector<uint8_t> makeMachOAroundSignature(const std::vector<uint8_t>& signature);

// The pieces of a table of contents whose every tag is at the package
// reader's caps: `open` nests 32 elements that each declare a namespace,
// `close` ends them, and `tag`, repeated between the two, is an empty element
// of 32 attributes in the innermost namespace.
struct CrowdedTOCPieces {
    std::string open;
    std::string tag;
    std::string close;
};
CrowdedTOCPieces crowdedTOCPieces();

// A universal file of the given (CPU type, thin file) slices.
std::vector<uint8_t> makeUniversal(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& slices);

// A xar archive whose table of contents has one <signature> per entry,
// each with the given DER certificates.
std::vector<uint8_t> makeXar(const std::vector<std::vector<std::vector<uint8_t>>>& signatures);
// A xar archive around the given table of contents text.
std::vector<uint8_t> makeXarWithTOC(const std::string& toc);

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes, bool executable = false);

}  // namespace qm::test
