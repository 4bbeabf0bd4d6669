/*
 * Builds detached CMS signatures in memory and checks which of them cmsSignersSignedContent
 * accepts. Identities come from the test signing helpers, given RSA keys generated here where a
 * case needs a chosen public exponent. signedBy signs a text with a list of them and returns the
 * signature after a trip through DER, and one table-driven test asks for the verdict over that
 * text and over another.
 */
#include "platform/security/codesign/QMDetachedCMS.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/root/UniqueHandle.h"
#include "platform/security/codesign/testing/QMTestSigning.h"

namespace qm {
namespace {

// A signer with an RSA key of the given public exponent: the key is the
// signature's maker's choice, and so is the cost of checking it.
test::TestIdentity rsaSigner(BN_ULONG exponent) {
    const UniqueHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free> context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    const UniqueHandle<BIGNUM, BN_free> e(BN_new());
    EVP_PKEY* key = nullptr;
    // The context must be initialised for key generation before its parameters can be set, hence
    // the order of this chain.
    if (!context || !e || BN_set_word(e.get(), exponent) != 1 || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), 1024) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), e.get()) != 1 ||
        EVP_PKEY_keygen(context.get(), &key) != 1)
        throw std::runtime_error("RSA key");
    return test::makeIdentity("Signer e=" + std::to_string(exponent), nullptr, false,
                              std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free));
}

using ContentInfo = UniqueHandle<CMS_ContentInfo, CMS_ContentInfo_free>;

ContentInfo signedBy(const std::vector<const test::TestIdentity*>& signers, const std::string& content) {
    // CMS_PARTIAL leaves the structure open, so signers can be added one by one before CMS_final
    // computes the signatures. CMS_DETACHED leaves the text out of the result.
    constexpr unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL;
    ContentInfo cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
    for (const test::TestIdentity* signer : signers)
        if (!cms ||
            !CMS_add1_signer(cms.get(), signer->certificate.get(), signer->key.get(), EVP_sha256(), 0))
            throw std::runtime_error("signer: " + std::string(ERR_error_string(ERR_get_error(), nullptr)));
    const UniqueHandle<BIO, BIO_free> bytes(
        BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    if (CMS_final(cms.get(), bytes.get(), nullptr, flags) != 1) throw std::runtime_error("CMS_final");
    // Read back as a decision reads it: nothing of the signing left attached.
    unsigned char* der = nullptr;
    // OpenSSL allocates the buffer because der is null. Decoding advances the pointer it is given,
    // so a separate cursor keeps der at the start for the free.
    const int length = i2d_CMS_ContentInfo(cms.get(), &der);
    const unsigned char* cursor = der;
    ContentInfo decoded(d2i_CMS_ContentInfo(nullptr, &cursor, length));
    OPENSSL_free(der);
    return decoded;
}

// Every signer is checked with a key the signature supplies: 1,140 signers
// in the size cap, or a public exponent as long as the modulus, held a
// decision for seconds.
TEST(QMDetachedCMSTest, ASignatureOfManySignersOrALongPublicExponentIsRefusedUnchecked) {
    const std::string content = "the code directory";
    const test::TestIdentity ec = test::makeIdentity("Signer", nullptr, false);
    const test::TestIdentity usual = rsaSigner(65537);
    const test::TestIdentity three = rsaSigner(3);
    // With a limit of 32 bits, the shift less one is 4294967295, 32 bits long and still allowed;
    // plus one it is 4294967297, 33 bits long. Both are odd, as an RSA exponent must be.
    const test::TestIdentity longest =
        rsaSigner((static_cast<BN_ULONG>(1) << kMaximumRSAPublicExponentBits) - 1);
    const test::TestIdentity tooLong =
        rsaSigner((static_cast<BN_ULONG>(1) << kMaximumRSAPublicExponentBits) + 1);
    // Each signer of his own: a signature carries a certificate once.
    std::vector<test::TestIdentity> others;
    for (int i = 0; i < kMaximumCMSSigners; ++i)
        others.push_back(test::makeIdentity("Signer " + std::to_string(i), nullptr, false));
    // Holds ec and others 1 to 3, four signers in all; others[0] is kept back as the fifth. The
    // pointers are taken once others is full, since push_back may move its elements.
    std::vector<const test::TestIdentity*> most{&ec};
    for (int i = 1; i < kMaximumCMSSigners; ++i) most.push_back(&others[static_cast<std::size_t>(i)]);
    std::vector<const test::TestIdentity*> tooMany = most;
    tooMany.push_back(&others[0]);
    const struct {
        const char* name;
        std::vector<const test::TestIdentity*> signers;
        bool verified;
    } cases[] = {
        {"one signer", {&ec}, true},
        {"the most signers", most, true},
        {"one signer too many", tooMany, false},
        {"exponent 65537", {&usual}, true},
        {"exponent 3", {&three}, true},
        {"the longest exponent", {&longest}, true},
        {"an exponent too long", {&tooLong}, false},
        {"an exponent too long beside a usual one", {&usual, &tooLong}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ContentInfo cms = signedBy(c.signers, content);
        ASSERT_TRUE(cms);
        EXPECT_EQ(cmsSignersSignedContent(cms.get(),
                                          {reinterpret_cast<const uint8_t*>(content.data()), content.size()}),
                  c.verified);
        // A different text must fail in each case, so a true verdict above depends on the content
        // and not just on the signer limits.
        EXPECT_FALSE(cmsSignersSignedContent(cms.get(), {reinterpret_cast<const uint8_t*>("other"), 5}));
    }
}

}  // namespace
}  // namespace qm
