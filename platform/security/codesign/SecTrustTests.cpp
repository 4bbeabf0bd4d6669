/*
 * Checks trust evaluation and certificate decoding against certificates generated at run time. The
 * fixture supplies a temporary system root and a fresh chain of root, intermediate and leaf; the
 * tests vary the anchors, through the object, the bundle under the root or the anchor folder, and
 * compare the verdicts. Expiry, supplied intermediates and malformed DER have tests of their own.
 */
#include "platform/security/codesign/SecTrust.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "platform/security/codesign/testing/QMTestSigning.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

SecCertificateRef certificateOf(const test::TestIdentity& identity) {
    return SecCertificate::createWithData(identity.der());
}

class SecTrustTest : public ::testing::Test {
  protected:
    test::TemporarySystemRoot root_;
    test::TestCertificateChain chain_ = test::TestCertificateChain::make();
};

TEST_F(SecTrustTest, ExtraAnchorTrustsWhatItSignedAndNothingElse) {
    const auto leaf = certificateOf(chain_.leaf);
    const auto intermediate = certificateOf(chain_.intermediate);
    const auto root = certificateOf(chain_.root);

    SecTrust trust(leaf);
    EXPECT_FALSE(trust.evaluate());
    // The intermediate is not self-signed, so this passes because evaluation accepts a chain that
    // ends at any anchor.
    trust.setAnchorCertificates({intermediate});
    EXPECT_TRUE(trust.evaluate());
    // The leaf alone does not reach the root: the intermediate is missing.
    trust.setAnchorCertificates({root});
    EXPECT_FALSE(trust.evaluate());

    SecTrust rootTrust(root);
    EXPECT_FALSE(rootTrust.evaluate());
    // Being self-signed earns nothing by itself; the same certificate passes once it is listed as
    // an anchor.
    rootTrust.setAnchorCertificates({root});
    EXPECT_TRUE(rootTrust.evaluate());

    // A null issuer makes a self-signed authority with its own key, which has signed nothing in
    // the chain.
    const auto stranger = test::makeIdentity("Stranger CA", nullptr, true);
    SecTrust strangerTrust(leaf);
    strangerTrust.setAnchorCertificates({certificateOf(stranger)});
    EXPECT_FALSE(strangerTrust.evaluate());
}

TEST_F(SecTrustTest, SystemAnchorsComeFromTheBundleUnderTheRootAndTheAnchorFolder) {
    const auto intermediate = certificateOf(chain_.intermediate);
    const auto bundle = root_.path() / "etc/ssl/certs/ca-certificates.crt";
    std::filesystem::create_directories(bundle.parent_path());
    // The stray text between the two PEM blocks must be passed over without losing the second
    // certificate, hence a count of 2.
    std::ofstream(bundle) << chain_.intermediate.pem() << "not a certificate\n" << chain_.root.pem();
    EXPECT_EQ(SecTrustCopyAnchorCertificates().size(), 2u);
    EXPECT_TRUE(SecTrust(intermediate).evaluate());

    // Another root has no bundle: nothing is trusted until the folder is set.
    test::TemporarySystemRoot otherRoot;
    // The new root changes the cache key, so the two anchors read before must not be served again.
    EXPECT_TRUE(SecTrustCopyAnchorCertificates().empty());
    EXPECT_FALSE(SecTrust(intermediate).evaluate());

    test::TemporaryDirectory folder;
    const auto der = chain_.root.der();
    test::writeFile(folder / "root.cer", der);
    // Three bytes that are neither PEM nor DER: the file must add no anchor and must not stop the
    // folder from being read, so the count below is 1.
    test::writeFile(folder / "junk.txt", {1, 2, 3});
    const ScopedSecTrustSettings anchors(
        std::make_shared<const SecTrustSettings>(SecTrustSettings{folder.path().string()}));
    ASSERT_EQ(SecTrustCopyAnchorCertificates().size(), 1u);
    EXPECT_EQ(SecTrustCopyAnchorCertificates()[0]->copyData(), der);
    EXPECT_TRUE(SecTrust(intermediate).evaluate());
}

TEST_F(SecTrustTest, ExpiredCertificateIsNotTrusted) {
    auto expired = test::makeIdentity("Expired", &chain_.root, false);
    // The validity began a day ago, as makeIdentity sets it, and now ended an hour ago, so the
    // certificate is expired but its period is still well ordered.
    X509_gmtime_adj(X509_getm_notAfter(expired.certificate.get()), -3600);
    // The end date is part of the signed bytes. Without signing again the signature would no
    // longer match, and the last expectation would fail for that reason instead of passing.
    X509_sign(expired.certificate.get(), chain_.root.key.get(), EVP_sha256());
    SecTrust trust(certificateOf(expired));
    trust.setAnchorCertificates({certificateOf(chain_.root)});
    EXPECT_FALSE(trust.evaluate());
    // Judged without validity periods it still chains to the anchor.
    trust.setIgnoresValidityPeriods(true);
    EXPECT_TRUE(trust.evaluate());
}

TEST_F(SecTrustTest, IntermediatesCompleteTheChainWithoutBeingTrusted) {
    const auto leaf = certificateOf(chain_.leaf);
    const auto intermediate = certificateOf(chain_.intermediate);
    const auto root = certificateOf(chain_.root);
    // The leaf is judged in each case; the rows differ in what completes the chain and what is
    // anchored.
    const struct {
        const char* name;
        std::vector<SecCertificateRef> intermediates;
        std::vector<SecCertificateRef> anchors;
        bool trusted;
    } cases[] = {
        {"intermediate given, root anchored", {intermediate}, {root}, true},
        {"nothing given, root anchored", {}, {root}, false},
        {"intermediate given, nothing anchored", {intermediate}, {}, false},
        {"intermediate given, a stranger anchored",
         {intermediate},
         {certificateOf(test::makeIdentity("Stranger CA", nullptr, true))},
         false},
    };
    for (const auto& c : cases) {
        SecTrust trust(leaf, c.intermediates);
        // In the third case this sets an empty list, which replaces the system's anchors with
        // none.
        trust.setAnchorCertificates(c.anchors);
        EXPECT_EQ(trust.evaluate(), c.trusted) << c.name;
    }
}

TEST(SecCertificate, NameFingerprintsAndData) {
    // The accented letters take two bytes each in UTF-8, so the name checks that the text survives
    // encoding and decoding.
    const auto identity = test::makeIdentity("Développeur Ünicode", nullptr, true);
    const auto der = identity.der();
    const auto certificate = SecCertificate::createWithData(der);
    ASSERT_TRUE(certificate);
    EXPECT_EQ(certificate->copyCommonName(), "Développeur Ünicode");
    EXPECT_EQ(certificate->copyData(), der);
    const auto fingerprints = certificate->copyFingerprints();
    ASSERT_EQ(fingerprints.size(), 2u);
    EXPECT_EQ(fingerprints[0].label, "SHA-256");
    EXPECT_EQ(fingerprints[0].value.size(), 32u);
    EXPECT_EQ(fingerprints[1].label, "SHA-1");

    // The input must be exactly one certificate: a byte too many, a byte too few and no bytes are
    // each refused.
    auto trailing = der;
    trailing.push_back(0);
    EXPECT_FALSE(SecCertificate::createWithData(trailing));
    EXPECT_FALSE(SecCertificate::createWithData(std::vector<uint8_t>(der.begin(), der.end() - 1)));
    EXPECT_FALSE(SecCertificate::createWithData({}));
}

}  // namespace
}  // namespace qm
