#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/security/codesign/SecCertificate.h"

namespace qm {

// One signing certificate with the two questions the signer records ask of it.
class Certificate {
  public:
    explicit Certificate(SecCertificateRef certificate) : certificate_(std::move(certificate)) {}

    const SecCertificateRef& certificate() const { return certificate_; }

    std::optional<std::string> commonName() const;

    // 64 upper-case hexadecimal digits, or none.
    std::optional<std::string> sha256Fingerprint() const;

    // Whether the certificate alone chains to the system's anchors, or to
    // them and `anchor` when one is given, under the basic X.509 policy.
    bool isTrusted(const Certificate* anchor) const;

    // The system's anchors, as the trust settings give them.
    static std::vector<SecCertificateRef> systemAnchorCertificates();

  private:
    SecCertificateRef certificate_;
};

}  // namespace qm
