#include "platform/security/codesign/QMXarArchive.h"

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <zlib.h>

#include "platform/security/codesign/QMByteSource.h"

namespace qm {

namespace {

constexpr uint32_t kXarMagic = 0x78617221;  // "xar!"
constexpr uint64_t kHeaderMinimumSize = 28;
// A table of contents lists the files of a package; even large packages stay
// far below this, and refusing more keeps a hostile size from taking memory.
constexpr uint64_t kMaximumTOCSize = 64ull << 20;
// Deflate never expands input more than 1032 times, so a plain size beyond
// that is refused before its buffer is made: a header of a few bytes cannot
// make the reader set aside the largest table of contents.
constexpr uint64_t kMaximumInflateRatio = 1032;
// A package is signed once or twice by a chain of a few certificates. Each
// certificate found is decoded and evaluated by the caller, and one repeated
// element compresses to almost nothing, so a small archive could otherwise
// name a hundred thousand of them.
constexpr std::size_t kMaximumSignatures = 16;
constexpr std::size_t kMaximumCertificatesPerSignature = 64;

uint64_t bigEndian(const uint8_t* p, int width) {
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = (value << 8) | p[i];
    return value;
}

std::optional<std::string> inflateTOC(const std::vector<uint8_t>& compressed, uint64_t plainSize) {
    std::string plain(static_cast<std::size_t>(plainSize), '\0');
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return std::nullopt;
    stream.next_in = const_cast<Bytef*>(compressed.data());
    stream.avail_in = static_cast<uInt>(compressed.size());
    stream.next_out = reinterpret_cast<Bytef*>(plain.data());
    stream.avail_out = static_cast<uInt>(plain.size());
    const int result = inflate(&stream, Z_FINISH);
    const uint64_t produced = stream.total_out;
    inflateEnd(&stream);
    if (result != Z_STREAM_END || produced != plainSize) return std::nullopt;
    return plain;
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Base64 with white space between the characters, as XML writers wrap it.
std::optional<std::vector<uint8_t>> decodeBase64(std::string_view text) {
    std::vector<uint8_t> bytes;
    uint32_t accumulator = 0;
    int bits = 0;
    int padding = 0;
    for (const char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        const int value = base64Value(c);
        if (value < 0 || padding > 0) return std::nullopt;
        accumulator = (accumulator << 6) | static_cast<uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<uint8_t>((accumulator >> bits) & 0xFF));
        }
    }
    if (padding > 2) return std::nullopt;
    return bytes;
}

bool named(const xmlNode* node, std::string_view name) {
    return node->type == XML_ELEMENT_NODE && node->name &&
           std::string_view(reinterpret_cast<const char*>(node->name)) == name;
}

// False when the signature names more certificates than a signing chain has.
bool collectCertificates(const xmlNode* node, std::vector<std::vector<uint8_t>>& certificates, int depth) {
    // KeyInfo/X509Data/X509Certificate sits a few levels down; deeper trees
    // are not walked.
    if (depth > 8) return true;
    for (const xmlNode* child = node->children; child; child = child->next) {
        if (named(child, "X509Certificate")) {
            if (certificates.size() == kMaximumCertificatesPerSignature) return false;
            xmlChar* content = xmlNodeGetContent(child);
            if (!content) continue;
            auto der = decodeBase64(reinterpret_cast<const char*>(content));
            xmlFree(content);
            if (der && !der->empty()) certificates.push_back(std::move(*der));
        } else if (child->type == XML_ELEMENT_NODE) {
            if (!collectCertificates(child, certificates, depth + 1)) return false;
        }
    }
    return true;
}

struct DocumentFree {
    void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};

}  // namespace

std::optional<QMXarArchive> QMXarArchive::open(const std::string& path) {
    const auto file = QMFileByteSource::open(path);
    if (!file) return std::nullopt;
    return read(*file);
}

std::optional<QMXarArchive> QMXarArchive::read(const QMByteSource& source) {
    std::array<uint8_t, kHeaderMinimumSize> header{};
    if (!source.read(0, header) || bigEndian(header.data(), 4) != kXarMagic) return std::nullopt;
    const uint64_t headerSize = bigEndian(header.data() + 4, 2);
    const uint64_t compressedSize = bigEndian(header.data() + 8, 8);
    const uint64_t plainSize = bigEndian(header.data() + 16, 8);
    if (headerSize < kHeaderMinimumSize || compressedSize == 0 || compressedSize > kMaximumTOCSize ||
        plainSize == 0 || plainSize > kMaximumTOCSize || plainSize > compressedSize * kMaximumInflateRatio) {
        return std::nullopt;
    }
    const auto compressed = source.bytes(headerSize, compressedSize);
    if (!compressed) return std::nullopt;
    const auto toc = inflateTOC(*compressed, plainSize);
    if (!toc) return std::nullopt;

    static std::once_flag parserReady;
    std::call_once(parserReady, xmlInitParser);
    const std::unique_ptr<xmlDoc, DocumentFree> document(
        xmlReadMemory(toc->data(), static_cast<int>(toc->size()), nullptr, nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!document) return std::nullopt;
    const xmlNode* root = xmlDocGetRootElement(document.get());
    if (!root || !named(root, "xar")) return std::nullopt;

    QMXarArchive archive;
    for (const xmlNode* contents = root->children; contents; contents = contents->next) {
        if (!named(contents, "toc")) continue;
        for (const xmlNode* node = contents->children; node; node = node->next) {
            if (!named(node, "signature") && !named(node, "x-signature")) continue;
            Signature signature;
            if (xmlChar* style = xmlGetProp(node, reinterpret_cast<const xmlChar*>("style"))) {
                signature.style = reinterpret_cast<const char*>(style);
                xmlFree(style);
            }
            if (archive.signatures_.size() == kMaximumSignatures ||
                !collectCertificates(node, signature.x509Certificates, 0)) {
                return std::nullopt;
            }
            archive.signatures_.push_back(std::move(signature));
        }
        break;
    }
    return archive;
}

}  // namespace qm
