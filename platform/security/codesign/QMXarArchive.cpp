#include "platform/security/codesign/QMXarArchive.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string_view>

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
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

// The length of the Base64 text of that many bytes.
constexpr std::size_t base64Length(std::size_t bytes) {
    return 4 * ((bytes + 2) / 3);
}

// Elements with more attributes than any table of contents writes, or
// more namespace declarations: the parser compares each attribute of an
// element with every one before it and looks each prefix up through every
// declaration in force, so either count squared would set the time a small
// file takes.
constexpr std::size_t kMaximumAttributesPerElement = 32;
constexpr std::size_t kMaximumNamespaceDeclarations = 32;

// Whether the text can go to the parser: UTF-8, no document type (whose entities
// would expand each reference into the text read, whose attribute defaults
// are copied onto every element, and whose declarations a table of contents
// never needs) and no element beyond the counts above.
//
// The parser does not stop at a fault: it reports it and reads on from
// where it got to, which may be inside what looked like a comment, a
// processing instruction or a quoted value. So this pass skips nothing: it
// looks at every "<" as the start of a tag and counts up to its first ">"
// outside quotes, and no quote runs past the next "<", where a value ends
// for the parser too. Over the attributes the parser does take, the two read
// alike, so the counts hold whatever the parser makes of the rest.
bool withinParserBounds(std::string_view xml) {
    // The parser reads the text as UTF-8 whatever it declares, but still
    // takes a byte order mark, or first bytes that spell "<" in a wider or
    // non-ASCII encoding, as the text's encoding; this pass reads bytes as
    // UTF-8 does, so only text that starts as UTF-8 does is read alike by
    // both. No well-formed document holds a NUL.
    std::string_view start = xml;
    if (start.starts_with("\xEF\xBB\xBF")) start.remove_prefix(3);
    if (start.empty() ||
        (start[0] != '<' && start[0] != ' ' && start[0] != '\t' && start[0] != '\n' && start[0] != '\r')) {
        return false;
    }
    if (xml.find('\0') != std::string_view::npos) return false;
    std::size_t namespaces = 0;
    std::size_t at = xml.find('<');
    while (at != std::string_view::npos) {
        const std::string_view rest = xml.substr(at);
        if (rest.starts_with("<!") && !rest.starts_with("<!--") && !rest.starts_with("<![CDATA["))
            return false;
        std::size_t attributes = 0;
        char quote = 0;
        bool afterSpace = false;
        for (++at; at < xml.size() && xml[at] != '<'; ++at) {
            const char c = xml[at];
            if (quote) {
                if (c == quote) quote = 0;
                continue;
            }
            if (c == '>') break;
            if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '=') {
                if (++attributes > kMaximumAttributesPerElement) return false;
            } else if (afterSpace && xml.substr(at).starts_with("xmlns")) {
                if (++namespaces > kMaximumNamespaceDeclarations) return false;
            }
            afterSpace = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        }
        at = xml.find('<', at);
    }
    return true;
}

bool named(const xmlChar* name, std::string_view expected) {
    return name && std::string_view(reinterpret_cast<const char*>(name)) == expected;
}

// Reads the signatures out of the parser's events as they come, so that no
// tree of the whole table of contents is built: what is kept is the
// signatures' certificates.
class SignatureCollector {
  public:
    static void startElement(void* context, const xmlChar* name, const xmlChar*, const xmlChar*, int,
                             const xmlChar**, int attributeCount, int, const xmlChar** attributes) {
        static_cast<SignatureCollector*>(context)->started(name, attributeCount, attributes);
    }
    static void endElement(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
        static_cast<SignatureCollector*>(context)->ended();
    }
    static void characters(void* context, const xmlChar* text, int length) {
        auto& collector = *static_cast<SignatureCollector*>(context);
        if (collector.certificateDepth_) collector.certificateText(text, length);
    }
    static void refuseDocumentType(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
        static_cast<SignatureCollector*>(context)->refuse();
    }
    static void ignoreError(void*, xmlError*) {}

    void setParser(xmlParserCtxt* parser) { parser_ = parser; }
    bool refused() const { return refused_; }
    bool sawRoot() const { return sawRoot_; }
    std::vector<QMXarArchive::Signature> take() { return std::move(signatures_); }

  private:
    // Element depths: the root 1, its table of contents 2, a signature 3.
    static constexpr std::size_t kTOCDepth = 2;
    static constexpr std::size_t kSignatureDepth = 3;
    // KeyInfo/X509Data/X509Certificate sits a few levels below its
    // signature; deeper elements are not looked at.
    static constexpr std::size_t kDeepestCertificate = kSignatureDepth + 9;

    void started(const xmlChar* name, int attributeCount, const xmlChar** attributes) {
        ++depth_;
        if (depth_ == 1) {
            sawRoot_ = true;
            if (!named(name, "xar")) refuse();
            return;
        }
        if (depth_ == kTOCDepth) {
            inTOC_ = !tocRead_ && named(name, "toc");
            tocRead_ = tocRead_ || inTOC_;
            return;
        }
        if (!inTOC_) return;
        if (depth_ == kSignatureDepth) {
            inSignature_ = named(name, "signature") || named(name, "x-signature");
            if (!inSignature_) return;
            if (signatures_.size() == kMaximumSignatures) return refuse();
            QMXarArchive::Signature signature;
            // Five pointers an attribute: name, prefix, URI, value, end of value.
            for (int i = 0; i < attributeCount; ++i) {
                const xmlChar** attribute = attributes + 5 * i;
                if (!named(attribute[0], "style")) continue;
                signature.style.assign(reinterpret_cast<const char*>(attribute[3]),
                                       reinterpret_cast<const char*>(attribute[4]));
                break;
            }
            signatures_.push_back(std::move(signature));
            return;
        }
        if (!inSignature_ || certificateDepth_ || depth_ > kDeepestCertificate) return;
        if (named(name, "X509Certificate")) {
            if (signatures_.back().x509Certificates.size() == kMaximumCertificatesPerSignature)
                return refuse();
            certificateDepth_ = depth_;
            ++certificates_;
            text_.clear();
        }
    }

    // XML writers wrap Base64 in lines and indent it; the codec itself takes
    // no white space, and the text kept is what the caps are held against,
    // so white space is dropped as it comes. The parser hands over a run of
    // plain text in one piece, however long: the caps are checked at every
    // character kept.
    void certificateText(const xmlChar* text, int length) {
        if (refused_) return;
        // Each certificate's text may end in up to four characters that
        // stand for less than three bytes.
        const std::size_t totalText =
            base64Length(QMXarArchive::kMaximumCertificatesBytes) + 4 * certificates_ - certificatesText_;
        const std::size_t most = std::min(base64Length(QMXarArchive::kMaximumCertificateBytes), totalText);
        for (int i = 0; i < length; ++i) {
            const auto c = static_cast<char>(text[i]);
            if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
            if (text_.size() == most) return refuse();
            text_ += c;
        }
    }

    void ended() {
        if (certificateDepth_ == depth_ && !refused_) {
            certificateDepth_ = 0;
            certificatesText_ += text_.size();
            auto der = base64Decode(text_);
            if (der && !der->empty()) {
                // Base64 text within its cap may still stand for two bytes more.
                certificatesBytes_ += der->size();
                if (der->size() > QMXarArchive::kMaximumCertificateBytes ||
                    certificatesBytes_ > QMXarArchive::kMaximumCertificatesBytes)
                    return refuse();
                signatures_.back().x509Certificates.push_back(std::move(*der));
            }
            text_.clear();
        }
        if (depth_ == kSignatureDepth) inSignature_ = false;
        if (depth_ == kTOCDepth) inTOC_ = false;
        --depth_;
    }

    void refuse() {
        refused_ = true;
        xmlStopParser(parser_);
    }

    xmlParserCtxt* parser_ = nullptr;
    std::size_t depth_ = 0;
    bool sawRoot_ = false;
    bool refused_ = false;
    bool inTOC_ = false;
    bool tocRead_ = false;
    bool inSignature_ = false;
    std::size_t certificateDepth_ = 0;
    std::string text_;
    // The certificates begun, and their text and bytes read so far.
    std::size_t certificates_ = 0;
    std::size_t certificatesText_ = 0;
    std::size_t certificatesBytes_ = 0;
    std::vector<QMXarArchive::Signature> signatures_;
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

    if (!withinParserBounds(*toc)) return std::nullopt;

    static std::once_flag parserReady;
    std::call_once(parserReady, xmlInitParser);
    xmlSAXHandler events{};
    events.initialized = XML_SAX2_MAGIC;
    events.startElementNs = SignatureCollector::startElement;
    events.endElementNs = SignatureCollector::endElement;
    events.characters = SignatureCollector::characters;
    events.cdataBlock = SignatureCollector::characters;
    events.internalSubset = SignatureCollector::refuseDocumentType;
    events.externalSubset = SignatureCollector::refuseDocumentType;
    events.serror = SignatureCollector::ignoreError;
    const UniqueHandle<xmlParserCtxt, xmlFreeParserCtxt> parser(
        xmlCreateMemoryParserCtxt(toc->data(), static_cast<int>(toc->size())));
    if (!parser) return std::nullopt;
    SignatureCollector collector;
    collector.setParser(parser.get());
    xmlSAXHandler* const ownEvents = parser->sax;
    parser->sax = &events;
    parser->userData = &collector;
    xmlCtxtUseOptions(parser.get(),
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC);
    xmlParseDocument(parser.get());
    const bool wellFormed = parser->wellFormed != 0;
    // The context frees the handler it holds; ours lives on the stack.
    parser->sax = ownEvents;
    if (!wellFormed || collector.refused() || !collector.sawRoot()) return std::nullopt;

    QMXarArchive archive;
    archive.signatures_ = collector.take();
    return archive;
}

}  // namespace qm
