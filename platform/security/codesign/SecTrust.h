#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/root/ProcessWide.h"
#include "platform/security/codesign/SecCertificate.h"

namespace qm {

// The anchor set that trust evaluation starts from: the certificates of the
// system's CA bundle ("/etc/ssl/certs/ca-certificates.crt" under the system
// root) and of every file in the anchor folder, when one is set. Files hold
// PEM certificates or one DER certificate.
struct SecTrustSettings {
    std::optional<std::string> anchorFolder;

    // No anchor folder unless a test installed settings; the next evaluation
    // reads the settings in force.
    static std::shared_ptr<const SecTrustSettings> current();
};

// Test seam: the settings in force for the object's lifetime, then the
// previous ones again.
class ScopedSecTrustSettings : public ProcessWide<const SecTrustSettings>::Scoped {
  public:
    explicit ScopedSecTrustSettings(std::shared_ptr<const SecTrustSettings> settings);
};

// The system's anchor certificates, read once per setting and then shared.
std::vector<SecCertificateRef> SecTrustCopyAnchorCertificates();

// Trust evaluation of one certificate alone under the basic X.509 policy:
// it must chain, by signature and validity period, to an anchor. An anchor
// need not be a root: a certificate that is itself an anchor is trusted.
class SecTrust {
  public:
    explicit SecTrust(SecCertificateRef certificate) : certificate_(std::move(certificate)) {}
    // The certificate to judge, with certificates that may complete its chain
    // towards an anchor without being trusted themselves (a signature's
    // intermediates).
    SecTrust(SecCertificateRef certificate, std::vector<SecCertificateRef> intermediates)
        : certificate_(std::move(certificate)), intermediates_(std::move(intermediates)) {}

    // Replaces the system's anchors for this evaluation.
    void setAnchorCertificates(std::vector<SecCertificateRef> anchors) { anchors_ = std::move(anchors); }

    // Judges the chain by its signatures and anchors alone, whatever the
    // validity periods of its certificates say: code signed while its
    // certificate was valid stays signed by it.
    void setIgnoresValidityPeriods(bool ignores) { ignoresValidityPeriods_ = ignores; }

    bool evaluate() const;

  private:
    SecCertificateRef certificate_;
    std::vector<SecCertificateRef> intermediates_;
    std::optional<std::vector<SecCertificateRef>> anchors_;
    bool ignoresValidityPeriods_ = false;
};

}  // namespace qm
