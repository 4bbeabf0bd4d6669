#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/security/codesign/SecCertificate.h"
#include "shared/models/QMCertificateData.h"
#include "shared/models/QMHash.h"

namespace qm {

struct SecCodeSigningInformation;
class QMXarArchive;

// Who signed an executable: the certificates of a program's code signature
// or of an installer package's xar signature, as signer records, and for
// code the CDHash of its SHA-256 code directory. Nothing here throws or
// logs: a file that cannot be read as signed gives no certificates.
class CertificateUtils {
  public:
    CertificateUtils() = delete;

    struct SigningInfo {
        std::optional<std::vector<QMCertificateData>> certificates{};
        std::optional<CDHash> cdHash{};
        // For code signed with certificates: whether the signature holds for
        // the file (when not, no certificate is valid), and whether its chain
        // reaches a trusted anchor without the expiry check. None otherwise.
        std::optional<bool> signatureIsValid{};
        std::optional<bool> chainReachesAnchor{};
        bool operator==(const SigningInfo&) const = default;
    };

    // SHA-256 fingerprint → common name.
    using CertificateTable = std::map<std::string, std::string>;

    // A path ending in ".pkg" or ".mpkg" (exactly) is read as a package,
    // anything else as code. The tables are the maker's unless a test gives
    // its own (see certificateRecords).
    static SigningInfo getSigningInfo(const std::string& filePath, bool skipCdHash,
                                      const CertificateTable& authorities = appleCertificateAuthorities(),
                                      const CertificateTable& roots = appleRootCertificates());
    // The same of a file the caller opened and keeps: its signature is read
    // through `descriptor`, whatever `filePath` names by then; the path says
    // whether it is a package and where its bundle lies.
    static SigningInfo getSigningInfoOfOpened(int descriptor, const std::string& filePath, bool skipCdHash);
    static std::optional<std::vector<QMCertificateData>> getPackageCertificates(
        const std::string& packagePath, const CertificateTable& authorities = appleCertificateAuthorities(),
        const CertificateTable& roots = appleRootCertificates());
    static SigningInfo getCodeSigningInfo(const std::string& fileURL, bool skipCdHash,
                                          const CertificateTable& authorities = appleCertificateAuthorities(),
                                          const CertificateTable& roots = appleRootCertificates());
    static std::optional<CDHash> getCdHash(const SecCodeSigningInformation& signingInformation);

    // Authorities of the platform maker whose certificates are valid without
    // trust evaluation when fingerprint and name both match.
    static const CertificateTable& appleCertificateAuthorities();
    // The platform maker's roots, left out of the records.
    static const CertificateTable& appleRootCertificates();

    // The records of one signature's certificates, given signing certificate
    // first; the records run from the root end down to the signer.
    static std::vector<QMCertificateData> certificateRecords(
        const std::vector<SecCertificateRef>& leafFirst,
        const CertificateTable& authorities = appleCertificateAuthorities(),
        const CertificateTable& roots = appleRootCertificates());

  private:
    // `executable`: the caller's open of the code, or -1 to read its path.
    static SigningInfo codeSigningInfoOf(const std::string& fileURL, int executable, bool skipCdHash,
                                         const CertificateTable& authorities, const CertificateTable& roots);
    static std::optional<std::vector<QMCertificateData>> packageCertificatesOf(
        const std::optional<QMXarArchive>& archive, const CertificateTable& authorities,
        const CertificateTable& roots);
};

}  // namespace qm
