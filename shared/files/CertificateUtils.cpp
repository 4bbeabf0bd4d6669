/*
 * Turns a file's signature into signer records, choosing by the path's suffix between the xar
 * reader for packages and SecStaticCode for anything else. Both ways end in certificateRecords,
 * which walks a chain from the root end to the signer and lets a valid issuer act as an extra
 * anchor for the certificate below it. Code then gets a step that packages don't: when its
 * signature doesn't hold, its records are marked not valid after the walk. Nothing is kept between
 * calls except the two constant tables, built at first use.
 */
#include "shared/files/CertificateUtils.h"

#include <algorithm>
#include <string_view>

#include "platform/security/codesign/QMByteSource.h"
#include "platform/security/codesign/QMXarArchive.h"
#include "platform/security/codesign/SecStaticCode.h"
#include "shared/files/Certificate.h"
#include "shared/foundation/QMFileExtensions.h"

namespace qm {

namespace {

constexpr uint32_t kDigestAlgorithmSHA256 = 2;

// The package suffixes, compared exactly: "Setup.PKG" is read as code.
bool isPackagePath(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // Trailing slashes are gone by now, so "/tmp/Tool.pkg//" gives the name "Tool.pkg" and the
    // extension "pkg". Looking only behind the last slash keeps a folder's dot out of it:
    // "/a.pkg/tool" has no extension.
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view extension = name.substr(dot + 1);
    const auto& packages = QMFileExtensions::PackageExtensions;
    return std::find(packages.begin(), packages.end(), extension) != packages.end();
}

// Both halves have to match: a listed fingerprint under another name is no match, and neither is a
// certificate without a name.
bool tableHas(const CertificateUtils::CertificateTable& table, const std::string& fingerprint,
              const std::optional<std::string>& name) {
    if (!name) return false;
    const auto row = table.find(fingerprint);
    return row != table.end() && row->second == *name;
}

}  // namespace

// Keys are compared as plain strings with the result of sha256Fingerprint, so a row needs
// upper-case digits to be found. The three rows of appleRootCertificates stand here too: that
// makes those roots valid in the walk and able to vouch for what they issued, even though they get
// no record.
const CertificateUtils::CertificateTable& CertificateUtils::appleCertificateAuthorities() {
    static const CertificateTable table{
        {"0D83B611B648A1A75EB8558400795375CAD92E264ED8E9D7A757C1F5EE2BB22D",
         "Apple Root Certificate Authority"},
        {"B0B1730ECBC7FF4505142C49F1295E6EDA6BCAED7E2C68C5BE91B5A11001F024", "Apple Root CA"},
        {"C2B9B042DD57830E7D117DAC55AC8AE19407D38E41D88F3215BC3A890444A050", "Apple Root CA - G2"},
        {"63343ABFB89A6A03EBB57E9B3F5FA7BE7C4F5C756F3017B3A8C488C3653E9179", "Apple Root CA - G3"},
        {"7AFC9D01A62F03A2DE9637936D4AFE68090D2DE18D03F29C88CFB0B1BA63587F",
         "Developer ID Certification Authority"},
        {"F16CD3C54C7F83CEA4BF1A3E6A0819C8AAA8E4A1528FD144715F350643D2DF3A",
         "Developer ID Certification Authority"},
        {"DCF21878C77F4198E4B4614F03D696D89C66C66008D4244E1B99161AAC91601F",
         "Apple Worldwide Developer Relations Certification Authority"},
        {"BDD4ED6E74691F0C2BFD01BE0296197AF1379E0418E2D300EFA9C3BEF642CA30",
         "Apple Worldwide Developer Relations Certification Authority"},
        {"5BDAB1288FC16892FEF50C658DB54F1E2E19CF8F71CC55F77DE2B95E051E2562",
         "Apple Code Signing Certification Authority"},
        {"D84DB96AF8C2E60AC4C851A21EC460F6F84E0235BEB17D24A78712B9B021ED57", "Software Signing"},
        {"B0D40AA5F024F98E7ADC0B10F19764F71030CFAF3DCC4DDC6600869499C9BAAA", "Apple IST CA 2 - G1"},
        {"A4FE7C7F15155F3F0AEF7AAA83CF6E06DEB97CA3F909DF920AC1490882D488ED", "Apple IST CA 8 - G1"},
        {"96039909BC312A54224F43F5B17428BF346BF2BA0ECD9AA8138EAACA1F1941F4",
         "Apple Platform Signing ECC CA 1 - G1"},
        {"128A8D3FD58A44F516041BB00A0AB9781BADEC974B11C907B2027F2CC4CFBE1F", "Apple WWDR MP CA 1 - G1"},
    };
    return table;
}

// "Apple Root Certificate Authority" is in the table above but has no row here, so it does appear
// in the records.
const CertificateUtils::CertificateTable& CertificateUtils::appleRootCertificates() {
    static const CertificateTable table{
        {"B0B1730ECBC7FF4505142C49F1295E6EDA6BCAED7E2C68C5BE91B5A11001F024", "Apple Root CA"},
        {"C2B9B042DD57830E7D117DAC55AC8AE19407D38E41D88F3215BC3A890444A050", "Apple Root CA - G2"},
        {"63343ABFB89A6A03EBB57E9B3F5FA7BE7C4F5C756F3017B3A8C488C3653E9179", "Apple Root CA - G3"},
    };
    return table;
}

// Trust is handed down one step at a time. Take a leaf, an intermediate and a root that the system
// anchors: the root passes by evaluation, the intermediate with the root as extra anchor, and the
// leaf with the intermediate as extra anchor. If the intermediate fails, the leaf is judged by the
// system's anchors alone.
std::vector<QMCertificateData> CertificateUtils::certificateRecords(
    const std::vector<SecCertificateRef>& leafFirst, const CertificateTable& authorities,
    const CertificateTable& roots) {
    std::vector<QMCertificateData> records;
    // The issuer handled just before, and whether it was valid: an issuer
    // lends its trust to what it signed only when it is valid itself.
    std::optional<Certificate> previous;
    bool previousValid = false;
    for (auto it = leafFirst.rbegin(); it != leafFirst.rend(); ++it) {
        Certificate certificate(*it);
        const std::optional<std::string> name = certificate.commonName();
        const std::string fingerprint = certificate.sha256Fingerprint().value_or("");

        bool valid = false;
        // Without a fingerprint there is neither a table lookup nor an evaluation: the certificate
        // stays not valid and lends no trust to the next one.
        if (!fingerprint.empty()) {
            if (tableHas(authorities, fingerprint, name)) {
                valid = true;
            } else {
                valid = certificate.isTrusted(previous && previousValid ? &*previous : nullptr);
            }
        }
        // A known root or a certificate without a name loses only its record. It still becomes
        // `previous` below, so if it is valid it vouches for the certificate it precedes in the
        // walk.
        if (name && !tableHas(roots, fingerprint, name)) {
            records.emplace_back(SHA256Hash::fromHexStrWithoutSizeCheck(fingerprint), *name, valid);
        }
        previous = std::move(certificate);
        previousValid = valid;
    }
    return records;
}

CertificateUtils::SigningInfo CertificateUtils::getSigningInfo(const std::string& filePath, bool skipCdHash,
                                                               const CertificateTable& authorities,
                                                               const CertificateTable& roots) {
    // A package gives certificates alone; the CDHash, signatureIsValid and chainReachesAnchor stay
    // none.
    if (isPackagePath(filePath)) return {getPackageCertificates(filePath, authorities, roots), std::nullopt};
    return getCodeSigningInfo(filePath, skipCdHash, authorities, roots);
}

CertificateUtils::SigningInfo CertificateUtils::getSigningInfoOfOpened(int descriptor,
                                                                       const std::string& filePath,
                                                                       bool skipCdHash) {
    if (isPackagePath(filePath)) {
        const auto file = QMFileByteSource::ofDescriptor(descriptor);
        if (!file) return {};
        return {packageCertificatesOf(QMXarArchive::read(*file), appleCertificateAuthorities(),
                                      appleRootCertificates()),
                std::nullopt};
    }
    return codeSigningInfoOf(filePath, descriptor, skipCdHash, appleCertificateAuthorities(),
                             appleRootCertificates());
}

std::optional<std::vector<QMCertificateData>> CertificateUtils::getPackageCertificates(
    const std::string& packagePath, const CertificateTable& authorities, const CertificateTable& roots) {
    return packageCertificatesOf(QMXarArchive::open(packagePath), authorities, roots);
}

std::optional<std::vector<QMCertificateData>> CertificateUtils::packageCertificatesOf(
    const std::optional<QMXarArchive>& archive, const CertificateTable& authorities,
    const CertificateTable& roots) {
    // None means there was no readable archive. An archive without signatures gives an empty list
    // instead, so callers can tell the two apart.
    if (!archive) return std::nullopt;
    std::vector<QMCertificateData> records;
    for (const auto& signature : archive->signatures()) {
        // Data that makes no certificate is skipped as if it were not there.
        std::vector<SecCertificateRef> certificates;
        for (const auto& der : signature.x509Certificates) {
            if (auto certificate = SecCertificate::createWithData(der))
                certificates.push_back(std::move(certificate));
        }
        // Each signature is walked by itself: an issuer found valid in one lends nothing to the
        // next, and a certificate present in two signatures gets two records.
        auto signatureRecords = certificateRecords(certificates, authorities, roots);
        records.insert(records.end(), std::make_move_iterator(signatureRecords.begin()),
                       std::make_move_iterator(signatureRecords.end()));
    }
    return records;
}

CertificateUtils::SigningInfo CertificateUtils::getCodeSigningInfo(const std::string& fileURL,
                                                                   bool skipCdHash,
                                                                   const CertificateTable& authorities,
                                                                   const CertificateTable& roots) {
    return codeSigningInfoOf(fileURL, -1, skipCdHash, authorities, roots);
}

CertificateUtils::SigningInfo CertificateUtils::codeSigningInfoOf(const std::string& fileURL, int executable,
                                                                  bool skipCdHash,
                                                                  const CertificateTable& authorities,
                                                                  const CertificateTable& roots) {
    const auto code = SecStaticCode::createWithPath(fileURL);
    if (!code) return {};
    SecStaticCode::FileReadPass pass;
    pass.executable = executable;
    const auto information = code->copySigningInformation(pass);
    // Unsigned code has no identifier; ad-hoc signed code no certificates.
    if (!information || !information->identifier || !information->certificates) return {};
    SigningInfo result;
    // Filled in even when the signature fails the check below, so a CDHash alone says nothing
    // about validity.
    if (!skipCdHash) result.cdHash = getCdHash(*information);
    result.certificates = certificateRecords(*information->certificates, authorities, roots);
    // Certificates a file carries vouch for it only when its signature holds:
    // a chain copied from another program, or a page changed after signing,
    // makes none of them valid, whatever the tables or the anchors say.
    if (!information->signatureIsValid) {
        for (auto& certificate : *result.certificates) certificate.isValid = false;
    }
    // Both stay none on the early returns above, which sets unsigned or ad-hoc code apart from
    // code whose signature fails and gives false here.
    result.signatureIsValid = information->signatureIsValid;
    result.chainReachesAnchor = information->chainReachesAnchor;
    return result;
}

std::optional<CDHash> CertificateUtils::getCdHash(const SecCodeSigningInformation& signingInformation) {
    if (!signingInformation.digestAlgorithms || !signingInformation.cdHashes) return std::nullopt;
    const auto& algorithms = *signingInformation.digestAlgorithms;
    const auto& hashes = *signingInformation.cdHashes;
    // The two lists run in parallel: with algorithms {1, 2} the SHA-256 hash is hashes[1]. The
    // first SHA-256 entry decides; if the hash list is too short for it, the result is none
    // without a look at later entries.
    for (std::size_t i = 0; i < algorithms.size(); ++i) {
        if (algorithms[i] != kDigestAlgorithmSHA256) continue;
        if (i >= hashes.size()) return std::nullopt;
        return CDHash::fromByteArray(hashes[i]);
    }
    return std::nullopt;
}

}  // namespace qm
