/*
 * Wraps OpenSSL's reference-counted X509 in a shared, read-only object. DER bytes and PEM text are
 * both parsed here, and both routes end in adopt, which ties one X509 reference to one wrapper
 * until the destructor gives it back. The copy methods query that X509 and return their own
 * strings and vectors, so their results outlive the wrapper.
 */
#include "platform/security/codesign/SecCertificate.h"

#include <climits>
#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/root/UniqueHandle.h"

namespace qm {

namespace {

// OPENSSL_free is a macro, which a holder cannot name.
void freeOpenSSLMemory(void* memory) {
    OPENSSL_free(memory);
}
using OpenSSLBytes = UniqueHandle<unsigned char, freeOpenSSLMemory>;

}  // namespace

std::shared_ptr<const SecCertificate> SecCertificate::createWithData(std::span<const uint8_t> der) {
    // d2i_X509 takes its length as a long, so a size that would not fit is refused before the
    // cast.
    if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
    const unsigned char* cursor = der.data();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    if (!certificate) return nullptr;
    // Adopted before the check for trailing bytes, so that the early return below also releases
    // the certificate.
    auto result = adopt(certificate);
    // Trailing bytes mean the data was not one certificate.
    if (cursor != der.data() + der.size()) return nullptr;
    return result;
}

std::vector<std::shared_ptr<const SecCertificate>> SecCertificate::createAllWithFileContent(
    const std::string& content) {
    std::vector<std::shared_ptr<const SecCertificate>> certificates;
    if (content.size() > static_cast<std::size_t>(INT_MAX)) return certificates;
    // The BIO reads the string in place without copying it, so content must outlive it. The
    // INT_MAX check above keeps the length from turning negative, which OpenSSL would take as a
    // request to measure the text with strlen.
    const UniqueHandle<BIO, BIO_free> bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    if (!bio) return certificates;
    // The loop ends at the first block that cannot be read as well as at the end of the text;
    // certificates read before that are kept.
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        certificates.push_back(adopt(certificate));
    if (certificates.empty()) {
        if (auto certificate =
                createWithData({reinterpret_cast<const uint8_t*>(content.data()), content.size()}))
            certificates.push_back(std::move(certificate));
    }
    return certificates;
}

std::shared_ptr<const SecCertificate> SecCertificate::adopt(X509* certificate) {
    if (!certificate) return nullptr;
    // The reference stays owned when making the wrapper fails.
    UniqueHandle<X509, X509_free> owned(certificate);
    // The new expression allocates before it calls release, so a failed allocation leaves the
    // reference with owned. From then on the wrapper's destructor frees it, even if making the
    // shared_ptr throws.
    std::unique_ptr<const SecCertificate> wrapper(new SecCertificate(owned.release()));
    return wrapper;
}

SecCertificate::~SecCertificate() {
    X509_free(certificate_);
}

std::optional<std::string> SecCertificate::copyCommonName() const {
    const X509_NAME* subject = X509_get_subject_name(certificate_);
    if (!subject) return std::nullopt;
    // Each search starts after the index it is given, so -1 begins at the first entry. With common
    // names at entries 1 and 3, index goes 1, 3, -1 and last stays 3.
    int index = -1;
    int last = -1;
    while ((index = X509_NAME_get_index_by_NID(subject, NID_commonName, index)) >= 0) last = index;
    if (last < 0) return std::nullopt;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
    unsigned char* raw = nullptr;
    const int length = ASN1_STRING_to_UTF8(&raw, value);
    const OpenSSLBytes text(raw);
    if (length < 0) return std::nullopt;
    // Built from the length, not up to a NUL, so a NUL inside the name is kept.
    return std::string(reinterpret_cast<const char*>(text.get()), static_cast<std::size_t>(length));
}

std::vector<SecCertificate::Fingerprint> SecCertificate::copyFingerprints() const {
    std::vector<Fingerprint> fingerprints;
    const std::pair<const char*, const EVP_MD*> kinds[] = {{"SHA-256", EVP_sha256()}, {"SHA-1", EVP_sha1()}};
    for (const auto& [label, digest] : kinds) {
        unsigned char value[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // A digest that fails is left out, so callers should look up a fingerprint by label and
        // not by position.
        if (X509_digest(certificate_, digest, value, &length) == 1) {
            fingerprints.push_back({label, std::vector<uint8_t>(value, value + length)});
        }
    }
    return fingerprints;
}

std::vector<uint8_t> SecCertificate::copyData() const {
    unsigned char* raw = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, which the holder below then
    // frees.
    const int length = i2d_X509(certificate_, &raw);
    const OpenSSLBytes der(raw);
    if (length <= 0) return {};
    return std::vector<uint8_t>(der.get(), der.get() + length);
}

}  // namespace qm
