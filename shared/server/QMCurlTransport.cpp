/*
 * Sends one HTTP request with libcurl and blocks the calling thread until the answer is complete,
 * the transfer fails or the token is cancelled. Each call sets up its own easy handle, takes the
 * request body from memory or from a file, and puts the answer into memory or into a new file. The
 * transfer is driven through a multi handle because its wait can be woken from another thread.
 * Failures are thrown as QMTransportError, but an HTTP error status is not one of them and comes
 * back in the response.
 */
#include "shared/server/QMCurlTransport.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>

#include "platform/root/EnvironmentSetting.h"
#include "platform/root/UniqueFd.h"
#include "platform/root/UniqueHandle.h"
#include "shared/server/QMServerSettings.h"

namespace qm {

QMTransportError::QMTransportError(Kind kind, std::string detail)
    : Error(text(kind)), kind_(kind), detail_(std::move(detail)) {}

const char* QMTransportError::text(Kind kind) {
    switch (kind) {
        case Kind::cancelled:
            return "cancelled";
        case Kind::timedOut:
            return "The request timed out.";
        case Kind::cannotFindHost:
            return "A server with the specified hostname could not be found.";
        case Kind::cannotConnectToHost:
            return "Could not connect to the server.";
        case Kind::networkConnectionLost:
            return "The network connection was lost.";
        case Kind::secureConnectionFailed:
            return "An SSL error has occurred and a secure connection to the server cannot be made.";
        case Kind::unsupportedURL:
            return "unsupported URL";
        case Kind::badHeader:
            return "A header name or value is not allowed.";
        case Kind::cannotOpenFile:
            return "The file couldn't be opened.";
        case Kind::cannotWriteFile:
            return "The file couldn't be saved.";
        case Kind::dataLengthExceedsMaximum:
            return "resource exceeds maximum size";
        case Kind::unknown:
            return "An unknown error occurred.";
    }
    // Reached only by a value that is no enumerator. Without a default label the compiler can warn
    // when a new kind has no text.
    return "An unknown error occurred.";
}

namespace {

void initialiseCurlOnce() {
    // A local static is initialised exactly once even when several threads send their first
    // request together, and later calls cost only a check.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialised;
}

using EasyHandle = UniqueHandle<CURL, curl_easy_cleanup>;
using MultiHandle = UniqueHandle<CURLM, curl_multi_cleanup>;
using HeaderList = UniqueHandle<curl_slist, curl_slist_free_all>;
using File = UniqueHandle<std::FILE, std::fclose>;

// Removes the easy handle from the multi handle before either is released.
class Attachment {
  public:
    Attachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
        // If this throws, the destructor does not run, which is right because nothing was
        // attached.
        if (curl_multi_add_handle(multi_, easy_) != CURLM_OK)
            throw QMTransportError(QMTransportError::Kind::unknown, "libcurl could not start the transfer");
    }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;
    ~Attachment() { curl_multi_remove_handle(multi_, easy_); }

  private:
    CURLM* multi_;
    CURL* easy_;
};

// An answer read into memory, never beyond its bound.
struct MemoryBody {
    QMBytes& bytes;
    size_t maximum;
    bool exceeded = false;
};

size_t writeToMemory(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<MemoryBody*>(user);
    // The comparison below subtracts instead of adding, so it cannot overflow, and the held size
    // never passes the maximum, so it cannot wrap. With a maximum of 10 and 8 bytes held, a piece
    // of 2 is taken and a piece of 3 is refused.
    const size_t total = size * count;
    // Refusing the piece that would pass the bound ends the transfer there.
    if (total > body->maximum - body->bytes.size()) {
        // libcurl reports any short count as a plain write error; this flag lets send() tell an
        // oversized answer from other failures.
        body->exceeded = true;
        return 0;
    }
    body->bytes.insert(body->bytes.end(), reinterpret_cast<const std::uint8_t*>(data),
                       reinterpret_cast<const std::uint8_t*>(data) + total);
    return total;
}

size_t writeToFile(char* data, size_t size, size_t count, void* user) {
    const int fd = *static_cast<const int*>(user);
    size_t written = 0;
    const size_t total = size * count;
    // write() may take only part of the data, so the loop goes on from where it stopped. Returning
    // 0 for a real failure makes libcurl end the transfer with a write error.
    while (written < total) {
        const ssize_t result = ::write(fd, data + written, total - written);
        if (result < 0 && errno == EINTR) continue;
        if (result <= 0) return 0;
        written += static_cast<size_t>(result);
    }
    return total;
}

size_t readFromFile(char* buffer, size_t size, size_t count, void* user) {
    auto* file = static_cast<std::FILE*>(user);
    const size_t read = std::fread(buffer, 1, size * count, file);
    // A count of 0 tells libcurl that the body is finished, so a stream error needs the abort code
    // to be told apart from the end of the file.
    if (read == 0 && std::ferror(file)) return CURL_READFUNC_ABORT;
    return read;
}

bool hasHeader(const QMHttpRequest& request, const char* name) {
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [name](const auto& header) { return strcasecmp(header.first.c_str(), name) == 0; });
}

bool isAllowedInHeader(const std::string& text) {
    // The explicit length of 3 keeps the NUL in the set; built from the literal alone, the view
    // would end before it. A line break would begin a new header line, and a NUL would cut the
    // text where it is passed on as a C string.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

HeaderList buildHeaders(const QMHttpRequest& request) {
    HeaderList list;
    auto append = [&list](const std::string& line) {
        // On failure this returns null and leaves the old list intact, still owned by `list`. On
        // success the result contains the old nodes, so the old pointer is released and not freed
        // before the new one is stored.
        curl_slist* extended = curl_slist_append(list.get(), line.c_str());
        if (!extended) throw QMTransportError(QMTransportError::Kind::unknown, "out of memory for headers");
        (void)list.release();
        list.reset(extended);
    };
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || name.find_first_of(": \t;") != std::string::npos || !isAllowedInHeader(name) ||
            !isAllowedInHeader(value))
            throw QMTransportError(QMTransportError::Kind::badHeader, "header " + name + " refused");
        // "Name;" is how an empty value is sent; "Name:" would remove the header.
        append(value.empty() ? name + ";" : name + ": " + value);
    }
    // Headers that libcurl would otherwise add on its own.
    for (const char* name : {"Accept", "Expect", "Content-Type", "Transfer-Encoding"})
        if (!hasHeader(request, name)) append(std::string(name) + ":");
    return list;
}

// Groups libcurl's many codes into the few kinds callers act on. An oversized answer also ends in
// CURLE_WRITE_ERROR, so send() must check for it before asking here.
QMTransportError::Kind kindOf(CURLcode code) {
    using Kind = QMTransportError::Kind;
    switch (code) {
        case CURLE_ABORTED_BY_CALLBACK:
            return Kind::cancelled;
        case CURLE_OPERATION_TIMEDOUT:
            return Kind::timedOut;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return Kind::cannotFindHost;
        case CURLE_COULDNT_CONNECT:
            return Kind::cannotConnectToHost;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_WEIRD_SERVER_REPLY:
            return Kind::networkConnectionLost;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
            return Kind::secureConnectionFailed;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return Kind::unsupportedURL;
        case CURLE_WRITE_ERROR:
            return Kind::cannotWriteFile;
        case CURLE_READ_ERROR:
            return Kind::cannotOpenFile;
        default:
            return Kind::unknown;
    }
}

template <typename Value>
void setOption(CURL* easy, CURLoption option, Value value) {
    if (curl_easy_setopt(easy, option, value) != CURLE_OK)
        throw QMTransportError(QMTransportError::Kind::unknown, "libcurl refused an option");
}

}  // namespace

QMHttpResponse QMCurlTransport::send(const QMHttpRequest& request, const QMCancellationToken& cancel) {
    using Kind = QMTransportError::Kind;
    initialiseCurlOnce();
    if (cancel.isCancelled()) throw QMTransportError(Kind::cancelled, "cancelled before sending");

    // Declared before the handle, so that it outlives it.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    EasyHandle easy(curl_easy_init());
    if (!easy) throw QMTransportError(Kind::unknown, "libcurl could not make a handle");
    CURL* handle = easy.get();
    QMHttpResponse response;

    setOption(handle, CURLOPT_ERRORBUFFER, errorBuffer);
    // Keeps libcurl from using signals for its time-outs, which would disturb a process with
    // several threads.
    setOption(handle, CURLOPT_NOSIGNAL, 1L);
    setOption(handle, CURLOPT_URL, request.url.c_str());
    setOption(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is handed back as the answer with its 3xx status, so following it is up to the
    // caller.
    setOption(handle, CURLOPT_FOLLOWLOCATION, 0L);
    setOption(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    setOption(handle, CURLOPT_HTTP09_ALLOWED, request.acceptNonHttpAnswer ? 1L : 0L);
    // libcurl takes a proxy from the environment by itself; a process that
    // gained privileges at start takes no setting from its environment, and
    // the settings name no proxy, so there it uses none.
    if (StartPrivileges::current()->gained) setOption(handle, CURLOPT_PROXY, "");
    setOption(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    setOption(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // With a CA file the system's hashed certificate folder stays in use, so
    // the file adds authorities rather than replacing them.
    if (!caFile_.empty()) setOption(handle, CURLOPT_CAINFO, caFile_.c_str());

    // An idle time-out: connecting may take the whole interval, and so may
    // any stretch in which not a byte moves.
    const double timeout = std::max(request.timeoutSeconds, 0.001);
    setOption(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(timeout * 1000)));
    setOption(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    setOption(handle, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::ceil(timeout))));

    HeaderList headers = buildHeaders(request);
    // libcurl keeps the pointer and does not copy the list, so `headers` has to live until the
    // transfer is over.
    setOption(handle, CURLOPT_HTTPHEADER, headers.get());

    File uploadFile;
    if (request.bodyFile) {
        // Opened without waiting, so that a pipe in the file's place cannot
        // hold the call at the open; only a regular file is sent.
        UniqueFd opened(::open(request.bodyFile->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        struct stat status {};
        // Type and size are asked of the open descriptor, not of the path, so they belong to the
        // very file that is read even if the path is replaced meanwhile.
        if (opened && fstat(opened.get(), &status) == 0 && S_ISREG(status.st_mode)) {
            uploadFile.reset(fdopen(opened.get(), "rb"));
            if (uploadFile) (void)opened.release();  // the stream owns it now
        }
        if (!uploadFile)
            throw QMTransportError(Kind::cannotOpenFile, "cannot read " + request.bodyFile->string());
        // CURLOPT_POST chooses how the body is sent, and the custom request changes only the
        // method word, so a PUT goes out through the same upload path.
        if (request.method != "POST") setOption(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        setOption(handle, CURLOPT_POST, 1L);
        setOption(handle, CURLOPT_READFUNCTION, readFromFile);
        setOption(handle, CURLOPT_READDATA, uploadFile.get());
        setOption(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(status.st_size));
    } else if (request.body || request.method == "POST" || request.method == "PUT" ||
               request.method == "PATCH") {
        // Methods whose requests carry content always say how long it is,
        // "Content-Length: 0" when there is none.
        static const char empty[] = "";
        if (request.method != "POST") setOption(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        setOption(handle, CURLOPT_POST, 1L);
        setOption(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                  static_cast<curl_off_t>(request.body ? request.body->size() : 0));
        // The bytes are not copied, so the request must stay unchanged during the call. An empty
        // body still needs a non-null pointer, since with null libcurl would ask its read callback
        // for data.
        setOption(handle, CURLOPT_POSTFIELDS,
                  request.body && !request.body->empty() ? reinterpret_cast<const char*>(request.body->data())
                                                         : empty);
    } else if (request.method == "GET") {
        setOption(handle, CURLOPT_HTTPGET, 1L);
    } else {
        setOption(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    UniqueFd saveFile;
    int saveDescriptor = -1;
    // Holds a reference to response.body, so pieces land directly in the object that is returned.
    // The maximum applies to answers kept in memory, not to those saved to a file.
    MemoryBody memoryBody{response.body, QMServerSettings::current()->maximumAnswerBytes};
    if (request.saveBodyTo) {
        // O_EXCL makes the call fail if anything already has that name, so an existing file is
        // never overwritten, and the mode leaves the new file to its owner alone.
        saveFile.reset(
            ::open(request.saveBodyTo->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!saveFile)
            throw QMTransportError(Kind::cannotWriteFile, "cannot create " + request.saveBodyTo->string());
        saveDescriptor = saveFile.get();
        setOption(handle, CURLOPT_WRITEFUNCTION, writeToFile);
        setOption(handle, CURLOPT_WRITEDATA, &saveDescriptor);
    } else {
        setOption(handle, CURLOPT_WRITEFUNCTION, writeToMemory);
        setOption(handle, CURLOPT_WRITEDATA, &memoryBody);
    }

    MultiHandle multi(curl_multi_init());
    if (!multi) throw QMTransportError(Kind::unknown, "libcurl could not make a multi handle");
    Attachment attachment(multi.get(), handle);
    // Cancelling wakes the wait below at once instead of at its next round.
    const auto registration = cancel.onCancel([target = multi.get()] { curl_multi_wakeup(target); });

    CURLcode result = CURLE_OK;
    for (;;) {
        // Checked on every round, which also covers a token cancelled before the handler was
        // registered: the handler then ran at once, and this check ends the call before any byte
        // is sent.
        if (cancel.isCancelled()) throw QMTransportError(Kind::cancelled, "cancelled");
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK)
            throw QMTransportError(Kind::unknown, "libcurl failed to drive the transfer");
        if (running == 0) {
            int queued = 0;
            // Only one transfer is attached, so at most one finished message appears, and it
            // carries the result of the whole transfer.
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued))
                if (message->msg == CURLMSG_DONE) result = message->data.result;
            break;
        }
        // Returns early on socket activity, on a due libcurl timer or on a wake-up; otherwise the
        // loop comes round after one second.
        if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK)
            throw QMTransportError(Kind::unknown, "libcurl failed to wait for the transfer");
    }
    // A cancellation that arrives as the transfer ends still wins, and the finished answer is
    // discarded.
    if (cancel.isCancelled()) throw QMTransportError(Kind::cancelled, "cancelled");
    if (result != CURLE_OK && memoryBody.exceeded) {
        throw QMTransportError(Kind::dataLengthExceedsMaximum,
                               "the answer is larger than " + std::to_string(memoryBody.maximum) + " bytes");
    }
    if (result != CURLE_OK) {
        // libcurl does not fill the buffer for every error, so the general text for the code
        // stands in when it is empty.
        const std::string detail = errorBuffer[0] ? errorBuffer : curl_easy_strerror(result);
        throw QMTransportError(kindOf(result), detail);
    }

    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // libcurl reports 0 when it received no status code, and then the response keeps its initial
    // value.
    if (status > 0) response.statusCode = static_cast<int>(status);
    return response;
}

}  // namespace qm
