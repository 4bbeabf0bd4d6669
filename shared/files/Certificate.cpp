/*
 * Answers name, fingerprint and trust questions about one certificate through the platform's
 * certificate types; an object holding a null certificate answers none or false.
 */
#include "shared/files/Certificate.h"

#include "platform/security/codesign/SecTrust.h"
#include "shared/foundation/QMDataHelpers.h"
#include "shared/models/QMHash.h"

namespace qm {

std::optional<std::string> Certificate::commonName() const {
    if (!certificate_) return std::nullopt;
    return certificate_->copyCommonName();
}

std::optional<std::string> Certificate::sha256Fingerprint() const {
    if (!certificate_) return std::nullopt;
    for (const auto& fingerprint : certificate_->copyFingerprints()) {
        if (fingerprint.label != "SHA-256") continue;
        std::string text = hexStr(fingerprint.value);
        // 32 bytes of SHA-256 make 64 digits; any other length counts as no fingerprint.
        if (text.size() != 64) return std::nullopt;
        return text;
    }
    return std::nullopt;
}

bool Certificate::isTrusted(const Certificate* anchor) const {
    if (!certificate_) return false;
    SecTrust trust(certificate_);
    if (anchor && anchor->certificate_) {
        // The system's anchors are passed along with the extra one, so the anchor adds to them.
        auto anchors = systemAnchorCertificates();
        anchors.push_back(anchor->certificate_);
        trust.setAnchorCertificates(std::move(anchors));
    }
    return trust.evaluate();
}

std::vector<SecCertificateRef> Certificate::systemAnchorCertificates() {
    return SecTrustCopyAnchorCertificates();
}

}  // namespace qm
