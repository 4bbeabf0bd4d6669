/*
 * Runs a manifest through its stages: items become text and are parsed back, a bundle on disk
 * becomes items, and the text is signed and the signature checked. Refusals are driven by tables
 * of labelled cases that start from valid input and spoil it. Where a case carries a reason, it is
 * searched for inside what(), so a refusal for some other cause does not pass. Bundles live in
 * temporary folders and certificate chains are made inside the tests, so the tests share nothing
 * but a constant digest and can run in any order.
 */
#include "agent/sync/UpdateManifest.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/stat.h>

#include <openssl/cms.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "agent/sync/testing/UpdateBundleFixture.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::UpdateBundleFixture;

// The digest of zero bytes. The describe test expects it for a file that really is empty; the text
// and parse tests use it only as 64 well-formed digits.
const std::string kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(UpdateManifest, TextIsSortedTabSeparatedAndParsesBack) {
    // One item of each kind, plus a second file for a large size. The space in the link's target
    // shows that only a tab separates fields, and the digest is paired with 1048576 bytes because
    // text() has no content to compare it with.
    const UpdateManifest::Items items{
        {"Contents", {UpdateManifest::Kind::folder, {}}},
        {"Contents/Current", {UpdateManifest::Kind::link, "Versions/A b"}},
        {"Contents/Info.plist", {UpdateManifest::Kind::file, kEmptySha256, 0}},
        {"Contents/MacOS/Quillmark", {UpdateManifest::Kind::file, kEmptySha256, 1048576}},
    };
    const std::string text = UpdateManifest::text(items);
    // Comparing the whole text pins the field layout: a folder's empty value is written as "-",
    // folders and links have three fields, and files have a fourth for the size, even when it is
    // 0.
    EXPECT_EQ(text,
              "quillmark-update-manifest 2\n"
              "dir\t-\tContents\n"
              "link\tVersions/A b\tContents/Current\n"
              "file\t" +
                  kEmptySha256 + "\t0\tContents/Info.plist\n" + "file\t" + kEmptySha256 +
                  "\t1048576\tContents/MacOS/Quillmark\n");
    // Items compare by kind, value and size, so parse must turn "-" back into an empty value and
    // leave the size of folders and links at 0.
    EXPECT_EQ(UpdateManifest::parse(text), items);
    // The header line alone is a valid manifest that lists nothing.
    EXPECT_EQ(UpdateManifest::parse("quillmark-update-manifest 2\n"), UpdateManifest::Items{});
}

// A set of items has just one accepted spelling, so parse must refuse text whose meaning would
// still be clear, such as a size of "01" or lines out of order.
TEST(UpdateManifest, ParseRefusesAnythingButTheCanonicalForm) {
    const std::string header = "quillmark-update-manifest 2\n";
    // A file line complete up to its path. The bad-path cases append to it, so their digest and
    // size are in order and the path alone is at fault.
    const std::string file = "file\t" + kEmptySha256 + "\t0\t";
    struct Case {
        const char* what;
        std::string text;
    };
    // The size 9223372036854775808 is 2^63: it still fits the unsigned 64-bit Item::size, so parse
    // needs a limit of its own rather than relying on overflow. The order check must be strict as
    // well, since "a" followed by "a" is refused just like "b" followed by "a".
    for (const Case& c : {
             Case{"no header", "dir\t-\tContents\n"},
             Case{"another version", "quillmark-update-manifest 1\n"},
             Case{"a file of the first version, without its size",
                  header + "file\t" + kEmptySha256 + "\ta\n"},
             Case{"a size with a sign", header + "file\t" + kEmptySha256 + "\t+1\ta\n"},
             Case{"a size with a leading zero", header + "file\t" + kEmptySha256 + "\t01\ta\n"},
             Case{"a size beyond any file", header + "file\t" + kEmptySha256 + "\t9223372036854775808\ta\n"},
             Case{"a size on a folder", header + "dir\t-\t0\ta\n"},
             Case{"a field too many", header + "link\tb\tc\ta\n"},
             Case{"last line unended", header + "dir\t-\tContents"},
             Case{"two fields", header + "dir\tContents\n"},
             Case{"out of order", header + "dir\t-\tb\n" + "dir\t-\ta\n"},
             Case{"listed twice", header + "dir\t-\ta\n" + "dir\t-\ta\n"},
             Case{"upper-case digest", header + "file\t" + std::string(64, 'A') + "\t0\ta\n"},
             Case{"short digest", header + "file\tabc\t0\ta\n"},
             Case{"absolute path", header + file + "/etc/passwd\n"},
             Case{"climbing path", header + file + "a/../../b\n"},
             Case{"dot part", header + file + "./a\n"},
             Case{"doubled slash", header + file + "a//b\n"},
             Case{"unknown kind", header + "pipe\t-\ta\n"},
             Case{"link without target", header + "link\t\ta\n"},
             Case{"empty line", header + "\n"},
         }) {
        EXPECT_THROW(UpdateManifest::parse(c.text), UpdateVerificationError) << c.what;
    }
}

TEST(UpdateManifest, DescribeListsFoldersFilesAndLinksButNotTheManifestItself) {
    test::TemporaryDirectory folder;
    const fs::path bundle = UpdateBundleFixture::makeBundle(folder.path());
    // Both files are present, yet the expected items below omit them: a bundle that already holds
    // a manifest must be described as if it held none.
    UpdateBundleFixture::writeText(bundle / UpdateManifest::kManifestPath, "old");
    UpdateBundleFixture::writeText(bundle / UpdateManifest::kSignaturePath, "old");
    UpdateBundleFixture::writeText(bundle / "Contents/Resources/empty", "");
    // From Contents/Resources/en.lproj, "../.." leads to Contents, so the link stays inside the
    // bundle. It also points at a folder above itself, so a walk that followed links would go
    // round in circles.
    fs::create_directory_symlink("../..", bundle / "Contents/Resources/en.lproj/Top");

    const auto items = UpdateManifest::describe(bundle);
    const std::string program = "#!/bin/sh\nexit 0\n";
    // The 9 counts the bytes of "<plist/>\n" without the literal's closing NUL. The entry for
    // Localizable.strings is taken from the result itself, so only its presence is checked: at()
    // throws if it is missing.
    const UpdateManifest::Items expected{
        {"Contents", {UpdateManifest::Kind::folder, {}}},
        {"Contents/Info.plist",
         {UpdateManifest::Kind::file,
          UpdateManifest::sha256Hex(std::span(reinterpret_cast<const uint8_t*>("<plist/>\n"), 9)), 9}},
        {"Contents/MacOS", {UpdateManifest::Kind::folder, {}}},
        {"Contents/MacOS/Quillmark",
         {UpdateManifest::Kind::file,
          UpdateManifest::sha256Hex(
              std::span(reinterpret_cast<const uint8_t*>(program.data()), program.size())),
          program.size()}},
        {"Contents/Resources", {UpdateManifest::Kind::folder, {}}},
        {"Contents/Resources/Base.lproj", {UpdateManifest::Kind::link, "en.lproj"}},
        {"Contents/Resources/empty", {UpdateManifest::Kind::file, kEmptySha256}},
        {"Contents/Resources/en.lproj", {UpdateManifest::Kind::folder, {}}},
        {"Contents/Resources/en.lproj/Localizable.strings",
         items.at("Contents/Resources/en.lproj/Localizable.strings")},
        {"Contents/Resources/en.lproj/Top", {UpdateManifest::Kind::link, "../.."}},
    };
    // Maps are equal only if they hold the same keys, so an item too many fails here as surely as
    // one missing.
    EXPECT_EQ(items, expected);
}

// Each link is followed through the bundle's other links by name, as the
// system would follow it once installed: a ".." after a link climbs from
// where that link leads, not from where it sits, so "Top/.." with Top
// naming the bundle's top leaves the bundle though it reads as staying put.
TEST(UpdateManifest, DescribeRefusesWhatNoBundleMayHold) {
    struct Case {
        const char* what;
        // Spoils a bundle that describe would otherwise accept; it is given the bundle's top
        // folder.
        std::function<void(const fs::path&)> damage;
        const char* reason;
    };
    // "../../outside" sits in Contents, so its first ".." reaches the bundle's top and the second
    // leaves it. Info.plist gets mode 02644, set-group-id without any execute bit, to show that
    // the bit alone is enough for refusal.
    const std::vector<Case> cases{
        {"absolute link", [](const fs::path& b) { fs::create_symlink("/etc/passwd", b / "Contents/passwd"); },
         "a link leaves the bundle: Contents/passwd -> /etc/passwd"},
        {"climbing link", [](const fs::path& b) { fs::create_symlink("../../outside", b / "Contents/out"); },
         "a link leaves the bundle: Contents/out"},
        {"climbing after a link to the top",
         [](const fs::path& b) {
             // Three climbs from Contents/Resources/en.lproj end exactly at the bundle's top,
             // which is still inside. Top is therefore allowed, and the expected reason must name
             // Above.
             fs::create_directory_symlink("../../..", b / "Contents/Resources/en.lproj/Top");
             fs::create_symlink("Top/..", b / "Contents/Resources/en.lproj/Above");
         },
         "a link leaves the bundle: Contents/Resources/en.lproj/Above -> Top/.."},
        {"through a link that leaves",
         [](const fs::path& b) {
             // Both links lead outside, so the expected reason stops at "Contents/" and accepts
             // either being named.
             fs::create_directory_symlink("/tmp", b / "Contents/Temporary");
             fs::create_symlink("Temporary/x", b / "Contents/Via");
         },
         "a link leaves the bundle: Contents/"},
        {"loop of links",
         [](const fs::path& b) {
             // Following A gives B/x, then A/x/x, and so on: the path grows and never repeats, so
             // comparing whole paths would not detect the loop.
             fs::create_symlink("B/x", b / "Contents/A");
             fs::create_symlink("A/x", b / "Contents/B");
         },
         "a loop of links: Contents/A"},
        {"pipe", [](const fs::path& b) { ::mkfifo((b / "Contents/pipe").c_str(), 0644); },
         "a pipe: Contents/pipe"},
        {"set-user-id file",
         [](const fs::path& b) { ::chmod((b / "Contents/MacOS/Quillmark").c_str(), 04755); },
         "a set-id file: Contents/MacOS/Quillmark"},
        {"set-group-id file", [](const fs::path& b) { ::chmod((b / "Contents/Info.plist").c_str(), 02644); },
         "a set-id file: Contents/Info.plist"},
        {"tab in a name", [](const fs::path& b) { UpdateBundleFixture::writeText(b / "Contents/a\tb", ""); },
         "a name the manifest cannot list"},
        {"line end in a link", [](const fs::path& b) { fs::create_symlink("a\nb", b / "Contents/nl"); },
         "a link the manifest cannot list: Contents/nl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case keeps one case's damage from causing the refusal expected of
        // the next.
        test::TemporaryDirectory folder;
        const fs::path bundle = UpdateBundleFixture::makeBundle(folder.path());
        c.damage(bundle);
        try {
            UpdateManifest::describe(bundle);
            // Reached only when describe returns. The failure is not fatal, so the remaining cases
            // still run.
            ADD_FAILURE() << "accepted";
        } catch (const UpdateVerificationError& error) {
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
        }
    }
}

TEST(UpdateManifest, SignatureHoldsOnlyForTheSameBytesAndAnAnchoredSigner) {
    const auto chain = test::TestCertificateChain::make("Quillmark Update");
    const auto stranger = test::TestCertificateChain::make("Someone Else");
    const std::string manifest = UpdateManifest::text({{"Contents", {UpdateManifest::Kind::folder, {}}}});
    // The leaf comes first because sign takes the first certificate as the signer's. The
    // intermediate is carried along to complete the chain; the root is left out and has to come
    // from the anchors.
    const auto sign = [&](const test::TestCertificateChain& by, std::string_view text) {
        return UpdateManifest::sign(text, UpdateBundleFixture::keyPEM(by.leaf),
                                    by.leaf.pem() + by.intermediate.pem());
    };
    const auto anchor = [](const test::TestIdentity& identity) {
        return std::vector<SecCertificateRef>{SecCertificate::createWithData(identity.der())};
    };
    const auto signature = sign(chain, manifest);

    EXPECT_NO_THROW(UpdateManifest::verifySignature(manifest, signature, anchor(chain.root)));
    // With the intermediate as anchor, the chain must be accepted without its root being given
    // anywhere.
    EXPECT_NO_THROW(UpdateManifest::verifySignature(manifest, signature, anchor(chain.intermediate)))
        << "an anchor need not be a root";

    struct Case {
        const char* what;
        std::string manifest;
        std::vector<uint8_t> signature;
        std::vector<SecCertificateRef> anchors;
        const char* reason;
    };
    std::vector<uint8_t> flipped = signature;
    // Keys and certificates are made per run, so what the middle byte belongs to is not fixed. The
    // "damaged" case thus has an empty reason, which find() matches in any message, and checks
    // only that the signature is refused.
    flipped[flipped.size() / 2] ^= 0x01;
    // The same signer, but the manifest carried inside the signature.
    const auto attached = [&]() {
        // The BIO reads the manifest's memory in place, so the string must outlive it.
        BIO* content = BIO_new_mem_buf(manifest.data(), static_cast<int>(manifest.size()));
        // Without CMS_DETACHED the content is embedded, which is the point of this case;
        // CMS_BINARY keeps line ends from being converted.
        CMS_ContentInfo* cms =
            CMS_sign(chain.leaf.certificate.get(), chain.leaf.key.get(), nullptr, content, CMS_BINARY);
        unsigned char* der = nullptr;
        // A null `der` makes OpenSSL allocate the buffer. The length is negative on failure, and
        // the clamp to 0 then yields an empty vector.
        const int length = i2d_CMS_ContentInfo(cms, &der);
        std::vector<uint8_t> bytes(der, der + std::max(length, 0));
        OPENSSL_free(der);
        CMS_ContentInfo_free(cms);
        BIO_free(content);
        return bytes;
    }();
    // "another manifest" appends a well-formed line, so only the signature can object. "another
    // signer" is a correct signature over these bytes and fails on its chain alone. "no anchors"
    // shows that an empty list means nobody is accepted.
    for (const Case& c : {
             Case{"another manifest", manifest + "dir\t-\tz\n", signature, anchor(chain.root),
                  "does not match"},
             Case{"another signer", manifest, sign(stranger, manifest), anchor(chain.root),
                  "does not chain to an update anchor"},
             Case{"no anchors", manifest, signature, {}, "does not chain to an update anchor"},
             Case{"garbage", manifest, {1, 2, 3}, anchor(chain.root), "not a CMS signature"},
             Case{"damaged", manifest, flipped, anchor(chain.root), ""},
             Case{"attached", manifest, attached, anchor(chain.root), "not a detached signature"},
         }) {
        SCOPED_TRACE(c.what);
        try {
            UpdateManifest::verifySignature(c.manifest, c.signature, c.anchors);
            ADD_FAILURE() << "accepted";
        } catch (const UpdateVerificationError& error) {
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
        }
    }
}

// CMS_verify lost a copy of the content (about 270 bytes) on each signature
// naming a digest it cannot set up; anyone may hand the agent one.
TEST(UpdateManifest, VerifyingASignatureWithAnUnknownDigestLeaksNothing) {
    const auto chain = test::TestCertificateChain::make("Quillmark Update");
    const std::string manifest = UpdateManifest::text({{"Contents", {UpdateManifest::Kind::folder, {}}}});
    std::vector<uint8_t> signature = UpdateManifest::sign(manifest, UpdateBundleFixture::keyPEM(chain.leaf),
                                                          chain.leaf.pem() + chain.intermediate.pem());
    // The first SHA-256 named is the signed data's own list of digests.
    const std::vector<uint8_t> sha256{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
    const auto at = std::search(signature.begin(), signature.end(), sha256.begin(), sha256.end());
    // Has to stop the test: the write below would otherwise go past the end of the signature.
    ASSERT_NE(at, signature.end());
    // Changes only the last of the nine bytes, so the lengths in the surrounding DER still hold
    // and the signature is refused for its digest, not as garbage.
    at[8] = 0x7F;
    const std::vector<SecCertificateRef> anchors{SecCertificate::createWithData(chain.root.der())};
    const auto verify = [&] {
        EXPECT_THROW(UpdateManifest::verifySignature(manifest, signature, anchors), UpdateVerificationError);
    };
    for (int i = 0; i < 100; ++i) verify();  // OpenSSL's caches fill on the first calls
    // The C library's count of bytes allocated and not yet freed. The allowance is added to it
    // below instead of subtracting the counts, because the unsigned difference would wrap if
    // memory use fell.
    const std::size_t before = ::mallinfo2().uordblks;
    // Repetition makes the loss visible: 1000 calls at about 270 bytes come to about 270,000,
    // above the 196,608 allowed.
    for (int i = 0; i < 1000; ++i) verify();
    // The leak kept about 270 KiB here; caches still settling keep less. Under
    // a sanitizer the count says nothing, and its leak check tells instead.
    EXPECT_LT(::mallinfo2().uordblks, before + 192 * 1024) << "bytes kept by 1000 verifications";
}

TEST(UpdateManifest, SigningRefusesAKeyThatIsNotTheCertificates) {
    const auto chain = test::TestCertificateChain::make("Quillmark Update");
    // The root's key is a readable key but does not belong to the leaf certificate, so sign must
    // compare the two and not merely load them.
    EXPECT_THROW(UpdateManifest::sign("m", UpdateBundleFixture::keyPEM(chain.root), chain.leaf.pem()),
                 UpdateVerificationError);
    // Text that is no key at all must surface as the same exception type, so callers need to catch
    // just one.
    EXPECT_THROW(UpdateManifest::sign("m", "not a key", chain.leaf.pem()), UpdateVerificationError);
}

}  // namespace
}  // namespace qm
