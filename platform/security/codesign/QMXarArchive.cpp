#include "platform/security/codesign/QMXarArchive.h"

#include <array>
#include <cstring>
#include <mutex>
#include <string_view>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <zlib.h>

#include "platform/root/Base64.h"
#include "platform/root/UniqueHandle.h"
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
    const UniqueHandle<z_stream, inflateEnd> inflating(&stream);
    stream.next_in = const_cast<Bytef*>(compressed.data());
    stream.avail_in = static_cast<uInt>(compressed.size());
    stream.next_out = reinterpret_cast<Bytef*>(plain.data());
    stream.avail_out = static_cast<uInt>(plain.size());
    const int result = inflate(&stream, Z_FINISH);
    if (result != Z_STREAM_END || stream.total_out != plainSize) return std::nullopt;
    return plain;
}

// XML writers wrap Base64 in lines and indent it; the codec itself takes no
// white space.
std::optional<std::vector<uint8_t>> decodeWrappedBase64(std::string_view text) {
    std::string joined;
    joined.reserve(text.size());
    for (const char c : text) {
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') joined += c;
    }
    return base64Decode(joined);
}

void freeXMLText(xmlChar* text) {
    xmlFree(text);
}
using XMLText = UniqueHandle<xmlChar, freeXMLText>;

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
            const XMLText content(xmlNodeGetContent(child));
            if (!content) continue;
            auto der = decodeWrappedBase64(reinterpret_cast<const char*>(content.get()));
            if (der && !der->empty()) certificates.push_back(std::move(*der));
        } else if (child->type == XML_ELEMENT_NODE) {
            if (!collectCertificates(child, certificates, depth + 1)) return false;
        }
    }
    return true;
}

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
    const UniqueHandle<xmlDoc, xmlFreeDoc> document(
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
            if (const XMLText style{xmlGetProp(node, reinterpret_cast<const xmlChar*>("style"))}) {
                signature.style = reinterpret_cast<const char*>(style.get());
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
