#include "platform/security/codesign/QMXarArchive.h"

#include <gtest/gtest.h>
#include <libxml/xmlmemory.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/root/AddressSanitizer.h"
#include "platform/security/codesign/QMByteSource.h"
#include "platform/security/codesign/testing/QMTestSigning.h"

// This program's operator new and delete: the C allocator's, whose blocks
// are counted while a XarReaderMemory lives. Sanitizer builds keep their own.
#if !QM_ADDRESS_SANITIZER && !defined(__SANITIZE_THREAD__)
#define QM_XAR_TESTS_COUNT_ALLOCATIONS 1
namespace qm::xar_tests {
std::atomic<bool> counting{false};
std::atomic<int64_t> held{0};
std::atomic<int64_t> peak{0};
}  // namespace qm::xar_tests

void* operator new(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (!block) throw std::bad_alloc();
    if (qm::xar_tests::counting.load(std::memory_order_relaxed)) {
        const int64_t now = qm::xar_tests::held += static_cast<int64_t>(malloc_usable_size(block));
        for (int64_t seen = qm::xar_tests::peak;
             now > seen && !qm::xar_tests::peak.compare_exchange_weak(seen, now);) {
        }
    }
    return block;
}
void operator delete(void* block) noexcept {
    if (block && qm::xar_tests::counting.load(std::memory_order_relaxed))
        qm::xar_tests::held -= static_cast<int64_t>(malloc_usable_size(block));
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    operator delete(block);
}
#else
#define QM_XAR_TESTS_COUNT_ALLOCATIONS 0
#endif

namespace qm {
namespace {

// The most bytes this program's operator new held at once for the object's
// lifetime, over what it held when it was made.
class XarReaderMemory {
  public:
    XarReaderMemory() {
        xar_tests::held = 0;
        xar_tests::peak = 0;
        xar_tests::counting = true;
    }
    ~XarReaderMemory() { xar_tests::counting = false; }
    XarReaderMemory(const XarReaderMemory&) = delete;
    XarReaderMemory& operator=(const XarReaderMemory&) = delete;

    static int64_t peak() { return xar_tests::peak; }
};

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

uint64_t bigEndianAt(const std::vector<uint8_t>& bytes, std::size_t at) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[at + i];
    return value;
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
        {"plain size beyond what deflate can give",
         [](auto& b) { putBE(b, 16, 8, bigEndianAt(b, 8) * 1032 + 1); }},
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

    // A table of contents that compresses as well as deflate allows still opens.
    EXPECT_TRUE(readBytes(test::makeXarWithTOC("<xar><toc>" + std::string(4 << 20, ' ') + "</toc></xar>")));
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

TEST(QMXarArchive, WrappedCertificateTextIsJoinedAndTextWithoutItsPaddingIsLeftOut) {
    const auto archive = readBytes(test::makeXarWithTOC(
        "<xar><toc><signature style=\"RSA\"><X509Certificate>\n\tAA\r\n EC\n</X509Certificate>"
        "<X509Certificate>AAE</X509Certificate><X509Certificate>AA=E</X509Certificate>"
        "</signature></toc></xar>"));
    ASSERT_TRUE(archive);
    ASSERT_EQ(archive->signatures().size(), 1u);
    EXPECT_EQ(archive->signatures()[0].x509Certificates, (std::vector<std::vector<uint8_t>>{{0, 1, 2}}));
}

// A document type's entities were expanded when a certificate's text was
// read: each reference to an entity of a thousand bytes added a thousand, so
// a few hundred bytes of package spelled out hundreds of megabytes. A table
// of contents never declares any, so none is taken.
TEST(QMXarArchive, DocumentTypesAreRefusedSoThatNoEntityIsExpanded) {
    // Ten levels of ten references each would spell out ten billion bytes.
    std::string nested = "<?xml version=\"1.0\"?><!DOCTYPE xar [<!ENTITY e0 \"AAAAAAAAAA\">";
    for (int level = 1; level < 10; ++level) {
        nested += "<!ENTITY e" + std::to_string(level) + " \"";
        for (int i = 0; i < 10; ++i) nested += "&e" + std::to_string(level - 1) + ";";
        nested += "\">";
    }
    nested +=
        "]><xar><toc><signature style=\"RSA\"><X509Certificate>&e9;</X509Certificate>"
        "</signature></toc></xar>";
    // One entity of a kilobyte, referenced a thousand times.
    std::string repeated = "<!DOCTYPE xar [<!ENTITY e \"" + std::string(1000, 'A') +
                           "\">]><xar><toc><signature><X509Certificate>";
    for (int i = 0; i < 1000; ++i) repeated += "&e;";
    repeated += "</X509Certificate></signature></toc></xar>";
    const std::string signature =
        "<xar><toc><signature style=\"RSA\"><X509Certificate>AAEC</X509Certificate>"
        "</signature></toc></xar>";
    for (const auto& [name, toc] : std::vector<std::pair<const char*, std::string>>{
             {"nested entities", nested},
             {"one entity referenced a thousand times", repeated},
             {"entities in attributes",
              "<!DOCTYPE xar [<!ENTITY e \"RSA\">]><xar><toc><signature style=\"&e;\"/></toc></xar>"},
             {"an external document type",
              "<!DOCTYPE xar SYSTEM \"http://127.0.0.1:9/xar.dtd\">" + signature},
             {"a document type naming the root only", "<!DOCTYPE xar>" + signature},
             {"an entity declared outside a document type", "<!ENTITY e \"x\">" + signature},
             {"a reference to an entity never declared",
              "<xar><toc><signature><X509Certificate>&e;</X509Certificate></signature></toc></xar>"},
         }) {
        EXPECT_FALSE(readBytes(test::makeXarWithTOC(toc))) << name;
    }
    // The pass that refuses them reads bytes as UTF-8 does; a text the parser
    // would read in another encoding could hide a declaration from it.
    std::string wide;
    for (const char c : "<!DOCTYPE xar [<!ENTITY e \"x\">]>" + signature) wide += std::string{c, '\0'};
    const std::string ebcdic = "\x4C\x6F\xA7\x94";  // "<?xm"
    for (const auto& [name, toc] : std::vector<std::pair<const char*, std::string>>{
             {"UTF-16 with its byte order mark", "\xFF\xFE" + wide},
             {"UTF-16 without one", wide},
             {"EBCDIC", ebcdic + "l version=\"1.0\"?>"},
             {"a declared encoding of another alphabet",
              "<?xml version=\"1.0\" encoding=\"EBCDIC-US\"?>\x4C\x5A\xC4\xD6\xC3\xE3\xE8\xD7\xC5" +
                  signature},
         }) {
        EXPECT_FALSE(readBytes(test::makeXarWithTOC(toc))) << name;
    }
    EXPECT_TRUE(readBytes(
        test::makeXarWithTOC("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + signature)));

    // Comments and character data sections are read as what they are; one
    // that holds a declaration is refused all the same, since a parser that
    // leaves it early at a fault would read the declaration as markup.
    const auto commented = readBytes(test::makeXarWithTOC(
        "<?xml version=\"1.0\"?><!-- a comment --><xar><toc><signature style=\"RSA\">"
        "<X509Certificate><![CDATA[AA]]>&#69;C</X509Certificate><note><![CDATA[x <= y]]></note>"
        "</signature></toc></xar>"));
    ASSERT_TRUE(commented);
    EXPECT_FALSE(
        readBytes(test::makeXarWithTOC("<?xml version=\"1.0\"?><!-- <!DOCTYPE xar> -->" + signature)));
    EXPECT_FALSE(readBytes(test::makeXarWithTOC(
        "<xar><toc><signature><note><![CDATA[<!ENTITY e \"x\">]]></note></signature></toc></xar>")));
    ASSERT_EQ(commented->signatures().size(), 1u);
    EXPECT_EQ(commented->signatures()[0].x509Certificates, (std::vector<std::vector<uint8_t>>{{0, 1, 2}}));
}

// What the XML library holds at most while a table of contents is read: its
// allocations counted by their usable sizes, so that a block it took before
// the count began and frees during it is counted right too.
class XMLLibraryMemory {
  public:
    XMLLibraryMemory() {
        held_ = 0;
        peak_ = 0;
        allocations_ = 0;
        xmlMemGet(&free_, &malloc_, &realloc_, &strdup_);
        xmlMemSetup(release, allocate, reallocate, duplicate);
    }
    ~XMLLibraryMemory() { xmlMemSetup(free_, malloc_, realloc_, strdup_); }
    static int64_t peak() { return peak_; }
    static int64_t allocations() { return allocations_; }

  private:
    static void grew(void* block) {
        if (!block) return;
        ++allocations_;
        const int64_t now = held_ += static_cast<int64_t>(malloc_usable_size(block));
        for (int64_t seen = peak_; now > seen && !peak_.compare_exchange_weak(seen, now);) {
        }
    }
    static void shrank(void* block) {
        if (block) held_ -= static_cast<int64_t>(malloc_usable_size(block));
    }
    static void* allocate(size_t size) {
        void* block = std::malloc(size);
        grew(block);
        return block;
    }
    static void release(void* block) {
        shrank(block);
        std::free(block);
    }
    static void* reallocate(void* block, size_t size) {
        shrank(block);
        void* moved = std::realloc(block, size);
        grew(moved ? moved : block);
        return moved;
    }
    static char* duplicate(const char* text) {
        const std::size_t size = std::strlen(text) + 1;
        auto* copy = static_cast<char*>(allocate(size));
        if (copy) std::memcpy(copy, text, size);
        return copy;
    }

    static inline std::atomic<int64_t> held_{0};
    static inline std::atomic<int64_t> peak_{0};
    static inline std::atomic<int64_t> allocations_{0};
    xmlFreeFunc free_ = nullptr;
    xmlMallocFunc malloc_ = nullptr;
    xmlReallocFunc realloc_ = nullptr;
    xmlStrdupFunc strdup_ = nullptr;
};

// The parser does not stop at a fault: it reports it and reads on from
// where it got to, inside a comment, a processing instruction or a tag that
// the pass before it had read whole. Whatever sits there, a tag of a
// hundred thousand attributes or a document type, must not reach it: the
// pass counts from every "<" and no quote of its own runs past one.
TEST(QMXarArchive, MarkupTheParserReadsAfterAFaultIsCountedBeforeItStarts) {
    std::string manyAttributes = "<d";
    for (int i = 0; i < 100'000; ++i) manyAttributes += " a" + std::to_string(i) + "=\"\"";
    manyAttributes += "/>";
    const std::string defaults = "<!DOCTYPE xar [<!ATTLIST d a0 CDATA \"x\" a1 CDATA \"x\">]>";
    for (const auto& [name, toc] : std::vector<std::pair<const char*, std::string>>{
             {"a quote the parser never opens", "<xar><toc><a c '>" + manyAttributes + "'/></toc></xar>"},
             {"a \"<\" in a value", "<xar><toc><a b='" + manyAttributes + "'/></toc></xar>"},
             {"an instruction without a target", "<xar><toc><? " + manyAttributes + " ?></toc></xar>"},
             {"a comment with a control character",
              "<xar><toc><!-- \x01 " + manyAttributes + " --></toc></xar>"},
             {"a section with a control character",
              "<xar><toc><![CDATA[ \x01 " + manyAttributes + " ]]></toc></xar>"},
             {"a document type behind an instruction without a target",
              "<? " + defaults + "<xar><toc><d/></toc></xar><!-- ?> -->"},
         }) {
        const XMLLibraryMemory memory;
        EXPECT_FALSE(readBytes(test::makeXarWithTOC(toc))) << name;
        EXPECT_EQ(XMLLibraryMemory::allocations(), 0) << name;
    }
}

// The parser compares each attribute of an element with every one before it,
// and looks every prefix up through every namespace declared around it: a
// quarter of a megabyte of attributes on one tag took half a minute.
TEST(QMXarArchive, AttributesOrNamespacesBeyondWhatATableOfContentsWritesAreRefused) {
    const auto tocWith = [](int attributes, int namespaces) {
        std::string tag = "<signature style=\"RSA\"";
        for (int i = 1; i < attributes; ++i) tag += " a" + std::to_string(i) + "=\"x=y>z\"";
        // One declaration on each of a chain of elements beside the signature.
        std::string declarations;
        for (int i = 0; i < namespaces; ++i)
            declarations += "<n" + std::to_string(i) + ":w\n xmlns:n" + std::to_string(i) + "=\"urn:n\">";
        for (int i = namespaces - 1; i >= 0; --i) declarations += "</n" + std::to_string(i) + ":w>";
        return "<xar><toc>" + declarations + tag +
               "><X509Certificate>AAEC</X509Certificate></signature></toc></xar>";
    };
    const auto largest = readBytes(test::makeXarWithTOC(tocWith(32, 32)));
    ASSERT_TRUE(largest);
    ASSERT_EQ(largest->signatures().size(), 1u);
    EXPECT_EQ(largest->signatures()[0].style, "RSA");
    EXPECT_EQ(largest->signatures()[0].x509Certificates.size(), 1u);
    EXPECT_FALSE(readBytes(test::makeXarWithTOC(tocWith(33, 0))));
    EXPECT_FALSE(readBytes(test::makeXarWithTOC(tocWith(1, 33))));
    // The attack at full size: one tag of a hundred thousand attributes.
    EXPECT_FALSE(readBytes(test::makeXarWithTOC(tocWith(100'000, 0))));
}

TEST(QMXarArchive, MoreSignaturesOrCertificatesThanASignedPackageHasAreRefused) {
    const auto der = test::makeIdentity("Leaf", nullptr, false).der();
    const std::vector<std::vector<uint8_t>> chainOf64(64, der);
    const auto largest = readBytes(test::makeXar(std::vector(16, chainOf64)));
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->signatures().size(), 16u);
    EXPECT_EQ(largest->signatures()[15].x509Certificates.size(), 64u);

    EXPECT_FALSE(readBytes(test::makeXar(std::vector(17, chainOf64))));
    EXPECT_FALSE(readBytes(test::makeXar({std::vector<std::vector<uint8_t>>(65, der)})));
}

// The whole table of contents was made a tree, some ten times its text for
// small elements with many attributes: a package at the size cap cost the
// reader half a gigabyte. The largest table of contents taken, every tag at
// the attribute and namespace caps, now costs the library little more than
// its own copy of the text.
TEST(QMXarArchive, TableOfContentsAtItsCapIsReadWithoutATreeOfIt) {
    constexpr std::size_t kCap = 64 << 20;
    const auto [open, tag, close] = test::crowdedTOCPieces();
    const std::string head =
        "<xar><toc><signature style=\"RSA\"><X509Certificate>AAEC</X509Certificate></signature>";
    const std::string tail = close + "</toc></xar>";
    std::string toc = head + open;
    toc.reserve(kCap);
    while (toc.size() + tag.size() + tail.size() <= kCap) toc += tag;
    toc.append(kCap - toc.size() - tail.size(), ' ');
    toc += tail;
    ASSERT_EQ(toc.size(), kCap);
    const auto archive = test::makeXarWithTOC(toc);
    toc.clear();
    toc.shrink_to_fit();

    const XMLLibraryMemory memory;
    const auto read = readBytes(archive);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->signatures().size(), 1u);
    EXPECT_LE(XMLLibraryMemory::peak(), static_cast<int64_t>(kCap + kCap / 4));
    // One byte more is refused.
    toc = head + "</toc></xar>";
    toc.insert(head.size(), kCap + 1 - toc.size(), ' ');
    EXPECT_FALSE(readBytes(test::makeXarWithTOC(toc)));
}

// A table of contents of 64 MiB holding one certificate cost the reader and
// the certificate decoding it feeds 342 MiB: its text was kept, joined and
// decoded whole. A certificate beyond its cap, or certificates beyond their
// total, refuse the archive while their text is read, before any is decoded.
TEST(QMXarArchive, CertificatesBeyondTheirCapsAreRefusedBeforeTheyAreDecoded) {
    constexpr std::size_t kCap = QMXarArchive::kMaximumCertificateBytes;
    constexpr std::size_t kTotal = QMXarArchive::kMaximumCertificatesBytes;
    const std::vector<uint8_t> atCap(kCap, 0x30);
    const std::vector<std::vector<uint8_t>> chainAtCaps(64, atCap);
    static_assert(64 * kCap <= kTotal);
    const std::size_t signaturesAtTotal = kTotal / (64 * kCap);
    const struct Case {
        const char* name;
        std::vector<std::vector<std::vector<uint8_t>>> signatures;
        bool read;
    } cases[] = {
        {"one certificate at its cap", {{atCap}}, true},
        {"one certificate a byte over its cap", {{std::vector<uint8_t>(kCap + 1, 0x30)}}, false},
        {"certificates at their total", std::vector(signaturesAtTotal, chainAtCaps), true},
        {"certificates a byte over their total",
         [&] {
             auto signatures = std::vector(signaturesAtTotal, chainAtCaps);
             signatures.push_back({{0x30}});
             return signatures;
         }(),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto archive = readBytes(test::makeXar(c.signatures));
        EXPECT_EQ(archive.has_value(), c.read);
        if (!archive || !c.read) continue;
        ASSERT_EQ(archive->signatures().size(), c.signatures.size());
        for (std::size_t i = 0; i < c.signatures.size(); ++i)
            EXPECT_EQ(archive->signatures()[i].x509Certificates, c.signatures[i]);
    }

    // The attack at full size: one certificate of 64 MiB of text, wrapped
    // as writers wrap it, costs little more than the reader's own copy of
    // the table of contents.
    constexpr std::size_t kTOCSize = 64 << 20;
    const std::string head = "<xar><toc><signature style=\"RSA\"><KeyInfo><X509Data><X509Certificate>";
    const std::string tail = "</X509Certificate></X509Data></KeyInfo></signature></toc></xar>";
    std::string toc = head;
    toc.reserve(kTOCSize);
    const std::string line = std::string(76, 'A') + "\n";
    while (toc.size() + line.size() + tail.size() <= kTOCSize) toc += line;
    toc += tail;
    const auto archive = test::makeXarWithTOC(toc);
    toc.clear();
    toc.shrink_to_fit();
    if (!QM_XAR_TESTS_COUNT_ALLOCATIONS) GTEST_SKIP() << "this build's allocator is the sanitizer's";
    const XarReaderMemory memory;
    EXPECT_FALSE(readBytes(archive));
    EXPECT_LE(XarReaderMemory::peak(), static_cast<int64_t>(kTOCSize + (1 << 20)));
}

}  // namespace
}  // namespace qm
