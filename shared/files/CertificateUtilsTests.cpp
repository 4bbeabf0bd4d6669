/*
 * Checks the signer records end to end: tests build Mach-O programs and xar packages signed with a
 * generated three-certificate chain, write them to a temporary folder and compare what
 * CertificateUtils reads back. The fixture starts with no anchors at all, so a certificate is
 * valid only after trustTestRoot is called or when a test passes its own authorities table.
 * Expected records are listed from the root end down to the leaf, the order of the walk. The fixed
 * tables and getCdHash are also tested directly, without any file.
 */
#include "shared/files/CertificateUtils.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "platform/security/codesign/QMMachOSignature.h"
#include "platform/security/codesign/SecStaticCode.h"
#include "platform/security/codesign/SecTrust.h"
#include "platform/security/codesign/testing/QMTestSigning.h"
#include "shared/files/Certificate.h"
#include "shared/foundation/QMDataHelpers.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

using test::MachOOptions;

// Uses the same fingerprint code as the walk, so table rows built from it match by the same
// string. The dereference relies on the generated certificate being readable.
std::string fingerprintOf(const test::TestIdentity& identity) {
    return *Certificate(SecCertificate::createWithData(identity.der())).sha256Fingerprint();
}

TEST(CertificateUtilsTables, AuthoritiesAndRootsAreTheMakersKnownCertificates) {
    // The maker's published list, row for row; what the tables do is tested
    // below with generated certificates.
    struct Row {
        const char* fingerprint;
        const char* commonName;
        // Set for the three of the fourteen rows that are expected in both tables; the others
        // belong to the authorities alone.
        bool root;
    };
    const Row rows[] = {
        {"0D83B611B648A1A75EB8558400795375CAD92E264ED8E9D7A757C1F5EE2BB22D",
         "Apple Root Certificate Authority", false},
        {"B0B1730ECBC7FF4505142C49F1295E6EDA6BCAED7E2C68C5BE91B5A11001F024", "Apple Root CA", true},
        {"C2B9B042DD57830E7D117DAC55AC8AE19407D38E41D88F3215BC3A890444A050", "Apple Root CA - G2", true},
        {"63343ABFB89A6A03EBB57E9B3F5FA7BE7C4F5C756F3017B3A8C488C3653E9179", "Apple Root CA - G3", true},
        {"7AFC9D01A62F03A2DE9637936D4AFE68090D2DE18D03F29C88CFB0B1BA63587F",
         "Developer ID Certification Authority", false},
        {"F16CD3C54C7F83CEA4BF1A3E6A0819C8AAA8E4A1528FD144715F350643D2DF3A",
         "Developer ID Certification Authority", false},
        {"DCF21878C77F4198E4B4614F03D696D89C66C66008D4244E1B99161AAC91601F",
         "Apple Worldwide Developer Relations Certification Authority", false},
        {"BDD4ED6E74691F0C2BFD01BE0296197AF1379E0418E2D300EFA9C3BEF642CA30",
         "Apple Worldwide Developer Relations Certification Authority", false},
        {"5BDAB1288FC16892FEF50C658DB54F1E2E19CF8F71CC55F77DE2B95E051E2562",
         "Apple Code Signing Certification Authority", false},
        {"D84DB96AF8C2E60AC4C851A21EC460F6F84E0235BEB17D24A78712B9B021ED57", "Software Signing", false},
        {"B0D40AA5F024F98E7ADC0B10F19764F71030CFAF3DCC4DDC6600869499C9BAAA", "Apple IST CA 2 - G1", false},
        {"A4FE7C7F15155F3F0AEF7AAA83CF6E06DEB97CA3F909DF920AC1490882D488ED", "Apple IST CA 8 - G1", false},
        {"96039909BC312A54224F43F5B17428BF346BF2BA0ECD9AA8138EAACA1F1941F4",
         "Apple Platform Signing ECC CA 1 - G1", false},
        {"128A8D3FD58A44F516041BB00A0AB9781BADEC974B11C907B2027F2CC4CFBE1F", "Apple WWDR MP CA 1 - G1",
         false},
    };
    CertificateUtils::CertificateTable authorities;
    CertificateUtils::CertificateTable roots;
    for (const auto& row : rows) {
        authorities.emplace(row.fingerprint, row.commonName);
        if (row.root) roots.emplace(row.fingerprint, row.commonName);
    }
    // Whole maps are compared, so an added row fails the test just as a missing or altered one
    // does.
    EXPECT_EQ(CertificateUtils::appleCertificateAuthorities(), authorities);
    EXPECT_EQ(CertificateUtils::appleRootCertificates(), roots);
}

// Every test runs under a private root (no system CA bundle) with the test
// chain's root trusted or not through the anchor folder.
class CertificateUtilsTest : public ::testing::Test {
  protected:
    // Until this is called the empty settings of noAnchors_ apply. A test can therefore read the
    // same file before and after the call and see what the anchor alone changes.
    void trustTestRoot() {
        test::writeFile(anchors_ / "root.pem", toBytes(chain_.root.pem()));
        trustedAnchors_.emplace(
            std::make_shared<const SecTrustSettings>(SecTrustSettings{anchors_.path().string()}));
    }
    static std::vector<uint8_t> toBytes(const std::string& text) { return {text.begin(), text.end()}; }

    // A second call with the same name overwrites the earlier program, so a test that needs two at
    // once has to name them.
    std::string writeProgram(const MachOOptions& options, const std::string& name = "program") {
        const std::string path = files_ / name;
        test::writeFile(path, test::makeMachO(options).bytes, true);
        return path;
    }

    // The leaf is always the signer; `carried` names the other certificates put into the
    // signature, so leaving out the root gives a chain that ends at the intermediate. The options
    // point into chain_ and must not outlive the fixture.
    MachOOptions signedBy(std::vector<const test::TestIdentity*> carried) const {
        MachOOptions options;
        options.signature = MachOOptions::Signature::cms;
        options.identifier = "com.example.signed";
        options.signer = &chain_.leaf;
        options.certificates = std::move(carried);
        return options;
    }

    std::vector<SecCertificateRef> chainOf(const std::string& path) {
        return *SecStaticCode::createWithPath(path)->copySigningInformation()->certificates;
    }

    // The record the walk should give for this identity. Only `valid` is the test's own claim;
    // hash and name come from the identity.
    QMCertificateData record(const test::TestIdentity& identity, bool valid) {
        return {SHA256Hash::fromHexStrWithoutSizeCheck(fingerprintOf(identity)), identity.commonName, valid};
    }

    // QMCertificateData compares subjects only; the walk's results are
    // compared field by field.
    static std::vector<std::tuple<std::string, std::string, bool>> fields(
        const std::vector<QMCertificateData>& records) {
        std::vector<std::tuple<std::string, std::string, bool>> result;
        for (const auto& r : records) result.emplace_back(r.sha256Hash.hexStr(), r.subject, r.isValid);
        return result;
    }

    test::TemporarySystemRoot root_;
    test::TemporaryDirectory anchors_;
    const ScopedSecTrustSettings noAnchors_{std::make_shared<const SecTrustSettings>()};
    // Declared after noAnchors_ and anchors_, so it is destroyed before them: the inner settings
    // end first, then the empty ones, and the anchor folder is still there while either is in use.
    std::optional<ScopedSecTrustSettings> trustedAnchors_;
    test::TemporaryDirectory files_;
    test::TestCertificateChain chain_ = test::TestCertificateChain::make("Walk");
};

// The root is the only anchored certificate. The intermediate and the leaf are valid because each
// is evaluated below an issuer already found valid.
TEST_F(CertificateUtilsTest, TrustedChainGivesEveryCertificateRootFirst) {
    trustTestRoot();
    const auto info =
        CertificateUtils::getSigningInfo(writeProgram(signedBy({&chain_.intermediate, &chain_.root})), false);
    ASSERT_TRUE(info.certificates);
    EXPECT_EQ(
        fields(*info.certificates),
        fields({record(chain_.root, true), record(chain_.intermediate, true), record(chain_.leaf, true)}));
}

TEST_F(CertificateUtilsTest, SignatureThatDoesNotHoldGivesNoValidCertificateEvenByTheTables) {
    // A trusted chain, and the intermediate valid by the authorities table:
    // only a signature that holds for the file lets either count.
    trustTestRoot();
    const CertificateUtils::CertificateTable authorities{
        {fingerprintOf(chain_.intermediate), chain_.intermediate.commonName}};
    // Differs from the program under test only in its identifier. The identifier is part of the
    // code directory, so the CMS blob made here signs a different directory and can't hold for the
    // other program.
    const auto otherProgram = test::makeMachO([&] {
        MachOOptions options = signedBy({&chain_.intermediate, &chain_.root});
        options.identifier = "com.example.other";
        return options;
    }());
    // An identity outside the test chain. Its key is used for the forged signature while the
    // carried certificates stay those of the chain.
    const auto stranger = test::makeIdentity("Stranger", nullptr, false);
    // `configure` changes the options before the image is built, `damage` changes bytes of the
    // finished image. A row leaves empty what it doesn't need, and `valid` is expected of all
    // three certificates at once.
    const struct {
        const char* name;
        std::function<void(MachOOptions&)> configure;
        std::function<void(test::MachOImage&)> damage;
        bool valid;
    } cases[] = {
        {"untouched", {}, {}, true},
        {"copied chain", [&](MachOOptions& o) { o.forgingKey = &stranger; }, {}, false},
        {"changed page", {}, [](test::MachOImage& m) { m.bytes[m.codeOffset + 1] ^= 0x01; }, false},
        {"swapped CMS blob", [&](MachOOptions& o) { o.cmsInstead = otherProgram.cms(); }, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MachOOptions options = signedBy({&chain_.intermediate, &chain_.root});
        // Calling an empty std::function throws, hence the test here and before `damage`.
        if (c.configure) c.configure(options);
        test::MachOImage image = test::makeMachO(options);
        if (c.damage) c.damage(image);
        const std::string path = files_ / "program";
        test::writeFile(path, image.bytes, true);
        const auto info = CertificateUtils::getSigningInfo(path, false, authorities);
        // A failed signature still gives its certificates; they are marked not valid rather than
        // left out.
        ASSERT_TRUE(info.certificates);
        EXPECT_EQ(fields(*info.certificates),
                  fields({record(chain_.root, c.valid), record(chain_.intermediate, c.valid),
                          record(chain_.leaf, c.valid)}));
        // The CDHash is reported for the failing cases too, since it doesn't depend on the
        // signature holding.
        EXPECT_TRUE(info.cdHash);
        // Comparing the optional with a plain bool also proves that it is set, because none equals
        // neither true nor false.
        EXPECT_EQ(info.signatureIsValid, c.valid);
        // The copied chain is the genuine one, so it reaches the anchor.
        EXPECT_EQ(info.chainReachesAnchor, true);
    }
}

TEST_F(CertificateUtilsTest, UntrustedIssuerLendsNoTrust) {
    // The signature carries its own root; nothing anchors it. The issuer is
    // no anchor for what it signed while it is not valid itself.
    const auto info =
        CertificateUtils::getSigningInfo(writeProgram(signedBy({&chain_.intermediate, &chain_.root})), false);
    ASSERT_TRUE(info.certificates);
    EXPECT_EQ(
        fields(*info.certificates),
        fields({record(chain_.root, false), record(chain_.intermediate, false), record(chain_.leaf, false)}));
}

TEST_F(CertificateUtilsTest, ChainWithoutItsRootIsValidOnlyWhenTheRootIsAnAnchor) {
    // With no root in the signature the walk starts at the intermediate, which has no issuer
    // before it and is judged by the anchors alone. The file stays the same for both checks; only
    // the anchors change.
    const std::string program = writeProgram(signedBy({&chain_.intermediate}));
    EXPECT_EQ(fields(*CertificateUtils::getSigningInfo(program, false).certificates),
              fields({record(chain_.intermediate, false), record(chain_.leaf, false)}));
    trustTestRoot();
    EXPECT_EQ(fields(*CertificateUtils::getSigningInfo(program, false).certificates),
              fields({record(chain_.intermediate, true), record(chain_.leaf, true)}));
}

TEST_F(CertificateUtilsTest, KnownTablesDecideValidityAndWhatIsLeftOut) {
    // The test chain stands in for the maker's: its certificates are put in
    // the tables the walk is given. Nothing is anchored, so only a table
    // makes a certificate valid without an issuer that is valid itself.
    const auto row = [this](const test::TestIdentity& identity, const std::string& name = {}) {
        // A given name replaces the identity's own, which makes a row with the right fingerprint
        // and the wrong name.
        return std::pair{fingerprintOf(identity), name.empty() ? identity.commonName : name};
    };
    using Table = CertificateUtils::CertificateTable;
    // The tables are passed to the walk in place of the maker's. An empty authorities table leaves
    // everything to evaluation, and an empty roots table leaves out no record.
    struct Case {
        const char* name;
        Table authorities;
        Table roots;
        std::vector<QMCertificateData> expected;
    };
    const Case cases[] = {
        {"the maker's tables know no test certificate",
         CertificateUtils::appleCertificateAuthorities(),
         CertificateUtils::appleRootCertificates(),
         {record(chain_.root, false), record(chain_.intermediate, false), record(chain_.leaf, false)}},
        {"a known authority is valid and lends its trust",
         Table{row(chain_.intermediate)},
         {},
         {record(chain_.root, false), record(chain_.intermediate, true), record(chain_.leaf, true)}},
        {"a known root is left out",
         {},
         Table{row(chain_.root)},
         {record(chain_.intermediate, false), record(chain_.leaf, false)}},
        {"a known authority under a known root left out",
         Table{row(chain_.intermediate)},
         Table{row(chain_.root)},
         {record(chain_.intermediate, true), record(chain_.leaf, true)}},
        {"a known root that is also a known authority is left out and still lends its trust",
         Table{row(chain_.root)},
         Table{row(chain_.root)},
         {record(chain_.intermediate, true), record(chain_.leaf, true)}},
        {"a row of another name is no match: evaluated, and a root kept",
         Table{row(chain_.intermediate, "Other")},
         Table{row(chain_.root, "Other")},
         {record(chain_.root, false), record(chain_.intermediate, false), record(chain_.leaf, false)}},
    };
    // The program and the package carry the same three certificates, so each case must give equal
    // records for both. The package lists them leaf first, the order certificateRecords expects.
    const std::string program = writeProgram(signedBy({&chain_.intermediate, &chain_.root}));
    const std::string package = files_ / "Installer.pkg";
    test::writeFile(package,
                    test::makeXar({{chain_.leaf.der(), chain_.intermediate.der(), chain_.root.der()}}));
    for (const auto& c : cases) {
        for (const std::string& path : {program, package}) {
            // The program's signature holds, so the later step that marks code certificates not
            // valid leaves these results alone and the tables decide.
            const auto info = CertificateUtils::getSigningInfo(path, false, c.authorities, c.roots);
            ASSERT_TRUE(info.certificates) << c.name << " " << path;
            EXPECT_EQ(fields(*info.certificates), fields(c.expected)) << c.name << " " << path;
        }
    }
}

// Computed with OpenSSL directly, apart from the code under test. SHA-256 gives 32 bytes; a CDHash
// keeps the first 20, which make 40 digits.
std::string expectedCDHash(const std::vector<uint8_t>& codeDirectory) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(codeDirectory.data(), codeDirectory.size(), value, &length, EVP_sha256(), nullptr);
    return hexStr({value, 20});
}

TEST_F(CertificateUtilsTest, CDHashIsTheSHA256CodeDirectoryDigestCutTo20Bytes) {
    auto options = signedBy({&chain_.intermediate});
    const auto image = test::makeMachO(options);
    const std::string path = files_ / "signed";
    test::writeFile(path, image.bytes);
    const auto info = CertificateUtils::getSigningInfo(path, false);
    ASSERT_TRUE(info.cdHash);
    EXPECT_EQ(info.cdHash->hexStr(), expectedCDHash(image.codeDirectories[0]));
    // Skipping the CDHash must leave the certificates in place, as the next line checks.
    EXPECT_FALSE(CertificateUtils::getSigningInfo(path, true).cdHash);
    EXPECT_TRUE(CertificateUtils::getSigningInfo(path, true).certificates);

    // The SHA-256 directory is found among others; a SHA-1 one alone gives none.
    options.hashTypes = {macho::kHashTypeSHA1, macho::kHashTypeSHA256};
    // The directories come in the order of hashTypes, so the SHA-256 one is at index 1 and its
    // digest is the one expected.
    const auto both = test::makeMachO(options);
    test::writeFile(path, both.bytes);
    EXPECT_EQ(CertificateUtils::getSigningInfo(path, false).cdHash->hexStr(),
              expectedCDHash(both.codeDirectories[1]));
    options.hashTypes = {macho::kHashTypeSHA1};
    test::writeFile(path, test::makeMachO(options).bytes);
    // The file is still signed with certificates; only the hash is missing, because no entry is
    // marked as SHA-256.
    EXPECT_FALSE(CertificateUtils::getSigningInfo(path, false).cdHash);
    EXPECT_TRUE(CertificateUtils::getSigningInfo(path, false).certificates);
}

// Fills the structure in step by step, so that each expectation fails for one reason only until
// the last one has all it needs.
TEST(CertificateUtilsCdHash, NeedsBothListsAnd20Bytes) {
    SecCodeSigningInformation information;
    EXPECT_FALSE(CertificateUtils::getCdHash(information));
    // Algorithms without hashes. SHA-256 is the second entry, so the hash looked for later is the
    // one at index 1.
    information.digestAlgorithms = std::vector<uint32_t>{1, 2};
    EXPECT_FALSE(CertificateUtils::getCdHash(information));
    // One hash for two algorithms: index 1 lies past the end, and the hash at index 0 belongs to
    // the other algorithm and must not be taken instead.
    information.cdHashes = std::vector<std::vector<uint8_t>>{std::vector<uint8_t>(20, 1)};
    EXPECT_FALSE(CertificateUtils::getCdHash(information));
    // Now there is a hash at index 1, but 19 bytes are one too few for a CDHash.
    information.cdHashes->push_back(std::vector<uint8_t>(19, 2));
    EXPECT_FALSE(CertificateUtils::getCdHash(information));
    (*information.cdHashes)[1] = std::vector<uint8_t>(20, 0xAB);
    std::string expected;
    // Twenty bytes of 0xAB read as "AB" twenty times, which also pins the upper-case digits.
    for (int i = 0; i < 20; ++i) expected += "AB";
    EXPECT_EQ(CertificateUtils::getCdHash(information)->hexStr(), expected);
}

TEST_F(CertificateUtilsTest, AdHocUnsignedAndDamagedCodeGiveNothing) {
    // Every field is none. Comparing whole structures also shows that the signature flags stay
    // unset, not false.
    const CertificateUtils::SigningInfo nothing;
    EXPECT_EQ(CertificateUtils::getSigningInfo(writeProgram({}), false), nothing);
    MachOOptions unsignedOptions;
    unsignedOptions.signature = MachOOptions::Signature::none;
    EXPECT_EQ(CertificateUtils::getSigningInfo(writeProgram(unsignedOptions), false), nothing);
    EXPECT_EQ(CertificateUtils::getSigningInfo(files_ / "missing", false), nothing);

    auto image = test::makeMachO(signedBy({&chain_.intermediate}));
    // Behind the 4-byte magic and the 4-byte length, offset 8 is the first byte of the count. The
    // fields are big-endian, so this is its highest byte and the count becomes far larger than the
    // data could hold.
    image.bytes[image.signatureOffset + 8] = 0xFF;  // super-blob count of four billion
    test::writeFile(files_ / "damaged", image.bytes);
    EXPECT_EQ(CertificateUtils::getSigningInfo(files_ / "damaged", false), nothing);
}

TEST_F(CertificateUtilsTest, PackagesAreReadByTheirExactSuffix) {
    trustTestRoot();
    // Two signatures: the first has an entry that is no certificate between leaf and intermediate,
    // the second has the intermediate alone. Skipping the entry must not break the chain, so the
    // intermediate still vouches for the leaf.
    const auto xar =
        test::makeXar({{chain_.leaf.der(), {0x30, 0x03, 0x02, 0x01, 0x01}, chain_.intermediate.der()},
                       {chain_.intermediate.der()}});
    // The same bytes go under all three names, so any difference in the results comes from the
    // suffix.
    for (const char* name : {"Installer.pkg", "Installer.mpkg", "Installer.PKG"})
        test::writeFile(files_ / name, xar);

    const auto info = CertificateUtils::getSigningInfo(files_ / "Installer.pkg", false);
    ASSERT_TRUE(info.certificates);
    EXPECT_FALSE(info.cdHash);
    // Per signature from the root end; data that is no certificate is skipped.
    EXPECT_EQ(fields(*info.certificates),
              fields({record(chain_.intermediate, true), record(chain_.leaf, true),
                      record(chain_.intermediate, true)}));
    EXPECT_EQ(fields(*CertificateUtils::getSigningInfo(files_ / "Installer.mpkg", false).certificates),
              fields(*info.certificates));
    // The upper-case suffix sends the archive to the code reader, which finds no signed code in
    // it.
    EXPECT_EQ(CertificateUtils::getSigningInfo(files_ / "Installer.PKG", false),
              CertificateUtils::SigningInfo{});

    // A readable archive without signatures gives an empty list, while the two files after it
    // can't be read as archives and give none.
    test::writeFile(files_ / "unsigned.pkg", test::makeXar({}));
    EXPECT_EQ(CertificateUtils::getPackageCertificates(files_ / "unsigned.pkg"),
              std::vector<QMCertificateData>{});
    test::writeFile(files_ / "flat.pkg", {'n', 'o', 't', ' ', 'x', 'a', 'r'});
    EXPECT_FALSE(CertificateUtils::getPackageCertificates(files_ / "flat.pkg"));
    const std::string pipe = files_ / "pipe.pkg";
    // Opening a pipe for reading normally waits for a writer, and there is none here. The call has
    // to return none instead of hanging the test.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_FALSE(CertificateUtils::getPackageCertificates(pipe));
}

TEST_F(CertificateUtilsTest, PackagePathWithATrailingSlashIsStillReadAsAPackage) {
    // A signed program under a package's name: read as code it gives its
    // certificates, read as a package (as its name says) it gives none.
    const std::string path = writeProgram(signedBy({&chain_.intermediate}), "Tool.pkg");
    // Shows first that the file does have certificates when read as code; otherwise the empty
    // results below would prove nothing about which reader was chosen.
    ASSERT_TRUE(CertificateUtils::getCodeSigningInfo(path, false).certificates);
    for (const std::string& given : {path, path + "/", path + "//"})
        EXPECT_EQ(CertificateUtils::getSigningInfo(given, false), CertificateUtils::SigningInfo{}) << given;
}

}  // namespace
}  // namespace qm
