/*
 * Makes a throwaway certificate authority and the server certificates it signs, written as PEM
 * files for a test's server and clients. The constructor creates a self-signed authority and
 * writes its certificate; issueServerCertificate() then signs a fresh key's certificate with the
 * authority key held in memory. Both go through makeCertificate(), and a failed check() ends the
 * work with an exception.
 */
#include "tests/server/TestCertificateAuthority.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

#include "platform/root/UniqueHandle.h"
#include "platform/security/codesign/testing/QMTestSigning.h"

namespace qm::test {

namespace {

using Key = UniqueHandle<EVP_PKEY, EVP_PKEY_free>;
using Certificate = UniqueHandle<X509, X509_free>;
using File = UniqueHandle<std::FILE, std::fclose>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("certificate generation failed: ") + what);
}

Key makeKey() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    return key;
}

// A null issuer makes the certificate its own issuer; issuerKey must then be the key that belongs
// to it.
Certificate makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
                            bool authority) {
    Certificate certificate(X509_new());
    check(certificate != nullptr, "certificate");
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(certificate.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear the serial needs no leading zero byte in DER and fits in 16 bytes.
    serial[0] &= 0x7F;
    const UniqueHandle<BIGNUM, BN_free> number(BN_bin2bn(serial, sizeof serial, nullptr));
    BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate.get()));
    // Valid from an hour ago, so that a clock slightly behind still accepts it, until two days
    // from now.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 2 * 24 * 3600);
    X509_set_pubkey(certificate.get(), key);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    X509* signer = issuer ? issuer : certificate.get();
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
    if (authority) {
        addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        // "hash" is computed from the public key, so the key has to be set before this.
        addExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(certificate.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExtension(certificate.get(), signer, NID_ext_key_usage, "serverAuth");
        // Clients compare the host they connect to with these names; a literal address matches
        // only an IP entry.
        addExtension(certificate.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        // Copies the issuer's subject key identifier, which the authority branch put there.
        addExtension(certificate.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    // Signed last, because the signature covers every field and extension above.
    check(X509_sign(certificate.get(), issuerKey, EVP_sha256()) > 0, "signature");
    return certificate;
}

void writeCertificate(const std::filesystem::path& path, X509* certificate) {
    File file(std::fopen(path.c_str(), "w"));
    check(file && PEM_write_X509(file.get(), certificate) == 1, "writing a certificate");
}

void writeKey(const std::filesystem::path& path, EVP_PKEY* key) {
    File file(std::fopen(path.c_str(), "w"));
    // No cipher is given, so the key is written unencrypted and loads without a passphrase.
    check(file && PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "writing a key");
}

}  // namespace

// The authority's key stays here; only its certificate is written to the folder.
struct TestCertificateAuthority::Impl {
    Key key;
    Certificate certificate;
};

TestCertificateAuthority::TestCertificateAuthority(const std::filesystem::path& folder,
                                                   const std::string& name)
    : impl_(std::make_unique<Impl>()), folder_(folder), certificateFile_(folder / (name + "-ca.pem")) {
    impl_->key = makeKey();
    impl_->certificate =
        makeCertificate(impl_->key.get(), name + " test authority", nullptr, impl_->key.get(), true);
    writeCertificate(certificateFile_, impl_->certificate.get());
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

// The name only picks the file names, and a repeated one overwrites the earlier pair. The
// certificate is for the loopback address whatever the name.
TestCertificateAuthority::ServerFiles TestCertificateAuthority::issueServerCertificate(
    const std::string& name) const {
    Key key = makeKey();
    Certificate certificate =
        makeCertificate(key.get(), "127.0.0.1", impl_->certificate.get(), impl_->key.get(), false);
    ServerFiles files{folder_ / (name + "-cert.pem"), folder_ / (name + "-key.pem")};
    writeCertificate(files.certificateFile, certificate.get());
    writeKey(files.keyFile, key.get());
    return files;
}

}  // namespace qm::test
