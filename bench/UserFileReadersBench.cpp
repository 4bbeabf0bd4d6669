#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/security/codesign/QMByteSource.h"
#include "platform/security/codesign/QMMachOSignature.h"
#include "platform/security/codesign/QMXarArchive.h"
#include "platform/security/codesign/testing/QMTestSigning.h"
#include "shared/foundation/QMWildcardPredicate.h"

// The readers of what any local user can write (a program's code signature,
// a package's table of contents, a path the wildcard patterns judge), each on
// the worst input of a size beside a plain input of the same size: the worst
// costs a small multiple of the plain, not its square.
namespace {

using qm::test::SignatureIndexEntry;
namespace macho = qm::macho;

// A signature as signers write it, at the reader's cap: a SHA-256 code
// directory and its SHA-1 alternate, hashes for a slice of gigabytes.
const std::vector<uint8_t>& plainSignatureFile() {
    static const auto file = [] {
        const std::size_t half = (macho::kMaximumSignatureSize - 12 - 16) / 2;
        auto signature = qm::test::makeSuperBlob(
            {qm::test::makeCodeDirectoryBlob("com.example.plain", macho::kHashTypeSHA256, half),
             qm::test::makeCodeDirectoryBlob("com.example.plain", macho::kHashTypeSHA1, half)},
            {{macho::kSlotCodeDirectory, 0}, {macho::kSlotAlternateCodeDirectories, 1}});
        signature.resize(macho::kMaximumSignatureSize, 0);
        return qm::test::makeMachOAroundSignature(signature);
    }();
    return file;
}

// The most the reader takes: as many blobs as it allows, every code
// directory it allows under the slowest hash, the rest blobs it keeps.
const std::vector<uint8_t>& worstSignatureFile() {
    static const auto file = [] {
        const std::size_t size = (macho::kMaximumSignatureSize - 12 - 8 * macho::kMaximumSignatureBlobs) /
                                 macho::kMaximumSignatureBlobs;
        std::vector<std::vector<uint8_t>> blobs;
        std::vector<SignatureIndexEntry> index;
        for (uint32_t i = 0; i <= macho::kAlternateCodeDirectoryLimit; ++i) {
            blobs.push_back(
                qm::test::makeCodeDirectoryBlob("com.example.worst", macho::kHashTypeSHA384, size));
            index.push_back(
                {i == 0 ? macho::kSlotCodeDirectory : macho::kSlotAlternateCodeDirectories + i - 1, i});
        }
        for (uint32_t type = 2; index.size() < macho::kMaximumSignatureBlobs; ++type) {
            blobs.push_back(qm::test::makeBlob(0xFADE0C01, size));
            index.push_back({type, blobs.size() - 1});
        }
        auto signature = qm::test::makeSuperBlob(blobs, index);
        signature.resize(macho::kMaximumSignatureSize, 0);
        return qm::test::makeMachOAroundSignature(signature);
    }();
    return file;
}

// What used to cost the most: every index entry naming one large blob.
const std::vector<uint8_t>& sharedBlobSignatureFile() {
    static const auto file = [] {
        std::vector<SignatureIndexEntry> index{{macho::kSlotCodeDirectory, 0}};
        for (uint32_t type = 2; index.size() < macho::kMaximumSignatureBlobs; ++type)
            index.push_back({type, 1});
        auto signature = qm::test::makeSuperBlob(
            {qm::test::makeCodeDirectoryBlob("com.example.shared", macho::kHashTypeSHA256, 4096),
             qm::test::makeBlob(0xFADE0C01, macho::kMaximumSignatureSize / 2)},
            index);
        signature.resize(macho::kMaximumSignatureSize, 0);
        return qm::test::makeMachOAroundSignature(signature);
    }();
    return file;
}

void readSignature(benchmark::State& state, const std::vector<uint8_t>& file,
                   qm::QMSignatureReadStatus expected) {
    for (auto _ : state) {
        const auto read = qm::readEmbeddedSignature(qm::QMMemoryByteSource(file));
        if (read.status != expected) state.SkipWithError("unexpected status");
        benchmark::DoNotOptimize(read);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file.size()));
}

void BM_SignatureReadPlain64MiB(benchmark::State& state) {
    readSignature(state, plainSignatureFile(), qm::QMSignatureReadStatus::isSigned);
}
void BM_SignatureReadWorst64MiB(benchmark::State& state) {
    readSignature(state, worstSignatureFile(), qm::QMSignatureReadStatus::isSigned);
}
void BM_SignatureReadSharedBlob64MiB(benchmark::State& state) {
    readSignature(state, sharedBlobSignatureFile(), qm::QMSignatureReadStatus::malformed);
}
BENCHMARK(BM_SignatureReadPlain64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SignatureReadWorst64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SignatureReadSharedBlob64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::size_t kTOCSize = 4 << 20;

// An archive and the size of its table of contents as inflated, which is
// what the parser reads.
struct TOCArchive {
    std::vector<uint8_t> bytes;
    std::size_t tocSize;
};
TOCArchive archiveOf(const std::string& toc) {
    return {qm::test::makeXarWithTOC(toc), toc.size()};
}

std::string tocAround(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><xar><toc><signature style=\"RSA\"><KeyInfo><X509Data>"
           "<X509Certificate>AAEC</X509Certificate></X509Data></KeyInfo></signature>" +
           body + "</toc></xar>";
}

// A package's table of contents as a packager writes it: file entries.
const TOCArchive& plainTOCArchive() {
    static const auto archive = [] {
        std::string body;
        for (int i = 0; body.size() < kTOCSize; ++i) {
            body += "<file id=\"" + std::to_string(i) + "\"><data><length>1024</length><offset>" +
                    std::to_string(i * 1024) +
                    "</offset><encoding style=\"application/x-gzip\"/>"
                    "<extracted-checksum style=\"sha1\">0123456789abcdef0123456789abcdef01234567"
                    "</extracted-checksum></data><name>Payload" +
                    std::to_string(i) + "</name></file>";
        }
        return archiveOf(tocAround(body));
    }();
    return archive;
}

// The most the reader takes on every tag: all the attributes it allows, under
// all the namespace declarations it allows.
const TOCArchive& worstTOCArchive() {
    static const auto archive = [] {
        const auto [open, tag, close] = qm::test::crowdedTOCPieces();
        std::string body = open;
        while (body.size() < kTOCSize) body += tag;
        return archiveOf(tocAround(body + close));
    }();
    return archive;
}

// What used to cost the most: one tag of a hundred thousand attributes, and
// a document type's entity referenced many times over.
const TOCArchive& refusedTOCArchive() {
    static const auto archive = [] {
        std::string tag = "<f";
        for (int i = 0; i < 100'000; ++i) tag += " a" + std::to_string(i) + "=\"v\"";
        tag += "/>";
        return archiveOf(tocAround(tag));
    }();
    return archive;
}
const TOCArchive& entityTOCArchive() {
    static const auto archive = [] {
        std::string toc = "<!DOCTYPE xar [<!ENTITY e \"" + std::string(1000, 'A') +
                          "\">]><xar><toc><signature><X509Certificate>";
        for (int i = 0; i < 1000; ++i) toc += "&e;";
        return archiveOf(toc + "</X509Certificate></signature></toc></xar>");
    }();
    return archive;
}

void readTOC(benchmark::State& state, const TOCArchive& archive, bool opens) {
    for (auto _ : state) {
        const auto read = qm::QMXarArchive::read(qm::QMMemoryByteSource(archive.bytes));
        if (read.has_value() != opens) state.SkipWithError("unexpected result");
        benchmark::DoNotOptimize(read);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(archive.tocSize));
}

void BM_PackageTOCPlain4MiB(benchmark::State& state) {
    readTOC(state, plainTOCArchive(), true);
}
void BM_PackageTOCWorst4MiB(benchmark::State& state) {
    readTOC(state, worstTOCArchive(), true);
}
void BM_PackageTOCManyAttributesRefused(benchmark::State& state) {
    readTOC(state, refusedTOCArchive(), false);
}
void BM_PackageTOCEntitiesRefused(benchmark::State& state) {
    readTOC(state, entityTOCArchive(), false);
}
BENCHMARK(BM_PackageTOCPlain4MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PackageTOCWorst4MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PackageTOCManyAttributesRefused)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PackageTOCEntitiesRefused)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::size_t kPathSize = 64 << 10;

const std::string& ordinaryPath() {
    static const auto path = [] {
        std::string text;
        while (text.size() < kPathSize) text += "/Users/alex/Library/Caches/com.example.tool/";
        text.resize(kPathSize);
        return text;
    }();
    return path;
}
const std::string& repeatingPath() {
    static const std::string path(kPathSize, 'a');
    return path;
}

// Patterns with a long segment, literal or with "?", which used to be tried
// at every place of the path.
const qm::QMWildcardPredicate& literalSegmentPattern() {
    static const qm::QMWildcardPredicate pattern("*" + std::string(32 << 10, 'a') + "b*");
    return pattern;
}
const qm::QMWildcardPredicate& anyCharacterSegmentPattern() {
    static const qm::QMWildcardPredicate pattern("*" + std::string(1 << 10, 'a') + "?b*");
    return pattern;
}

void matchPath(benchmark::State& state, const qm::QMWildcardPredicate& pattern, const std::string& path) {
    for (auto _ : state) benchmark::DoNotOptimize(pattern.evaluate(path));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(path.size()));
}

void BM_WildcardLongLiteralOrdinaryPath64KiB(benchmark::State& state) {
    matchPath(state, literalSegmentPattern(), ordinaryPath());
}
void BM_WildcardLongLiteralRepeatingPath64KiB(benchmark::State& state) {
    matchPath(state, literalSegmentPattern(), repeatingPath());
}
void BM_WildcardLongAnyCharacterOrdinaryPath64KiB(benchmark::State& state) {
    matchPath(state, anyCharacterSegmentPattern(), ordinaryPath());
}
void BM_WildcardLongAnyCharacterRepeatingPath64KiB(benchmark::State& state) {
    matchPath(state, anyCharacterSegmentPattern(), repeatingPath());
}
BENCHMARK(BM_WildcardLongLiteralOrdinaryPath64KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WildcardLongLiteralRepeatingPath64KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WildcardLongAnyCharacterOrdinaryPath64KiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WildcardLongAnyCharacterRepeatingPath64KiB)->Unit(benchmark::kMicrosecond);

}  // namespace
