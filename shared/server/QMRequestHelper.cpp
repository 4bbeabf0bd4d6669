/*
 * Builds and checks URLs with libcurl's parser, sends requests through the shared transport and
 * judges the answers. buildURL joins its parts as text and ends in checkedURL, so both give a URL
 * libcurl accepts or throw badUrl. sendRequest puts each response through validateResponse, which
 * lets 200 to 299 pass and otherwise throws, quoting the body in shortened form; uploadRequest
 * only changes where the body comes from and then takes the same way.
 */
#include "shared/server/QMRequestHelper.h"

#include <curl/curl.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/root/Hex.h"
#include "platform/root/UniqueHandle.h"
#include "shared/foundation/QMUTF8.h"
#include "shared/server/QMRequestError.h"

namespace qm {

namespace {

using URLHandle = UniqueHandle<CURLU, curl_url_cleanup>;

// Gives a null handle for text libcurl refuses, which callers must check. The copy is there
// because a string_view need not end in the zero that libcurl's C interface expects.
URLHandle parse(std::string_view text) {
    URLHandle url(curl_url());
    const std::string copy(text);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return nullptr;
    return url;
}

// The part as libcurl writes it, or none when the URL has no such part.
std::optional<std::string> partOf(const URLHandle& url, CURLUPart which) {
    char* raw = nullptr;
    const CURLUcode result = curl_url_get(url.get(), which, &raw, 0);
    // libcurl allocates the text, and only curl_free may release it; the handle does so on both
    // returns.
    const UniqueHandle<char, curl_free> text(raw);
    if (result != CURLUE_OK || !text) return std::nullopt;
    return std::string(text.get());
}

std::string percentEncoded(std::string_view value) {
    std::string encoded;
    encoded.reserve(value.size());
    // Unsigned, so that bytes from 0x80 up count as 128 to 255 and not as negative numbers: 0xC3
    // becomes %C3.
    for (unsigned char c : value) {
        // Written as ranges because isalnum depends on the locale.
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            appendHex(encoded, c, HexCase::upper);
        }
    }
    return encoded;
}

}  // namespace

QMRequestHelper::QMRequestHelper(std::shared_ptr<QMHttpTransport> transport)
    : transport_(std::move(transport)) {}

// Keeps the scheme, login, host and port of the base; its path and fragment are dropped. The query
// has three cases: none given keeps the base's, an empty list removes it, and items replace it.
std::string QMRequestHelper::buildURL(std::string_view base, std::string_view path,
                                      const std::optional<QMQueryItems>& query) {
    URLHandle url = parse(base);
    if (!url) throw QMRequestError(QMRequestError::Case::badUrl);
    // The URL is put together as text and parsed again: libcurl would rewrite
    // the percent-encodings of parts set one by one in lower case.
    const auto part = [&url](CURLUPart which) { return partOf(url, which); };
    const auto scheme = part(CURLUPART_SCHEME);
    const auto host = part(CURLUPART_HOST);
    if (!scheme || !host) throw QMRequestError(QMRequestError::Case::badUrl);
    std::string text = *scheme + "://";
    if (const auto user = part(CURLUPART_USER)) {
        text += *user;
        if (const auto password = part(CURLUPART_PASSWORD)) text += ":" + *password;
        text += "@";
    }
    text += *host;
    if (const auto port = part(CURLUPART_PORT)) text += ":" + *port;
    // The path is added as it stands, so it must bring its leading slash, and variable parts must
    // already be encoded, as pathSegment does.
    text += path;
    if (query) {
        std::string queryText;
        for (const auto& [name, value] : *query) {
            if (!queryText.empty()) queryText += '&';
            queryText += queryComponent(name) + '=' + queryComponent(value);
        }
        if (!query->empty()) text += "?" + queryText;
    } else if (const auto kept = part(CURLUPART_QUERY)) {
        text += "?" + *kept;
    }
    return checkedURL(text);
}

std::string QMRequestHelper::checkedURL(std::string_view text) {
    const URLHandle url = parse(text);
    auto result = url ? partOf(url, CURLUPART_URL) : std::nullopt;
    if (!result) throw QMRequestError(QMRequestError::Case::badUrl);
    return std::move(*result);
}

std::string QMRequestHelper::hostForError(std::string_view text) {
    const URLHandle url = parse(text);
    const auto host = url ? partOf(url, CURLUPART_HOST) : std::nullopt;
    if (!host || host->empty()) return "Bad URL";
    std::string name = *host;
    // Turns [::1] into ::1.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    return name;
}

std::string QMRequestHelper::pathSegment(std::string_view value) {
    // "." and ".." would be read as steps in the path, not as names.
    if (value == ".") return "%2E";
    if (value == "..") return "%2E%2E";
    return percentEncoded(value);
}

std::string QMRequestHelper::queryComponent(std::string_view value) {
    return percentEncoded(value);
}

QMBytes QMRequestHelper::sendRequest(QMHttpRequest request, const QMCancellationToken& cancel) const {
    // An answer that isn't HTTP then arrives without a status code and is reported as
    // badResponseData by the check below.
    request.acceptNonHttpAnswer = true;
    const QMHttpResponse response = transport_->send(request, cancel);
    validateResponse(hostForError(request.url), response.body, response);
    return response.body;
}

QMBytes QMRequestHelper::uploadRequest(QMHttpRequest request, const std::filesystem::path& fromFile,
                                       const QMCancellationToken& cancel) const {
    // A body set earlier is cleared, which leaves the file as the only source.
    request.body.reset();
    request.bodyFile = fromFile;
    return sendRequest(std::move(request), cancel);
}

void QMRequestHelper::validateResponse(const std::string& host, const QMBytes& data,
                                       const QMHttpResponse& response) {
    // Must come before the status is read, since dereferencing an empty optional is undefined.
    if (!response.statusCode) throw QMRequestError(QMRequestError::Case::badResponseData);
    const int status = *response.statusCode;
    if (status >= 200 && status <= 299) return;
    throw QMRequestError::badStatus(host, status, answerQuote(data));
}

std::string answerText(const QMBytes& bytes) {
    return utf8Repaired(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string quotedPrefix(std::string_view bytes) {
    // Bytes after a character's first have the form 10xxxxxx: 0xA9 masked with 0xC0 gives 0x80,
    // whereas a first byte such as 0xC3 gives 0xC0.
    const auto continues = [](char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; };
    std::size_t end = std::min(bytes.size(), kQuotedAnswerBytes);
    // Back to the start of the character the bound falls in (at most the
    // three bytes that may follow a character's first).
    for (int step = 0; step < 3 && end > 0 && end < bytes.size() && continues(bytes[end]); ++step) --end;
    std::string text = utf8Repaired(bytes.substr(0, end));
    // Both conditions count: input within the bound can still outgrow it, as one invalid byte
    // becomes three in the repair.
    if (end == bytes.size() && text.size() <= kQuotedAnswerBytes) return text;
    // Repairs may have made it longer than the bytes it came from.
    std::size_t cut = std::min(text.size(), kQuotedAnswerBytes);
    while (cut > 0 && cut < text.size() && continues(text[cut])) --cut;
    text.resize(cut);
    // The size is that of the whole answer before repair, and this note comes on top of the bound.
    return text + "... (" + std::to_string(bytes.size()) + " bytes)";
}

std::string answerQuote(const QMBytes& bytes) {
    return quotedPrefix(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace qm
