#pragma once

// What the endpoints of QMNetworkRequest share; included by its sources only.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/server/QMHttpTransport.h"
#include "shared/server/QMNetworkConfig.h"
#include "shared/server/QMRequestError.h"
#include "shared/server/QMRequestHelper.h"

namespace qm::request_detail {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline QMHttpRequest makeRequest(std::string url, std::string_view method, double timeout, Headers headers,
                                 std::optional<QMBytes> body = std::nullopt) {
    QMHttpRequest request;
    request.url = std::move(url);
    request.method = std::string(method);
    request.timeoutSeconds = timeout;
    request.headers = std::move(headers);
    request.body = std::move(body);
    return request;
}

inline QMBytes bytesOf(std::string_view text) {
    return QMBytes(text.begin(), text.end());
}

inline std::pair<std::string, std::string> jsonContentType() {
    return {std::string(QMNetworkConfig::ContentTypeKey), std::string(QMNetworkConfig::ContentTypeJson)};
}

// An answer that must be exactly `expected`; anything else is reported with what came.
inline void expectAnswer(const QMBytes& answer, std::string_view expected) {
    if (answerText(answer) != expected)
        throw QMRequestError::custom("Bad response received. " + answerQuote(answer));
}

// A decoder's failure quotes the answer (its values, what the parser read
// of it), which may be as large as the transport takes: the text is bounded
// as any quote of an answer is.
template <class Decode>
auto withBoundedDecodingError(Decode&& decode) -> decltype(decode()) {
    try {
        return std::forward<Decode>(decode)();
    } catch (const JSONDecoderError& error) {
        const std::string_view text = error.what();
        if (text.size() <= kQuotedAnswerBytes) throw;
        throw JSONDecoderError::decodeError(quotedPrefix(text));
    }
}

// Every JSON answer goes through the one strict decoder, so that a failure
// carries its full description.
template <class T>
T decoded(const QMBytes& answer) {
    return withBoundedDecodingError([&] {
        return decodeWithFullErrorDescription<T>(
            std::string_view(reinterpret_cast<const char*>(answer.data()), answer.size()));
    });
}

// The converted form of every element, in order.
template <class To, class From>
std::vector<To> converted(const std::vector<From>& items) {
    std::vector<To> result;
    result.reserve(items.size());
    for (const auto& item : items) result.emplace_back(item);
    return result;
}

}  // namespace qm::request_detail
