#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/server/QMHttpTransport.h"

namespace qm {

using QMQueryItems = std::vector<std::pair<std::string, std::string>>;

// What every endpoint of QMNetworkRequest shares: building the URL, sending,
// and the status check. Holds nothing but the transport it sends through.
class QMRequestHelper {
  public:
    explicit QMRequestHelper(std::shared_ptr<QMHttpTransport> transport);

    // Sends the request and returns the answer's body once the status check
    // passed. Transport failures are thrown as they are.
    QMBytes sendRequest(QMHttpRequest request, const QMCancellationToken& cancel) const;
    // The same, with the file's contents as the body.
    QMBytes uploadRequest(QMHttpRequest request, const std::filesystem::path& fromFile,
                          const QMCancellationToken& cancel) const;
    // Throws unless the answer is an HTTP answer with a 2xx status.
    static void validateResponse(const std::string& host, const QMBytes& data,
                                 const QMHttpResponse& response);

    QMHttpTransport& transport() const { return *transport_; }

    // The URL of `base` with its path replaced by `path` (already encoded)
    // and, when given, its query replaced by the items in order. Throws
    // QMRequestError badUrl when `base` is not a URL.
    static std::string buildURL(std::string_view base, std::string_view path,
                                const std::optional<QMQueryItems>& query = std::nullopt);
    // `url` as it will be sent; throws badUrl when it is not a URL.
    static std::string checkedURL(std::string_view url);
    // The host of the URL for error texts, "Bad URL" when there is none.
    static std::string hostForError(std::string_view url);
    // `value` percent-encoded so that it stays one path segment.
    static std::string pathSegment(std::string_view value);
    // `value` percent-encoded for a query name or value ("+", "&", "=" included).
    static std::string queryComponent(std::string_view value);

  private:
    std::shared_ptr<QMHttpTransport> transport_;
};

// An answer's body as text: UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string answerText(const QMBytes& bytes);

// The most of an answer an error text quotes.
inline constexpr std::size_t kQuotedAnswerBytes = 1024;

// Bytes from a server (or a text quoting them) for an error text: as
// answerText makes them, but no more than kQuotedAnswerBytes of that text,
// never cut inside a character, followed by "... (<size> bytes)" when that
// is not all of it.
std::string quotedPrefix(std::string_view bytes);
std::string answerQuote(const QMBytes& bytes);

}  // namespace qm
