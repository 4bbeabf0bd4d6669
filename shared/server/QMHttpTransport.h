#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/root/Error.h"
#include "shared/server/QMCancellationToken.h"

namespace qm {

using QMBytes = std::vector<std::uint8_t>;

// One finished HTTP request, as the request layer hands it to a transport.
struct QMHttpRequest {
    std::string method = "GET";
    std::string url;
    // Sent in this order, each as given; a name may appear more than once.
    std::vector<std::pair<std::string, std::string>> headers;
    // The body: bytes, or the contents of a file (at most one of the two).
    std::optional<QMBytes> body;
    std::optional<std::filesystem::path> bodyFile;
    // The longest time without progress, connecting included, before the
    // request fails; not a cap on the whole transfer.
    double timeoutSeconds = 60;
    // When set, the answer's body goes into this file, which must not exist
    // yet (it is created 0600), instead of into memory.
    std::optional<std::filesystem::path> saveBodyTo;
    // An answer without an HTTP status line is handed back with no status
    // code instead of failing the transfer.
    bool acceptNonHttpAnswer = false;
};

struct QMHttpResponse {
    // None when the answer was not an HTTP answer.
    std::optional<int> statusCode;
    QMBytes body;
};

// A transfer that did not produce an answer: no connection, the time-out, a
// failed secure connection, cancellation. what() is the failure's text;
// detail() says more for logs.
class QMTransportError : public Error {
  public:
    enum class Kind {
        cancelled,
        timedOut,
        cannotFindHost,
        cannotConnectToHost,
        networkConnectionLost,
        secureConnectionFailed,
        unsupportedURL,
        badHeader,
        cannotOpenFile,
        cannotWriteFile,
        // The answer was larger than the settings allow (maximumAnswerBytes).
        dataLengthExceedsMaximum,
        unknown,
    };

    QMTransportError(Kind kind, std::string detail);

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    static const char* text(Kind kind);

  private:
    Kind kind_;
    std::string detail_;
};

// Sends one request and waits for its answer. Implementations are safe for
// concurrent use.
class QMHttpTransport {
  public:
    virtual ~QMHttpTransport() = default;
    // Throws QMTransportError; cancelling `cancel` aborts the transfer.
    virtual QMHttpResponse send(const QMHttpRequest& request, const QMCancellationToken& cancel) = 0;
};

}  // namespace qm
