#include "platform/security/codesign/QMDetachedCMS.h"

#include <climits>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "platform/root/UniqueHandle.h"

namespace qm {

namespace {

// Whether every signer is found among the certificates and none has a key
// whose check costs more than a usual one.
bool signersAreAffordable(CMS_ContentInfo* cms) {
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
    const int count = signers ? sk_CMS_SignerInfo_num(signers) : 0;
    if (count < 1 || count > kMaximumCMSSigners) return false;
    // Attaches each signer's certificate, as the verification would; a
    // signer left without one has no key below.
    if (CMS_set1_signers_certs(cms, nullptr, 0) < 0) return false;
    for (int i = 0; i < count; ++i) {
        EVP_PKEY* key = nullptr;
        CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, i), &key, nullptr, nullptr, nullptr);
        if (!key) return false;
        if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA && EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA_PSS)
            continue;
        BIGNUM* exponent = nullptr;
        if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &exponent) != 1) return false;
        const int bits = BN_num_bits(exponent);
        BN_free(exponent);
        if (bits > kMaximumRSAPublicExponentBits) return false;
    }
    return true;
}

}  // namespace

bool cmsSignersSignedContent(CMS_ContentInfo* cms, std::span<const uint8_t> content) {
    if (!cms || content.size() > static_cast<std::size_t>(INT_MAX)) return false;
    if (!signersAreAffordable(cms)) {
        ERR_clear_error();
        return false;
    }
    using Bio = UniqueHandle<BIO, BIO_free>;
    const Bio bytes(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    // Handed a memory BIO, CMS_verify reads a copy of its own, which it loses
    // when a signer names a digest it cannot set up (anyone can write such a
    // signature); through a filter it reads the caller's BIOs, freed here on
    // every path.
    const Bio filter(BIO_new(BIO_f_null()));
    bool verified = false;
    if (bytes && filter) {
        BIO_push(filter.get(), bytes.get());
        verified = CMS_verify(cms, nullptr, nullptr, filter.get(), nullptr,
                              CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1;
        BIO_pop(filter.get());
    }
    ERR_clear_error();
    return verified;
}

}  // namespace qm
