#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

typedef struct x509_st X509;

namespace qm {

// One X.509 certificate, immutable once made; shared between the signing
// information that carries it and the trust evaluations that use it.
class SecCertificate {
  public:
    // None when the bytes are not exactly one DER certificate.
    static std::shared_ptr<const SecCertificate> createWithData(std::span<const uint8_t> der);
    // Takes over one reference of the certificate.
    static std::shared_ptr<const SecCertificate> adopt(X509* certificate);
    // Every PEM certificate of a file's text, or else the file read as one
    // DER certificate; empty when it holds neither.
    static std::vector<std::shared_ptr<const SecCertificate>> createAllWithFileContent(
        const std::string& content);

    ~SecCertificate();
    SecCertificate(const SecCertificate&) = delete;
    SecCertificate& operator=(const SecCertificate&) = delete;

    // The subject's common name (the last one when there are several), or
    // none when the subject has none.
    std::optional<std::string> copyCommonName() const;

    // The certificate's fingerprints, labelled "SHA-256" and "SHA-1", over
    // its DER form.
    struct Fingerprint {
        std::string label;
        std::vector<uint8_t> value;
    };
    std::vector<Fingerprint> copyFingerprints() const;

    std::vector<uint8_t> copyData() const;

    X509* x509() const { return certificate_; }

  private:
    explicit SecCertificate(X509* certificate) : certificate_(certificate) {}
    X509* certificate_;
};

using SecCertificateRef = std::shared_ptr<const SecCertificate>;

}  // namespace qm
