#include "shared/server/QMRequestHelper.h"

#include <curl/curl.h>

#include <memory>

#include "shared/server/QMRequestError.h"

namespace qm {

namespace {

struct URLDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using URLHandle = std::unique_ptr<CURLU, URLDeleter>;

struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

URLHandle parse(std::string_view text) {
    URLHandle url(curl_url());
    const std::string copy(text);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return nullptr;
    return url;
}

std::string percentEncoded(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(value.size());
    for (unsigned char c : value) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 0x0F];
        }
    }
    return encoded;
}

}  // namespace

QMRequestHelper::QMRequestHelper(std::shared_ptr<QMHttpTransport> transport) : transport_(std::move(transport)) {}

std::string QMRequestHelper::buildURL(std::string_view base, std::string_view path,
                                      const std::optional<QMQueryItems>& query) {
    URLHandle url = parse(base);
    if (!url) throw QMRequestError(QMRequestError::Case::badUrl);
    // The URL is put together as text and parsed again: libcurl would rewrite
    // the percent-encodings of parts set one by one in lower case.
    const auto part = [&url](CURLUPart which) -> std::optional<std::string> {
        CurlText text;
        if (curl_url_get(url.get(), which, &text.text, 0) != CURLUE_OK || !text.text) return std::nullopt;
        return std::string(text.text);
    };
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
    URLHandle url = parse(text);
    CurlText result;
    if (!url || curl_url_get(url.get(), CURLUPART_URL, &result.text, 0) != CURLUE_OK)
        throw QMRequestError(QMRequestError::Case::badUrl);
    return result.text;
}

std::string QMRequestHelper::hostForError(std::string_view text) {
    URLHandle url = parse(text);
    CurlText host;
    if (!url || curl_url_get(url.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK || !host.text ||
        host.text[0] == '\0')
        return "Bad URL";
    std::string name = host.text;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    return name;
}

std::string QMRequestHelper::pathSegment(std::string_view value) {
    // "." and ".." would be read as steps in the path, not as names.
    if (value == ".") return "%2E";
    if (value == "..") return "%2E%2E";
    return percentEncoded(value);
}

std::string QMRequestHelper::queryComponent(std::string_view value) { return percentEncoded(value); }

QMBytes QMRequestHelper::sendRequest(QMHttpRequest request, const QMCancellationToken& cancel) const {
    request.acceptNonHttpAnswer = true;
    const QMHttpResponse response = transport_->send(request, cancel);
    validateResponse(hostForError(request.url), response.body, response);
    return response.body;
}

QMBytes QMRequestHelper::uploadRequest(QMHttpRequest request, const std::filesystem::path& fromFile,
                                       const QMCancellationToken& cancel) const {
    request.body.reset();
    request.bodyFile = fromFile;
    return sendRequest(std::move(request), cancel);
}

void QMRequestHelper::validateResponse(const std::string& host, const QMBytes& data, const QMHttpResponse& response) {
    if (!response.statusCode) throw QMRequestError(QMRequestError::Case::badResponseData);
    const int status = *response.statusCode;
    if (status >= 200 && status <= 299) return;
    throw QMRequestError::custom("'" + host + "' Bad status code received from server " + std::to_string(status) +
                                 ". With data: " + utf8TextReplacingInvalid(data));
}

std::string utf8TextReplacingInvalid(const QMBytes& bytes) {
    static constexpr char replacement[] = "\xEF\xBF\xBD";
    std::string text;
    text.reserve(bytes.size());
    const size_t size = bytes.size();
    size_t i = 0;
    while (i < size) {
        const std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            text += static_cast<char>(lead);
            ++i;
            continue;
        }
        size_t length = 0;
        std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        if (length == 0) {
            text += replacement;
            ++i;
            continue;
        }
        size_t valid = 1;
        while (valid < length && i + valid < size) {
            const std::uint8_t next = bytes[i + valid];
            const bool inRange = valid == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
            if (!inRange) break;
            ++valid;
        }
        if (valid == length) {
            text.append(reinterpret_cast<const char*>(&bytes[i]), length);
        } else {
            text += replacement;  // one replacement for the maximal valid prefix
        }
        i += valid;
    }
    return text;
}

}  // namespace qm
