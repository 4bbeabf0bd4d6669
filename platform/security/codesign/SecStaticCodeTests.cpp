/*
 * Builds signed, unsigned and deliberately damaged program files in memory, writes them to a
 * temporary directory and checks what SecStaticCode reports about them. The usual path runs from
 * MachOOptions through makeMachO to a MachOImage, whose recorded offsets let a test patch exact
 * bytes before informationOf stores the file and reads its signing information back. Signers come
 * from one certificate chain shared by the whole process, so expected names and certificate bytes
 * can be compared with what comes back. A damaged file must either give no information at all or,
 * where the signature can still be parsed, keep its claims while signatureIsValid turns false. A
 * few tests skip the file and hand bytes straight to the CMS and byte source functions.
 */
#include "platform/security/codesign/SecStaticCode.h"

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>

#include "platform/defaults/QMPropertyListReader.h"
#include "platform/security/codesign/QMByteSource.h"
#include "platform/security/codesign/QMMachOSignature.h"
#include "platform/security/codesign/QMSignatureVerification.h"
#include "platform/security/codesign/QMSignedCodeReadGate.h"
#include "platform/security/codesign/SecTrust.h"
#include "platform/security/codesign/testing/QMTestSigning.h"
#include "tests/support/QMPropertyListFixtures.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

using test::MachOImage;
using test::MachOOptions;

std::vector<uint8_t> sha256Prefix(const std::vector<uint8_t>& bytes) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), value, &length, EVP_sha256(), nullptr);
    // SHA-256 yields 32 bytes and the last 12 are dropped. The 20 that remain are as many as a
    // whole SHA-1 digest has, so hashes of both kinds have one length in the CDHash list.
    return {value, value + 20};
}

std::vector<uint8_t> sha1(const std::vector<uint8_t>& bytes) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), value, &length, EVP_sha1(), nullptr);
    // SHA-1 gives exactly 20 bytes, so unlike sha256Prefix nothing is cut off here.
    return {value, value + length};
}

// Built on the first call and kept until the process ends. Options and tests hold pointers to its
// members and compare results with them, so it must stay one instance at one address: a second
// chain would have different keys and certificates.
const test::TestCertificateChain& chain() {
    static const auto instance = test::TestCertificateChain::make();
    return instance;
}

MachOOptions cmsOptions() {
    MachOOptions options;
    options.signature = MachOOptions::Signature::cms;
    options.identifier = "com.example.signed";
    options.teamIdentifier = "TEAM123456";
    // These pointers lead into the static chain, so copies of the options stay usable after this
    // function returns.
    options.signer = &chain().leaf;
    // Root before intermediate, and the signer separately, is on purpose: a result that merely
    // repeated this order would fail the test that expects the signer first.
    options.certificates = {&chain().root, &chain().intermediate};
    return options;
}

class SecStaticCodeTest : public ::testing::Test {
  protected:
    // Writes the bytes over the same file on each call, so one test may call it repeatedly. An
    // empty result has two possible causes, no code object for the path or a code object without
    // signing information, and a test that must tell them apart has to call SecStaticCode itself.
    std::optional<SecCodeSigningInformation> informationOf(const std::vector<uint8_t>& bytes) {
        const std::string path = directory_ / "program";
        test::writeFile(path, bytes, true);
        const auto code = SecStaticCode::createWithPath(path);
        if (!code) return std::nullopt;
        return code->copySigningInformation();
    }

    // Trust is judged against the anchors under this root: none.
    test::TemporarySystemRoot root_;
    // GoogleTest makes a new fixture object for each test, so files written by one test are not
    // seen by another.
    test::TemporaryDirectory directory_;
};

TEST_F(SecStaticCodeTest, AdHocSignatureHasIdentifierAndCDHashButNoCertificates) {
    // Empty options stand for the helper's defaults, which the expectations below spell out: ad
    // hoc signing, one SHA-256 code directory and the identifier com.example.tool.
    const MachOImage image = test::makeMachO({});
    const auto information = informationOf(image.bytes);
    ASSERT_TRUE(information);
    EXPECT_EQ(information->identifier, "com.example.tool");
    EXPECT_FALSE(information->teamIdentifier);
    EXPECT_EQ(information->flags, macho::kCodeDirectoryFlagAdhoc);
    EXPECT_EQ(information->digestAlgorithms, std::vector<uint32_t>{2});
    ASSERT_TRUE(information->cdHashes);
    // The CDHash is computed here from the code directory bytes alone, not from the whole file.
    // That is why later tests can change code and still expect the same CDHash.
    EXPECT_EQ(*information->cdHashes,
              std::vector<std::vector<uint8_t>>{sha256Prefix(image.codeDirectories[0])});
    EXPECT_FALSE(information->certificates);
}

TEST_F(SecStaticCodeTest, CMSSignatureGivesTheChainSigningCertificateFirst) {
    // The signature lists root and intermediate before the leaf; the chain
    // comes back ordered from the signer.
    const auto information = informationOf(test::makeMachO(cmsOptions()).bytes);
    ASSERT_TRUE(information);
    EXPECT_EQ(information->identifier, "com.example.signed");
    EXPECT_EQ(information->teamIdentifier, "TEAM123456");
    EXPECT_EQ(information->flags, 0u);
    ASSERT_TRUE(information->certificates);
    // Names are gathered in the order returned and compared as a list, so a missing, extra or
    // misplaced certificate fails the test.
    std::vector<std::string> names;
    for (const auto& certificate : *information->certificates)
        names.push_back(*certificate->copyCommonName());
    EXPECT_EQ(names, (std::vector<std::string>{chain().leaf.commonName, chain().intermediate.commonName,
                                               chain().root.commonName}));
    // A name can be shared by two certificates, so the first one is also compared by its DER
    // encoding with the very leaf that signed.
    EXPECT_EQ((*information->certificates)[0]->copyData(), chain().leaf.der());
}

TEST_F(SecStaticCodeTest, EveryCodeDirectoryGivesItsAlgorithmAndTruncatedHash) {
    MachOOptions options;
    // The order matters: the algorithm list and the CDHash list are both expected in the order of
    // the code directories, so entry 0 is SHA-1 in both and entry 1 is SHA-256 in both.
    options.hashTypes = {macho::kHashTypeSHA1, macho::kHashTypeSHA256};
    const MachOImage image = test::makeMachO(options);
    const auto information = informationOf(image.bytes);
    ASSERT_TRUE(information);
    EXPECT_EQ(information->digestAlgorithms, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(*information->cdHashes,
              (std::vector<std::vector<uint8_t>>{sha1(image.codeDirectories[0]),
                                                 sha256Prefix(image.codeDirectories[1])}));
}

TEST_F(SecStaticCodeTest, UniversalFileIsReadInTheMachinesSliceElseTheFirst) {
    const uint32_t host = macho::hostCPUType();
    // Picks a CPU type that is certain to differ from the host's. On an ARM64 host it is x86-64,
    // on any other host it is ARM64.
    const uint32_t other = host == macho::kCPUTypeARM64 ? macho::kCPUTypeX86_64 : macho::kCPUTypeARM64;
    const auto slice = [](uint32_t cpu, const char* identifier) {
        MachOOptions options;
        options.cpuType = cpu;
        options.identifier = identifier;
        return test::makeMachO(options).bytes;
    };
    // The host's slice is placed second, so a reader that simply took the first slice would report
    // "other" and fail.
    auto information =
        informationOf(test::makeUniversal({{other, slice(other, "other")}, {host, slice(host, "host")}}));
    ASSERT_TRUE(information);
    EXPECT_EQ(information->identifier, "host");

    // Neither CPU type is one of the two used above, so no slice matches the machine and the first
    // in file order is expected.
    information =
        informationOf(test::makeUniversal({{0x12, slice(0x12, "first")}, {0x13, slice(0x13, "second")}}));
    ASSERT_TRUE(information);
    EXPECT_EQ(information->identifier, "first");
}

// Three outcomes are kept apart: an unsigned Mach-O file gives information with empty fields, a
// text or empty file gives no information, and a missing path gives no code object at all.
TEST_F(SecStaticCodeTest, UnsignedProgramHasNoIdentifierAndOtherFilesNoInformation) {
    MachOOptions options;
    options.signature = MachOOptions::Signature::none;
    const auto information = informationOf(test::makeMachO(options).bytes);
    ASSERT_TRUE(information);
    EXPECT_FALSE(information->identifier);
    EXPECT_FALSE(information->certificates);

    const std::string text = "#!/bin/sh\necho hello\n";
    EXPECT_FALSE(informationOf({text.begin(), text.end()}));
    EXPECT_FALSE(informationOf({}));
    EXPECT_FALSE(SecStaticCode::createWithPath(directory_ / "missing"));
}

// An output stream does not create directories and would fail silently without them, hence the
// first step. An existing file is replaced, and the temporary stream closes at the end of its
// statement, so the text is on disk when the function returns.
void writeText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

// The name goes into the XML exactly as given, which lets a test put in an empty string or a path
// with parent steps.
std::string infoPlist(const std::string& executable) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.example.app</string>"
           "<key>CFBundleExecutable</key><string>" +
           executable + "</string></dict></plist>\n";
}

TEST_F(SecStaticCodeTest, BundleStandsForItsMainExecutable) {
    const std::string app = directory_ / "Tool.app";
    writeText(app + "/Contents/Info.plist", infoPlist("Tool"));
    MachOOptions options;
    options.identifier = "com.example.app";
    std::filesystem::create_directories(app + "/Contents/MacOS");
    test::writeFile(app + "/Contents/MacOS/Tool", test::makeMachO(options).bytes, true);

    const std::string framework = directory_ / "Kit.framework";
    // Writing the list under Versions/Current/Resources also creates Versions/Current, so the
    // framework's executable can be written next without making a directory first. The application
    // needs Contents/MacOS created by hand because its list lies elsewhere.
    writeText(framework + "/Versions/Current/Resources/Info.plist", infoPlist("Kit"));
    options.identifier = "com.example.kit";
    test::writeFile(framework + "/Versions/Current/Kit", test::makeMachO(options).bytes);

    // The same application is opened with and without a trailing slash, and both must give the
    // same executable path, with no doubled slash in it.
    for (const auto& [bundle, executable, identifier] :
         {std::tuple{app, app + "/Contents/MacOS/Tool", "com.example.app"},
          std::tuple{app + "/", app + "/Contents/MacOS/Tool", "com.example.app"},
          std::tuple{framework, framework + "/Versions/Current/Kit", "com.example.kit"}}) {
        const auto code = SecStaticCode::createWithPath(bundle);
        ASSERT_TRUE(code) << bundle;
        EXPECT_EQ(code->mainExecutablePath(), executable);
        EXPECT_EQ(code->copySigningInformation()->identifier, identifier);
    }
}

TEST_F(SecStaticCodeTest, BundleNamingNoExecutableInsideIsNoCode) {
    test::writeFile(directory_ / "outside", test::makeMachO({}).bytes);
    for (const std::string name : {"../../outside", "", "Missing"}) {
        const std::string app = directory_ / "Bad.app";
        // Starts each round from nothing, so only the Info.plist written next can decide the
        // result.
        std::filesystem::remove_all(app);
        writeText(app + "/Contents/Info.plist", infoPlist(name));
        EXPECT_FALSE(SecStaticCode::createWithPath(app)) << name;
    }
    // Two more ways to fail: an Info.plist that cannot be parsed, and below it a directory without
    // any Info.plist.
    writeText(directory_ / "Broken.app/Contents/Info.plist", "not a property list");
    EXPECT_FALSE(SecStaticCode::createWithPath(directory_ / "Broken.app"));
    std::filesystem::create_directories(directory_ / "Plain");
    EXPECT_FALSE(SecStaticCode::createWithPath(directory_ / "Plain"));
}

TEST_F(SecStaticCodeTest, InfoPlistHoldingNulOrNestedDeeplyNamesNoExecutableInsteadOfStoppingTheProcess) {
    const std::string app = directory_ / "Tool.app";
    std::filesystem::create_directories(app + "/Contents/MacOS");
    // The executable really exists under the name Tool. If a name holding a NUL were cut off at
    // the NUL, it would become Tool, the file would be found and the check below would catch it.
    test::writeFile(app + "/Contents/MacOS/Tool", test::makeMachO({}).bytes, true);
    const auto writeInfoPlist = [&](const std::string& bytes) {
        // Binary mode together with a std::string writes the full length, NUL bytes included.
        std::ofstream(app + "/Contents/Info.plist", std::ios::binary) << bytes;
    };
    writeInfoPlist(test::plistfixture::binaryInfoPlist("Tool"));
    // Proves first that a well-formed binary list works with this layout, so the refusals that
    // follow are due to the list's contents and not to a missing file.
    ASSERT_TRUE(SecStaticCode::createWithPath(app));

    // The NUL case passes an explicit length of 5, because a plain literal would end after the
    // four letters. The deep lists guard against parsing by unbounded recursion, where 100,000
    // levels can use up the stack and end the process before any result exists.
    const struct {
        const char* name;
        std::string bytes;
    } refused[] = {
        {"name holding a NUL", test::plistfixture::binaryInfoPlist(std::string("Tool\0", 5))},
        {"100,000 levels, binary", test::plistfixture::nestedBinary(100'000)},
        {"100,000 levels, XML", test::plistfixture::nestedXml(100'000)},
    };
    for (const auto& item : refused) {
        writeInfoPlist(item.bytes);
        EXPECT_FALSE(SecStaticCode::createWithPath(app)) << item.name;
    }
}

// Damage to a signed file, each of which must end in no information and
// never in a read outside the file.
struct Damage {
    const char* name;
    // Receives the whole image rather than bare bytes, because most edits are placed relative to
    // offsets the builder recorded in it.
    std::function<void(MachOImage&)> apply;
};

// Signature blobs and universal headers store numbers most significant byte first, so 0xFADE0C01
// is written as FA DE 0C 01. The caller must make sure that at + 3 still lies inside the bytes.
void putBE32(std::vector<uint8_t>& bytes, uint64_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}
// The header and load commands of these images are little-endian, so 4096, or 0x1000, is written
// as 00 10 00 00. Using the wrong one of these two helpers would still damage the file, but not in
// the way the case's name says.
void putLE32(std::vector<uint8_t>& bytes, uint64_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

TEST_F(SecStaticCodeTest, DamagedFilesGiveNoSigningInformation) {
    // Fixed offsets follow the 64-bit Mach-O layout: the header takes 32 bytes with the load
    // commands' total size at 20, so the first command has its type at 32 and its size at 36. In
    // the super-blob, length and count are at 4 and 8, then the first index entry's type and
    // offset at 12 and 16. Values such as 0xFFFFFFF0 are chosen so that adding 16 or more wraps in
    // 32 bits, which a bounds check done in 32-bit arithmetic would miss.
    const std::vector<Damage> damages = {
        {"truncated header", [](MachOImage& m) { m.bytes.resize(20); }},
        {"load commands past the end", [](MachOImage& m) { putLE32(m.bytes, 20, 0x7FFFFFF0); }},
        {"load command of size zero", [](MachOImage& m) { putLE32(m.bytes, 36, 0); }},
        {"load command past the area", [](MachOImage& m) { putLE32(m.bytes, 36, 4096); }},
        {"two signature commands",
         [](MachOImage& m) { putLE32(m.bytes, 32, macho::kLoadCommandCodeSignature); }},
        {"signature offset past the end",
         [](MachOImage& m) { putLE32(m.bytes, m.codeSignatureCommandOffset + 8, 0xFFFFFFF0); }},
        {"signature size past the end",
         [](MachOImage& m) { putLE32(m.bytes, m.codeSignatureCommandOffset + 12, 0xFFFFFFF0); }},
        {"signature over the load commands",
         [](MachOImage& m) { putLE32(m.bytes, m.codeSignatureCommandOffset + 8, 0); }},
        {"file cut inside the signature", [](MachOImage& m) { m.bytes.resize(m.signatureOffset + 100); }},
        {"wrong super-blob magic", [](MachOImage& m) { putBE32(m.bytes, m.signatureOffset, 0xFADE0C01); }},
        {"super-blob longer than its space",
         [](MachOImage& m) { putBE32(m.bytes, m.signatureOffset + 4, 0x7FFFFFFF); }},
        {"super-blob count of four billion",
         [](MachOImage& m) { putBE32(m.bytes, m.signatureOffset + 8, 0xFFFFFFFF); }},
        {"blob offset past the super-blob",
         [](MachOImage& m) { putBE32(m.bytes, m.signatureOffset + 16, 0xFFFFFFF0); }},
        {"code directory shorter than its header",
         [](MachOImage& m) { putBE32(m.bytes, m.codeDirectoryOffset + 4, 20); }},
        {"code directory longer than the super-blob",
         [](MachOImage& m) { putBE32(m.bytes, m.codeDirectoryOffset + 4, 0xFFFFFF00); }},
        {"identifier offset past the code directory",
         [](MachOImage& m) { putBE32(m.bytes, m.codeDirectoryOffset + 20, 0x00FFFFFF); }},
        {"unknown hash type", [](MachOImage& m) { m.bytes[m.codeDirectoryOffset + 37] = 99; }},
        {"no code directory", [](MachOImage& m) { putBE32(m.bytes, m.signatureOffset + 12, 7); }},
        {"garbage CMS", [](MachOImage& m) { m.bytes[m.cmsBlobOffset + 8] ^= 0xFF; }},
        {"CMS cut short",
         [](MachOImage& m) {
             // The blob's length counts its own 8-byte header, so 8 is added to half the CMS size.
             // The wrapper thus stays inside the super-blob and passes the bounds checks, and it
             // is the CMS parser that must notice its data ending halfway.
             putBE32(m.bytes, m.cmsBlobOffset + 4, static_cast<uint32_t>(8 + m.cmsSize / 2));
         }},
        {"CMS wrapper past the super-blob",
         [](MachOImage& m) { putBE32(m.bytes, m.cmsBlobOffset + 4, 0xFFFFFFF0); }},
    };
    const MachOImage original = test::makeMachO(cmsOptions());
    // The undamaged file must yield certificates, otherwise the refusals below would prove
    // nothing.
    ASSERT_TRUE(informationOf(original.bytes)->certificates);
    for (const auto& damage : damages) {
        // A fresh copy for each case keeps one damage from hiding behind an earlier one.
        MachOImage image = original;
        damage.apply(image);
        EXPECT_FALSE(informationOf(image.bytes)) << damage.name;
    }
}

TEST_F(SecStaticCodeTest, DamagedUniversalHeadersGiveNoSigningInformation) {
    const auto thin = test::makeMachO({}).bytes;
    // One slice keeps the offsets simple: the header is 8 bytes with the slice count at 4, and the
    // single slice entry that follows has its file offset at 16 and its size at 20.
    const auto universal = test::makeUniversal({{macho::hostCPUType(), thin}});
    for (const auto& [name, offset, value] :
         {std::tuple{"architecture count of four billion", 4, 0xFFFFFFFFu},
          std::tuple{"no architectures", 4, 0u}, std::tuple{"slice offset past the end", 16, 0xFFFFFFF0u},
          std::tuple{"slice size past the end", 20, 0xFFFFFFF0u}}) {
        auto bytes = universal;
        putBE32(bytes, static_cast<uint64_t>(offset), value);
        EXPECT_FALSE(informationOf(bytes)) << name;
    }
    auto truncated = universal;
    // The header and one slice entry end at 8 + 20 = 28, so 30 bytes leave a complete table that
    // points to a slice the file no longer holds.
    truncated.resize(30);
    EXPECT_FALSE(informationOf(truncated));
}

TEST_F(SecStaticCodeTest, SignatureCarryingMoreCertificatesThanAChainNeedsIsRefused) {
    // Each certificate issues the next, so the whole set would form one chain.
    std::vector<test::TestIdentity> identities;
    // Room for 65 elements keeps the vector from moving them as it grows, so the address of the
    // last identity, passed on as the next one's issuer, stays in place.
    identities.reserve(65);
    identities.push_back(test::makeIdentity("Link 0", nullptr, true));
    for (int i = 1; i < 65; ++i)
        identities.push_back(test::makeIdentity("Link " + std::to_string(i), &identities.back(), true));
    MachOOptions options = cmsOptions();
    options.signer = &identities.back();
    options.certificates.clear();
    // The last identity signs and is left out here. With the 64 others listed, the signature
    // carries 65 certificates, one more than is accepted.
    for (std::size_t i = 0; i + 1 < identities.size(); ++i) options.certificates.push_back(&identities[i]);
    EXPECT_FALSE(informationOf(test::makeMachO(options).bytes));

    // The longest chain still accepted comes back whole.
    options.certificates.erase(options.certificates.begin());
    // Removing Link 0 leaves 63 listed certificates plus the signer's, 64 in total. It was the far
    // end of the chain, so Link 64 down to Link 1 still connect; removing one from the middle
    // would have split the chain.
    const auto information = informationOf(test::makeMachO(options).bytes);
    ASSERT_TRUE(information);
    ASSERT_TRUE(information->certificates);
    EXPECT_EQ(information->certificates->size(), 64u);
}

TEST(SecStaticCodeCMS, SignatureBlobLargerThanAnySigningChainNeedsIsRefused) {
    const auto image = test::makeMachO(cmsOptions());
    // The blob starts with 8 bytes of magic and length, and the CMS data proper begins after them.
    const auto begin = image.bytes.begin() + static_cast<std::ptrdiff_t>(image.cmsBlobOffset + 8);
    std::vector<uint8_t> cms(begin, begin + static_cast<std::ptrdiff_t>(image.cmsSize));
    // Bytes after the CMS are not read, so only the size decides.
    cms.resize(512u << 10, 0);
    // The limit is inclusive: 512 KiB, or 524,288 bytes, is accepted and the one byte added next
    // is too many.
    ASSERT_TRUE(SecStaticCode::certificatesOfCMS(cms));
    cms.push_back(0);
    EXPECT_FALSE(SecStaticCode::certificatesOfCMS(cms));
}

// CMS_verify lost a copy of the signed code directory (about 500 bytes) on each
// signature whose signer names a digest it cannot set up; any program on the
// machine may carry one, and the agent checks every program it judges.
TEST(SecStaticCodeCMS, ASignatureNamingADigestOpenSSLCannotSetUpLeaksNothingWhenVerified) {
    auto image = test::makeMachO(cmsOptions());
    // The first SHA-256 named is the signed data's own list of digests; its
    // last two bytes make it AES-128-CBC's identifier, a cipher's.
    const std::vector<uint8_t> sha256{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
    // The search is confined to the CMS data, so the same byte sequence elsewhere in the image
    // cannot be hit by mistake.
    const auto cmsBegin = image.bytes.begin() + static_cast<std::ptrdiff_t>(image.cmsBlobOffset + 8);
    const auto at = std::search(cmsBegin, cmsBegin + static_cast<std::ptrdiff_t>(image.cmsSize),
                                sha256.begin(), sha256.end());
    ASSERT_NE(at, cmsBegin + static_cast<std::ptrdiff_t>(image.cmsSize));
    // The iterator points into the image, so this edits the signed file itself. The new identifier
    // is as long as the old one, which keeps the enclosing DER lengths correct.
    at[7] = 0x01;
    at[8] = 0x02;
    const QMMemoryByteSource source(image.bytes);
    const auto read = readEmbeddedSignature(source);
    // Reading still succeeds, which shows that the altered digest is met only during verification,
    // the step whose memory use is measured.
    ASSERT_EQ(read.status, QMSignatureReadStatus::isSigned);
    // Also checks the refusal on each run, so the count below cannot come from signatures that
    // were accepted.
    const auto verify = [&] {
        EXPECT_FALSE(verifyCMSSignature(read.signature, propertylist::kUnknownListOwner));
    };
    for (int i = 0; i < 100; ++i) verify();  // OpenSSL's caches fill on the first calls
    // The bytes glibc's allocator counts as in use, taken only after the warm-up, so that one-time
    // allocations are not counted as growth.
    const std::size_t before = ::mallinfo2().uordblks;
    for (int i = 0; i < 1000; ++i) verify();
    // The leak kept about 480 KiB here. Under a sanitizer the count says
    // nothing, and its leak check tells instead.
    EXPECT_LT(::mallinfo2().uordblks, before + 192 * 1024) << "bytes kept by 1000 verifications";
}

// The checks a signed file must pass before its signature holds, each
// broken once; every broken file still reports what its signature claims.
struct SignatureCase {
    const char* name;
    // Runs before the image is built, so the change takes part in the signing.
    std::function<void(MachOOptions&)> configure;
    // Runs on the finished image, so the signature knows nothing of the change. Either function
    // may be left empty.
    std::function<void(MachOImage&)> damage;
    bool valid;
};

TEST_F(SecStaticCodeTest, SignatureHoldsOnlyForTheFileItWasMadeFor) {
    // A complete signature over a different code directory. Its CMS blob is well formed and comes
    // from the same signer, so it can only be refused for not matching the program it is placed
    // in.
    const auto otherProgram = [] {
        MachOOptions options = cmsOptions();
        options.identifier = "com.example.other";
        return test::makeMachO(options);
    }();
    // A self-standing identity outside the chain. In the case that uses it, the file shows the
    // real chain's certificates while the signature is made with this key.
    static const auto stranger = test::makeIdentity("Stranger", nullptr, false);
    const auto twoDirectories = [](MachOOptions& o) {
        o.hashTypes = {macho::kHashTypeSHA1, macho::kHashTypeSHA256};
    };
    // The inner function captures the offset by value because it is called after flip has
    // returned. Toggling one bit is certain to change the byte, whatever it held, which writing a
    // fixed value would not be.
    const auto flip = [](uint64_t offset) { return [offset](MachOImage& m) { m.bytes[offset] ^= 0x01; }; };
    const std::vector<SignatureCase> cases = {
        {"untouched", {}, {}, true},
        {"changed page", {}, [](MachOImage& m) { m.bytes[m.codeOffset + 5000] ^= 0x01; }, false},
        {"changed header, covered by the first page", {}, flip(40), false},
        {"swapped CMS blob", [&](MachOOptions& o) { o.cmsInstead = otherProgram.cms(); }, {}, false},
        {"copied chain", [](MachOOptions& o) { o.forgingKey = &stranger; }, {}, false},
        {"page hash rewritten in the code directory",
         {},
         [](MachOImage& m) { m.bytes[m.codeDirectoryOffset + m.codeDirectories[0].size() - 1] ^= 0x01; },
         false},
        {"two code directories", twoDirectories, {}, true},
        // The identifier's last letter: the pages still match, the CMS signs
        // the primary only, so the CDHash list alone tells.
        {"alternate code directory changed", twoDirectories,
         [](MachOImage& m) {
             // The alternate directory directly follows the primary, so its start is the primary's
             // offset plus the primary's size.
             const uint64_t alternate = m.codeDirectoryOffset + m.codeDirectories[0].size();
             // The identifier begins 88 bytes into the directory and has 18 characters, so its
             // last letter is at 88 + 18 - 1 = 105.
             m.bytes[alternate + 88 + std::string("com.example.signed").size() - 1] ^= 0x01;
         },
         false},
        {"entitlements", [](MachOOptions& o) { o.entitlements = "<plist><dict/></plist>"; }, {}, true},
        {"entitlements changed", [](MachOOptions& o) { o.entitlements = "<plist><dict/></plist>"; },
         [](MachOImage& m) { m.bytes[m.entitlementsOffset + 10] ^= 0x01; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MachOOptions options = cmsOptions();
        // Calling an empty std::function throws, so both steps are tested before use.
        if (c.configure) c.configure(options);
        MachOImage image = test::makeMachO(options);
        if (c.damage) c.damage(image);
        const auto information = informationOf(image.bytes);
        // Information must be present for broken files as well: validity is a field in the result,
        // not the condition for getting one.
        ASSERT_TRUE(information);
        EXPECT_EQ(information->signatureIsValid, c.valid);
        ASSERT_TRUE(information->certificates);
        // The claimed signer is reported even where the signature fails, so callers have to look
        // at signatureIsValid before relying on this name.
        EXPECT_EQ((*information->certificates)[0]->copyCommonName(), chain().leaf.commonName);
        ASSERT_TRUE(information->cdHashes);
        // One CDHash for each code directory: two in the cases with SHA-1 and SHA-256, one in the
        // others.
        EXPECT_EQ(information->cdHashes->size(), options.hashTypes.size());
    }
}

TEST_F(SecStaticCodeTest, AdHocSignatureIsCheckedByItsHashesAndKeepsItsCDHash) {
    MachOImage image = test::makeMachO({});
    const auto cdHash = sha256Prefix(image.codeDirectories[0]);
    auto information = informationOf(image.bytes);
    ASSERT_TRUE(information);
    // Without a CMS signature, validity here means only that the hashes match the file. It says
    // nothing about who signed, which is why chainReachesAnchor stays false.
    EXPECT_TRUE(information->signatureIsValid);
    EXPECT_FALSE(information->chainReachesAnchor);

    // Changes code but not the code directory. The page hash no longer fits, while the CDHash,
    // taken over the directory, stays the same.
    image.bytes[image.codeOffset + 100] ^= 0x01;
    information = informationOf(image.bytes);
    ASSERT_TRUE(information);
    EXPECT_FALSE(information->signatureIsValid);
    EXPECT_EQ(information->cdHashes, std::vector<std::vector<uint8_t>>{cdHash});

    MachOOptions unsignedOptions;
    unsignedOptions.signature = MachOOptions::Signature::none;
    // An unsigned program also gives a result, so a present result alone does not mean that there
    // is a signature.
    information = informationOf(test::makeMachO(unsignedOptions).bytes);
    ASSERT_TRUE(information);
    EXPECT_FALSE(information->signatureIsValid);
}

TEST_F(SecStaticCodeTest, BundleFilesTheSignatureBindsMustBeTheSignedOnes) {
    const std::string plist = infoPlist("Tool");
    const std::string seal = "<plist><dict><key>files</key><dict/></dict></plist>";
    MachOOptions options = cmsOptions();
    // The signature binds these exact bytes by hash, so the same strings have to be written into
    // the bundle below.
    options.infoPlist = std::vector<uint8_t>(plist.begin(), plist.end());
    options.codeResources = std::vector<uint8_t>(seal.begin(), seal.end());
    const auto program = test::makeMachO(options).bytes;

    // The changed files only gain a trailing space. The list still parses and names the same
    // executable, so the bundle opens as before and the hash alone makes the difference.
    const struct {
        const char* name;
        // Receives the path of the Contents directory and runs after the correct files are in
        // place.
        std::function<void(const std::string& contents)> change;
        bool valid;
    } cases[] = {
        {"untouched", {}, true},
        {"Info.plist changed",
         [&](const std::string& contents) { writeText(contents + "/Info.plist", plist + " "); }, false},
        {"resource seal changed",
         [&](const std::string& contents) {
             writeText(contents + "/_CodeSignature/CodeResources", seal + " ");
         },
         false},
        {"resource seal removed",
         [](const std::string& contents) {
             std::filesystem::remove(contents + "/_CodeSignature/CodeResources");
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string app = directory_ / "Tool.app";
        // Undoes the previous case, whose change may have altered or removed a bound file.
        std::filesystem::remove_all(app);
        writeText(app + "/Contents/Info.plist", plist);
        writeText(app + "/Contents/_CodeSignature/CodeResources", seal);
        std::filesystem::create_directories(app + "/Contents/MacOS");
        test::writeFile(app + "/Contents/MacOS/Tool", program, true);
        if (c.change) c.change(app + "/Contents");
        // The bundle and its main executable are the same code.
        for (const std::string& path : {app, app + "/Contents/MacOS/Tool"}) {
            const auto information = SecStaticCode::createWithPath(path)->copySigningInformation();
            ASSERT_TRUE(information) << path;
            EXPECT_EQ(information->signatureIsValid, c.valid) << path;
        }
    }
    // Outside its bundle the executable has no Info.plist to match.
    EXPECT_FALSE(informationOf(program)->signatureIsValid);
}

// The bundle's files are its maker's: a seal of any size was read whole, and
// a link at a file's name was followed to whatever it named, while a
// decision waited.
TEST_F(SecStaticCodeTest, BoundFilesBeyondTheirCapsOrBehindALinkMatchNoSignature) {
    const std::string plist = infoPlist("Tool");
    const std::string small = "<plist><dict><key>files</key><dict/></dict></plist>";
    // One byte above the cap. The signature binds these very bytes, so the hash would match and
    // the size is the only ground for refusal.
    const std::string beyondCap(kMaximumCodeResourcesBytes + 1, ' ');
    const struct {
        const char* name;
        // A reference, so the strings above must outlive the table; it also avoids copying the
        // large one.
        const std::string& seal;  // what the signature binds
        bool sealBehindLink;
        bool infoPlistBehindLink;
        bool valid;
    } cases[] = {
        {"files in place", small, false, false, true},
        {"a signed seal beyond the cap", beyondCap, false, false, false},
        {"the signed seal behind a link", small, true, false, false},
        {"the signed Info.plist behind a link", small, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MachOOptions options = cmsOptions();
        options.infoPlist = std::vector<uint8_t>(plist.begin(), plist.end());
        options.codeResources = std::vector<uint8_t>(c.seal.begin(), c.seal.end());
        const auto program = test::makeMachO(options).bytes;
        const std::string app = directory_ / "Tool.app";
        std::filesystem::remove_all(app);
        const std::string contents = app + "/Contents";
        const std::string seal = contents + "/_CodeSignature/CodeResources";
        const std::string list = contents + "/Info.plist";
        // With a link, the signed contents go to a file outside the bundle and only the link
        // stands at the expected name. Following it would find matching bytes, so the case fails
        // only if links are refused.
        writeText(c.sealBehindLink ? directory_ / "seal" : seal, c.seal);
        writeText(c.infoPlistBehindLink ? directory_ / "list" : list, plist);
        // Needed when the seal is behind a link: writeText then created no directory inside the
        // bundle, and a symbolic link cannot be made in a missing one.
        std::filesystem::create_directories(contents + "/_CodeSignature");
        if (c.sealBehindLink) std::filesystem::create_symlink(directory_ / "seal", seal);
        if (c.infoPlistBehindLink) std::filesystem::create_symlink(directory_ / "list", list);
        std::filesystem::create_directories(contents + "/MacOS");
        test::writeFile(contents + "/MacOS/Tool", program, true);
        // Opened through the executable, not the bundle, so the bound files have to be found from
        // the program's own location.
        const auto information =
            SecStaticCode::createWithPath(contents + "/MacOS/Tool")->copySigningInformation();
        ASSERT_TRUE(information);
        EXPECT_EQ(information->signatureIsValid, c.valid);
    }
}

TEST_F(SecStaticCodeTest, ProgramOutsideABundleIsCheckedAgainstTheInfoPlistItCarries) {
    const std::string carried = infoPlist("tool");
    const std::string other = infoPlist("other");
    const struct {
        const char* name;
        std::optional<std::string> bound;  // what slot 1 hashes, when not the carried list
        bool valid;
    } cases[] = {
        {"slot binds the carried list", std::nullopt, true},
        {"slot binds another list", other, false},
    };
    for (const auto& c : cases) {
        MachOOptions options = cmsOptions();
        // Places the list inside the program itself. No bundle surrounds the file, so this copy is
        // the one compared with the signature.
        options.embeddedInfoPlist = std::vector<uint8_t>(carried.begin(), carried.end());
        // Makes the signature bind a different list than the program carries. Both are well formed
        // and differ only in the executable's name.
        if (c.bound) options.infoPlist = std::vector<uint8_t>(c.bound->begin(), c.bound->end());
        const auto information = informationOf(test::makeMachO(options).bytes);
        ASSERT_TRUE(information) << c.name;
        EXPECT_EQ(information->signatureIsValid, c.valid) << c.name;
    }
}

TEST_F(SecStaticCodeTest, ChainReachesAnAnchorWhateverTheValidityPeriodsSay) {
    test::TemporaryDirectory anchors;
    // The temporary stream closes at the end of this statement, so the certificate is completely
    // on disk before the trust settings point to the directory.
    std::ofstream(anchors / "root.pem") << chain().root.pem();

    // The same leaf, expired yesterday.
    test::TestIdentity expired = test::makeIdentity(chain().leaf.commonName, &chain().intermediate, false);
    // Offsets are in seconds from now: the certificate becomes valid three days ago and, on the
    // next line, ends one day ago.
    X509_gmtime_adj(X509_getm_notBefore(expired.certificate.get()), -3 * 86400);
    X509_gmtime_adj(X509_getm_notAfter(expired.certificate.get()), -86400);
    // The dates are part of what the issuer signs, so changing them breaks the old signature.
    // Without signing again, the chain would fail for that reason and not show how expiry is
    // treated.
    ASSERT_GT(X509_sign(expired.certificate.get(), chain().intermediate.key.get(), EVP_sha256()), 0);
    MachOOptions expiredOptions = cmsOptions();
    expiredOptions.signer = &expired;

    // Checks signatureIsValid on each call as well, including those that expect no anchor, so a
    // valid signature and a trusted chain are seen to be separate answers.
    const auto reachesAnchor = [&](const MachOOptions& options) {
        const auto information = informationOf(test::makeMachO(options).bytes);
        EXPECT_TRUE(information && information->signatureIsValid);
        return information && information->chainReachesAnchor;
    };
    // Asked before the anchor directory is set, when the same file must not reach any anchor. This
    // shows that the later success comes from the settings.
    EXPECT_FALSE(reachesAnchor(cmsOptions()));
    const ScopedSecTrustSettings trusted(
        std::make_shared<const SecTrustSettings>(SecTrustSettings{std::string(anchors.path())}));
    EXPECT_TRUE(reachesAnchor(cmsOptions()));
    EXPECT_TRUE(reachesAnchor(expiredOptions));
    // The intermediate is needed to reach the root.
    MachOOptions leafOnly = cmsOptions();
    // The root is supplied but the leaf was issued by the intermediate, so a link is missing. The
    // signature itself still holds, as the check inside reachesAnchor demands.
    leafOnly.certificates = {&chain().root};
    EXPECT_FALSE(reachesAnchor(leafOnly));
}

TEST_F(SecStaticCodeTest, OneReadPassGivesTheCallerEveryByteOfTheFile) {
    MachOOptions unsignedOptions;
    unsignedOptions.signature = MachOOptions::Signature::none;
    const auto thin = test::makeMachO(cmsOptions()).bytes;
    const std::string text = "#!/bin/sh\necho hello\n";
    // Three million bytes of code make the file long enough to arrive in several pieces, which
    // tests that the pieces join without gaps.
    std::vector<uint8_t> large = test::makeMachO([] {
                                     MachOOptions o;
                                     o.codeSize = 3'000'000;
                                     return o;
                                 }())
                                     .bytes;
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        bool valid;
    } cases[] = {
        {"signed", thin, true},
        {"larger than one read", large, true},
        {"universal", test::makeUniversal({{macho::kCPUTypeX86_64, thin}, {macho::kCPUTypeARM64, thin}}),
         true},
        {"unsigned", test::makeMachO(unsignedOptions).bytes, false},
        {"not Mach-O", {text.begin(), text.end()}, false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = directory_ / "program";
        test::writeFile(path, c.bytes, true);
        std::vector<uint8_t> seen;
        // Appends the pieces in the order they arrive, so comparing with the original afterwards
        // also reveals a skipped, repeated or reordered piece.
        SecStaticCode::FileReadPass pass{
            [&](std::span<const uint8_t> piece) { seen.insert(seen.end(), piece.begin(), piece.end()); }};
        const auto information = SecStaticCode::createWithPath(path)->copySigningInformation(pass);
        // Holds for files without a signature too: the caller may need the contents, for example
        // to hash them, whatever the signing result is.
        EXPECT_TRUE(pass.consumedWholeFile);
        EXPECT_TRUE(seen == c.bytes);
        // The text and empty files may give no information at all, which counts as not valid here
        // instead of being dereferenced.
        EXPECT_EQ(information && information->signatureIsValid, c.valid);
    }
}

// A gate on the thread decides whether a check reads the file at all, and
// is told how many signed pages it hashes; a refused check is no signature.
class RecordingCodeReadGate : public QMSignedCodeReadGate {
  public:
    explicit RecordingCodeReadGate(bool admits) : admits_(admits) {}
    std::unique_ptr<Pass> admit(uint64_t fileSize) override {
        // Recorded before the decision, so refused requests are counted too. A null pass is the
        // refusal.
        admittedSizes.push_back(fileSize);
        if (!admits_) return nullptr;
        struct Recording : Pass {
            explicit Recording(std::vector<uint64_t>& pages) : pages(pages) {}
            void readingPages(uint64_t bytes) override { pages.push_back(bytes); }
            // Refers to the gate's own list, so what a pass reports outlives the pass, but the
            // gate must outlive any pass it hands out.
            std::vector<uint64_t>& pages;
        };
        return std::make_unique<Recording>(pages);
    }
    std::vector<uint64_t> admittedSizes;
    std::vector<uint64_t> pages;

  private:
    const bool admits_;
};

TEST_F(SecStaticCodeTest, ASignatureCheckReadsOnlyWhatItsThreadsGateAdmits) {
    const MachOImage image = test::makeMachO({});
    const MachOImage unsignedImage = test::makeMachO([] {
        MachOOptions options;
        options.signature = MachOOptions::Signature::none;
        return options;
    }());
    const struct {
        const char* name;
        const std::vector<uint8_t>& bytes;
        bool admits;
        bool answered;
        bool pagesTold;
    } cases[] = {
        {"signed, admitted", image.bytes, true, true, true},
        {"signed, refused", image.bytes, false, false, false},
        {"unsigned, admitted", unsignedImage.bytes, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCodeReadGate gate(c.admits);
        // Declared after the gate and therefore destroyed first, so the thread never keeps a gate
        // that is already gone.
        const QMSignedCodeReadGate::Scoped scoped(gate);
        const auto information = informationOf(c.bytes);
        EXPECT_EQ(information.has_value(), c.answered);
        // Exactly one request with the full file size, also for unsigned and refused files. A
        // second request in the same check would make the list longer and fail.
        EXPECT_EQ(gate.admittedSizes, std::vector<uint64_t>{c.bytes.size()});
        // Stops the test on a wrong count, because front() on an empty list below would be
        // undefined.
        ASSERT_EQ(gate.pages.size(), c.pagesTold ? 1u : 0u);
        if (c.pagesTold) {
            EXPECT_GT(gate.pages.front(), 0u);
            // The signature lies in the file but is not among the pages it covers, so the hashed
            // bytes must be fewer than the file's.
            EXPECT_LT(gate.pages.front(), c.bytes.size());
        }
    }
}

TEST(QMByteSource, ReadsOutsideTheDataFailWithoutOverflow) {
    const std::vector<uint8_t> data{1, 2, 3, 4};
    const QMMemoryByteSource source(data);
    std::vector<uint8_t> two(2);
    EXPECT_TRUE(source.read(2, two));
    EXPECT_EQ(two, (std::vector<uint8_t>{3, 4}));
    // Two bytes from offset 3 would end at 5, one past the four available; a partial read is not
    // an option.
    EXPECT_FALSE(source.read(3, two));
    // UINT64_MAX + 2 wraps around to 1, which would look like an end inside the data if the check
    // simply added offset and length.
    EXPECT_FALSE(source.read(UINT64_MAX, two));
    // The same trap through the length: 1 + UINT64_MAX wraps to 0.
    EXPECT_FALSE(source.bytes(1, UINT64_MAX));
    // Reading nothing exactly at the end is allowed and gives an empty list, not a failure.
    EXPECT_EQ(source.bytes(4, 0), std::vector<uint8_t>{});
}

}  // namespace
}  // namespace qm
