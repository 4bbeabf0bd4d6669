/*
 * Serves HTTP on a loopback port from one background thread and keeps what each client sent. The
 * thread takes one connection at a time, reads a head and the body length it announces, sends the
 * fixed answer, then parses and stores the request. The mutex guards the stored requests and the
 * stop flag, and a condition variable wakes callers waiting for a request. A connection carries
 * one request, since it is closed after the answer.
 */
#include "tests/server/RawHttpCapture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace qm::test {

namespace {

// Needs the blank line that ends the head to be present; serve() calls it only once that has been
// found.
RawHttpCapture::Request parse(std::string raw) {
    RawHttpCapture::Request request;
    const size_t headEnd = raw.find("\r\n\r\n");
    const std::string head = raw.substr(0, headEnd);
    request.body = raw.substr(headEnd + 4);
    size_t lineStart = 0;
    bool first = true;
    while (lineStart <= head.size()) {
        size_t lineEnd = head.find("\r\n", lineStart);
        if (lineEnd == std::string::npos) lineEnd = head.size();
        const std::string line = head.substr(lineStart, lineEnd - lineStart);
        if (first) {
            const size_t space = line.find(' ');
            request.method = line.substr(0, space);
            // The target lies between the first and last space: in "GET /a HTTP/1.1" these are at
            // 3 and 6, so 6 - 3 - 1 = 2 characters, "/a".
            request.target = line.substr(space + 1, line.rfind(' ') - space - 1);
            first = false;
        } else if (const size_t colon = line.find(':'); colon != std::string::npos) {
            const size_t valueStart = line.find_first_not_of(' ', colon + 1);
            request.headers.emplace_back(line.substr(0, colon),
                                         valueStart == std::string::npos ? "" : line.substr(valueStart));
        }
        // After the last line this steps past head.size(), which ends the loop.
        lineStart = lineEnd + 2;
    }
    request.raw = std::move(raw);
    return request;
}

// Looks only behind line breaks, so the request line is skipped, and ignores case in the header
// name. Without the header the body counts as empty.
size_t contentLength(const std::string& head) {
    size_t position = 0;
    while ((position = head.find("\r\n", position)) != std::string::npos) {
        position += 2;
        static constexpr char name[] = "content-length:";
        if (strncasecmp(head.c_str() + position, name, sizeof name - 1) == 0)
            return std::stoul(head.substr(position + sizeof name - 1));
    }
    return 0;
}

}  // namespace

RawHttpCapture::RawHttpCapture(std::string answer) : answer_(std::move(answer)) {
    listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one; getsockname() then tells which.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (!listener_ || bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_.get(), 8) != 0 ||
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    // Started last, because serve() uses the listener at once.
    thread_ = std::thread([this] { serve(); });
}

// The join waits for serve() to see the flag: about 50 ms when idle, longer while a connection is
// still being read.
RawHttpCapture::~RawHttpCapture() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    thread_.join();
}

std::string RawHttpCapture::baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

RawHttpCapture::Request RawHttpCapture::request(size_t index, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, bound, [&] { return requests_.size() > index; }))
        throw std::runtime_error("no request arrived");
    return requests_[index];
}

void RawHttpCapture::serve() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        pollfd watched{listener_.get(), POLLIN, 0};
        // The short timeout is what brings the loop back to the stop flag when nobody connects.
        if (poll(&watched, 1, 50) <= 0) continue;
        const UniqueFd connection(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) continue;
        std::string raw;
        char buffer[4096];
        size_t needed = std::string::npos;
        while (needed == std::string::npos || raw.size() < needed) {
            pollfd readable{connection.get(), POLLIN, 0};
            if (poll(&readable, 1, 10000) <= 0) break;
            const ssize_t count = recv(connection.get(), buffer, sizeof buffer, 0);
            if (count <= 0) break;
            raw.append(buffer, static_cast<size_t>(count));
            if (needed == std::string::npos) {
                const size_t headEnd = raw.find("\r\n\r\n");
                // With the blank line at 100 and a Content-Length of 5, reading goes on to 100 + 4
                // + 5 = 109 bytes.
                if (headEnd != std::string::npos)
                    needed = headEnd + 4 + contentLength(raw.substr(0, headEnd + 2));
            }
        }
        if (needed != std::string::npos)
            (void)!send(connection.get(), answer_.data(), answer_.size(), MSG_NOSIGNAL);
        shutdown(connection.get(), SHUT_WR);
        // A connection that ended before its head was complete is not recorded; one whose body was
        // cut short is, with the bytes that came.
        if (needed == std::string::npos) continue;
        std::lock_guard lock(mutex_);
        requests_.push_back(parse(std::move(raw)));
        arrived_.notify_all();
    }
}

}  // namespace qm::test
