#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/root/UniqueFd.h"

namespace qm::test {

// A plain socket on 127.0.0.1 that reads HTTP requests byte for byte (so a
// test sees the headers in the order they were sent, and every header the
// client added) and answers each with one fixed answer.
class RawHttpCapture {
  public:
    explicit RawHttpCapture(
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ~RawHttpCapture();
    RawHttpCapture(const RawHttpCapture&) = delete;
    RawHttpCapture& operator=(const RawHttpCapture&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>/".
    std::string baseUrl() const;

    struct Request {
        std::string method;
        std::string target;                                        // path and query as sent
        std::vector<std::pair<std::string, std::string>> headers;  // in order
        std::string body;
        std::string raw;
    };
    // The `index`th request, waiting for it at most `bound`; throws when none came.
    Request request(size_t index = 0, std::chrono::milliseconds bound = std::chrono::seconds(30));

  private:
    void serve();

    std::string answer_;
    UniqueFd listener_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Request> requests_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace qm::test
