#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <sys/time.h>

#include <chrono>
#include <cstring>
#include <string>

#include "platform/root/UniqueFd.h"

namespace qm::test {

// A feed socket's client (platform/root/FeedSocket.h): one request line out,
// one answer line back.
class FeedSocketClient {
  public:
    explicit FeedSocketClient(const std::string& path)
        : socket_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        if (!socket_ || path.size() >= sizeof address.sun_path) return;
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        connected_ =
            ::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    bool connected() const { return connected_; }

    // Sends a request line without waiting for its answer.
    bool send(const std::string& line) {
        const std::string request = line + "\n";
        return ::send(socket_.get(), request.data(), request.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(request.size());
    }
    // An answer not come within `bound` reads as "<closed>" too, so that a
    // test that waits for one never waits for ever.
    void boundAnswers(std::chrono::seconds bound) {
        const timeval timeout{static_cast<time_t>(bound.count()), 0};
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }

    std::string ask(const std::string& line) { return send(line) ? readLine() : "<send failed>"; }
    // The next answer without its end of line; "<closed>" follows what came
    // before the socket closed.
    std::string readLine() {
        std::string answer;
        char c = 0;
        while (::recv(socket_.get(), &c, 1, 0) == 1) {
            if (c == '\n') return answer;
            answer += c;
        }
        return answer + "<closed>";
    }

  private:
    UniqueFd socket_;
    bool connected_ = false;
};

}  // namespace qm::test
