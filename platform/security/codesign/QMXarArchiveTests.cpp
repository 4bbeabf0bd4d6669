#include "platform/security/codesign/QMXarArchive.h"

#include <gtest/gtest.h>

#include "platform/security/codesign/QMByteSource.h"
#include "platform/security/codesign/testing/QMTestSigning.h"

namespace qm {
namespace {

std::optional<QMXarArchive> readBytes(const std::vector<uint8_t>& bytes) {
    return QMXarArchive::read(QMMemoryByteSource(bytes));
}

TEST(QMXarArchive, SignaturesKeepTheirCertificatesInOrder) {
    const auto chain = test::TestCertificateChain::make();
    const auto archive = readBytes(test::makeXar(
        {{chain.leaf.der(), chain.intermediate.der(), chain.root.der()}, {chain.intermediate.der()}}));
    ASSERT_TRUE(archive);
    ASSERT_EQ(archive->signatures().size(), 2u);
    EXPECT_EQ(archive->signatures()[0].style, "RSA");
    EXPECT_EQ(
        archive->signatures()[0].x509Certificates,
        (std::vector<std::vector<uint8_t>>{chain.leaf.der(), chain.intermediate.der(), chain.root.der()}));
    EXPECT_EQ(archive->signatures()[1].x509Certificates,
              std::vector<std::vector<uint8_t>>{chain.intermediate.der()});

    const auto unsignedArchive = readBytes(test::makeXar({}));
    ASSERT_TRUE(unsignedArchive);
    EXPECT_TRUE(unsignedArchive->signatures().empty());
}

void putBE(std::vector<uint8_t>& bytes, std::size_t at, int width, uint64_t value) {
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
}

TEST(QMXarArchive, DamagedArchivesAreNotOpened) {
    const auto good = test::makeXar({{test::makeIdentity("Leaf", nullptr, false).der()}});
    ASSERT_TRUE(readBytes(good));
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
    };
    const std::vector<Case> cases = {
        {"wrong magic", [](auto& b) { b[0] = 'y'; }},
        {"truncated header", [](auto& b) { b.resize(20); }},
        {"header size too small", [](auto& b) { putBE(b, 4, 2, 4); }},
        {"header size past the end", [](auto& b) { putBE(b, 4, 2, 0xFFFF); }},
        {"compressed size past the end", [](auto& b) { putBE(b, 8, 8, 0xFFFFFFFFFFFFFFF0ull); }},
        {"plain size of exabytes", [](auto& b) { putBE(b, 16, 8, 0xFFFFFFFFFFFFFFF0ull); }},
        {"plain size too small", [](auto& b) { putBE(b, 16, 8, 10); }},
        {"damaged compressed data", [](auto& b) { b[40] ^= 0x5A; }},
        {"cut inside the table of contents", [](auto& b) { b.resize(40); }},
    };
    for (const auto& c : cases) {
        auto bytes = good;
        c.damage(bytes);
        EXPECT_FALSE(readBytes(bytes)) << c.name;
    }
    EXPECT_FALSE(readBytes(test::makeXarWithTOC("<xar><toc>")));
    EXPECT_FALSE(readBytes(test::makeXarWithTOC("<other/>")));
    EXPECT_FALSE(QMXarArchive::open("/nonexistent/package.pkg"));
}

TEST(QMXarArchive, BadCertificateTextIsLeftOut) {
    const auto archive = readBytes(test::makeXarWithTOC(
        "<xar><toc><signature style=\"RSA\"><KeyInfo><X509Data>"
        "<X509Certificate>@@not base64@@</X509Certificate><X509Certificate>AAEC</X509Certificate>"
        "</X509Data></KeyInfo></signature><x-signature style=\"CMS\"/></toc></xar>"));
    ASSERT_TRUE(archive);
    ASSERT_EQ(archive->signatures().size(), 2u);
    EXPECT_EQ(archive->signatures()[0].x509Certificates, (std::vector<std::vector<uint8_t>>{{0, 1, 2}}));
    EXPECT_EQ(archive->signatures()[1].style, "CMS");
}

}  // namespace
}  // namespace qm
